#include "switch/zl_event.h"

#include <array>
#include <cstdint>

#include "board/armirq.h"
#include "board/armvic.h"
#include "board/lpc210x.h"
#include "board/seam.h"
#include "board/velmor_rev2_pins.h"
#include "console/clichar.h"
#include "services/cli.h"
#include "services/entropy.h"
#include "services/eventq.h"
#include "switch/zl_bus.h"

namespace {

constexpr unsigned short kRegIntMask = 0x306;
constexpr unsigned char kEverySourceMasked = 0xFF;
constexpr unsigned short kReg60A = 0x60A;
constexpr std::array<unsigned short, 5> kRegPortEventMasks = {0x310, 0x311, 0x312, 0x313, 0x314};

constexpr int kVicSlot = 8;
constexpr std::uint8_t kEint0 = 0x01;                // EINT0 in EXTINT, EXTMODE, EXTPOLAR
constexpr std::uint32_t kIntLinePin = rev2::kSwitchIntPin;  // the chip's line (active low)
constexpr int kConnectDelayReads = 10;

// All written by the routine and by "poll"; task code touches them only
// with IRQ disabled.
std::uint32_t eventCount = 0;
std::uint32_t frameRxEventCount = 0;
std::uint32_t ctrl1RxEventCount = 0;
std::uint32_t ctrl2RxEventCount = 0;
std::uint32_t resetEventCount = 0;
unsigned char irqReg = 0;
// The sources with a handler, unmasked at start-up (zarlinkEventStart).
unsigned char startedSources = 0;

struct Source {
    unsigned char bit;
    int eventId;
    std::uint32_t* pCount;
};
constexpr std::array<Source, 4> kSources = {{
    {ZL_INT_FRAME_RX, EVT_FRAME_RX, &frameRxEventCount},
    {ZL_INT_CTRL1_RX, EVT_CTRL1_RX, &ctrl1RxEventCount},
    {ZL_INT_CTRL2_RX, EVT_CTRL2_RX, &ctrl2RxEventCount},
    {ZL_INT_RESET, EVT_SWITCH_RESET, &resetEventCount},
}};

// Counts and posts each known source in `sources`, in bit order; returns
// them. The routine posts the chip reset urgently, "poll" not.
unsigned char takeSources(unsigned char sources, bool resetUrgent) {
    unsigned char taken = 0;
    for (const Source& source : kSources) {
        if ((sources & source.bit) == 0) continue;
        *source.pCount = *source.pCount + 1;
        if (resetUrgent && source.bit == ZL_INT_RESET)
            eventqUrgentPut(source.eventId);
        else
            eventqPut(source.eventId);
        taken |= source.bit;
    }
    return taken;
}

// Posts and masks the sources `pending` shows that are not masked yet: a
// masked source still shows as pending while its event is outstanding, and
// posting it again would hand its handler a buffer already read. 0x306 is
// rewritten also when nothing is new. Returns what was posted. IRQ off.
unsigned char serveNew(unsigned char pending, bool resetUrgent) {
    const unsigned char mask = zarlinkIndexedRead(kRegIntMask);
    const unsigned char fresh = takeSources(static_cast<unsigned char>(pending & ~mask), resetUrgent);
    zarlinkIndexedWrite(kRegIntMask, static_cast<unsigned char>(mask | fresh));
    return fresh;
}

bool intLineLow() { return (mmio::read32(lpc::IO0PIN) & kIntLinePin) == 0; }

// The chip's line is a level (low while any unmasked source is pending) but
// EINT0 takes its falling edge. A source that turns pending after the
// interrupt register was read, while the line is still held low by the
// sources being served, makes no new edge: after masking, the line would
// stay low for good with nobody coming. So before leaving, the routine looks
// at the line itself and, while it is still low, serves what is new. Each
// extra round masks at least one more source or ends, so it is bounded; a
// line held low only by sources the routine does not know (bits 3-6) ends
// it too.
VELMOR_IRQ_HANDLER void zarlinkIsr(void) {
    mmio::write8(lpc::EXTINT, kEint0);
    eventCount = eventCount + 1;
    irqReg = zarlinkInterruptRead();
    if (irqReg & ZL_INT_FRAME_RX) entropyCapture(ENTROPY_FRAME);
    unsigned char fresh = serveNew(irqReg, true);
    while (fresh != 0 && intLineLow()) {
        // Clear first, then read: an edge from here on is served now, not
        // by a second, empty entry.
        mmio::write8(lpc::EXTINT, kEint0);
        irqReg = zarlinkInterruptRead();
        fresh = serveNew(irqReg, true);
    }
    mmio::write32(lpc::VICVectAddr, 0);
}
VELMOR_IRQ_HANDLER_END

// The routine's work on demand, in the main loop. One stretch with IRQ off:
// its counts and its update of 0x306 must not interleave with the routine's.
int pollCmdHandler(int, char**, int) {
    const unsigned int cpsr = disableIRQ();
    (void)serveNew(zarlinkInterruptRead(), false);
    restoreIRQ(cpsr);
    return 0;
}

int eventCmdHandler(int, char** argv, int) {
    const unsigned int cpsr = disableIRQ();
    const std::uint32_t events = eventCount;
    const std::uint32_t frames = frameRxEventCount;
    const std::uint32_t ctrl1 = ctrl1RxEventCount;
    const std::uint32_t ctrl2 = ctrl2RxEventCount;
    const std::uint32_t resets = resetEventCount;
    restoreIRQ(cpsr);

    clicharReply("%s: events[%u] rxFrame[%u] ctrl1[%u] ctrl2[%u] reset[%u]\r\n", argv[0],
                 static_cast<unsigned>(events), static_cast<unsigned>(frames),
                 static_cast<unsigned>(ctrl1), static_cast<unsigned>(ctrl2),
                 static_cast<unsigned>(resets));
    return 0;
}

int clearintCmdHandler(int, char**, int) {
    mmio::write8(lpc::EXTINT, kEint0);
    return 0;
}

// Read-modify-write of 0x306 in one stretch with IRQ off, so that a mask
// the routine sets in between cannot be written over.
void updateIntMask(unsigned char setBits, unsigned char clearBits) {
    const unsigned int cpsr = disableIRQ();
    const unsigned char mask = zarlinkIndexedRead(kRegIntMask);
    zarlinkIndexedWrite(kRegIntMask, static_cast<unsigned char>((mask | setBits) & ~clearBits));
    restoreIRQ(cpsr);
}

}  // namespace

int zarlinkEventInit(boolean connectIrq) {
    zarlinkIndexedWrite(kReg60A, 0);
    if (connectIrq == true) {
        for (int i = 0; i < kConnectDelayReads; ++i) (void)mmio::read32(lpc::RTC_CTIME0);
        mmio::write8(lpc::EXTINT, kEint0);
        mmio::write8(lpc::EXTMODE, kEint0);  // edge-sensitive
        mmio::write8(lpc::EXTPOLAR, 0);      // falling edge
        int retVal = armvicIntConnect(kVicSlot, lpc::VIC_EINT0, zarlinkIsr);
        if (retVal != 0) return retVal;
        retVal = armvicIntEnable(lpc::VIC_EINT0);
        if (retVal != 0) return retVal;
    }
    cliRegisterCommand("poll", pollCmdHandler, "poll the switch for events");
    cliRegisterCommand("event", eventCmdHandler, "show info on events received from switch");
    cliRegisterCommand("clearint", clearintCmdHandler, "clear the interrupt at the LPC2106");
    return 0;
}

void zarlinkEventMaskIrq(unsigned char intMask) { updateIntMask(intMask, 0); }

void zarlinkEventUnmaskIrq(unsigned char intMask) { updateIntMask(0, intMask); }

// A source nobody serves stays masked: one without a handler would be
// posted once and stay masked with its event dropped, and one the routine
// does not know (bits 3-6), held pending, would hold the line low, so that
// EINT0 (falling edge) heard nothing more. Everything is masked first, by
// a plain write (it keeps every mask the routine may have set): the line
// goes high, and a served source already pending makes its edge at the
// unmask.
void unmaskServed() {
    zarlinkIndexedWrite(kRegIntMask, kEverySourceMasked);
    zarlinkEventUnmaskIrq(startedSources);
}

void zarlinkEventStart(void) {
    unsigned char served = 0;
    for (const Source& source : kSources)
        if (eventqHandlerBound(source.eventId)) served |= source.bit;
    startedSources = served;
    unmaskServed();
}

void zarlinkEventRestart(void) {
    zarlinkIndexedWrite(kReg60A, 0);
    unmaskServed();
}

std::uint32_t zarlinkEventResets(void) { return resetEventCount; }

void zarlinkEventMaskPorts(unsigned char portMask) {
    for (const unsigned short index : kRegPortEventMasks) zarlinkIndexedWrite(index, portMask);
}
