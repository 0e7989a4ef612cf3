// The ZL50409 Ethernet switch chip as the controller sees it: a device on
// GPIO port 0 that decodes bus cycles from the pins (address P0.4-P0.6,
// data P0.8-P0.15, write strobe P0.28, read strobe P0.29, chip select P0.30,
// all strobes active low), drives the data pins only while chip select and
// read strobe are both low, and drives its active-low interrupt line on
// P0.16. Behind the bus: the indexed register file, the command/status
// register, the interrupt register, control buffers 1 and 2, the MII
// management interface with the PHYs at addresses 8 to 13, ten ports.
//
// Also the control API that tests and the monitor use: cables, SFP
// modules, chip resets, queued frames and faults.
//
// Bus cycles: chip select low, then one strobe, then both high again in the
// reverse order. A write latches address and data at the write strobe's
// rising edge. A read takes its value, and has its side effects (control
// buffer advance, read-to-clear of interrupt bit 7, probe and MII status
// counting), once at the read strobe's falling edge; the chip drives the
// data lines until the strobe rises. The model holds the controller to the
// cycle the bus layer is designed to make, in order and in time (set-up,
// strobe widths, hold, turnaround, counted in peripheral-bus accesses; see
// the rules in zl50409.cpp): a step left out, reordered or merged, a strobe
// without chip select, an address or data change while chip select is
// low, and a controller output on a data line the chip drives each stop
// the board (Board::fault) with the rule and the cycle. The frame port's
// bursts are held to the same rules; while chip select is high the lines
// may take any levels (those bursts drive a byte's zeros before its ones).
//
// Register behaviour, in brief (indexed: 16-bit index, 8-bit values; any
// index not listed is plain storage, 0 at power-on):
//   2 x port      port control: (v & 0xD0) == 0xD0 forces the port (bit 3:
//                 up at 100 Mbit/s full duplex, else down); other values
//                 leave the link to the cable and the PHY
//   0x080 + 2p    ECR3, 0x081 + 2p ECR4: ECR3 bit 7 and ECR4 bit 6 both set
//                 switch heartbeat supervision on for port p
//   0x200-0x22B   trunks 0 and 1: member bitmap 0x200 + t, the port that
//                 carries the group's traffic 0x228 + 2t (hash registers
//                 stored only); used by egressPorts
//   0x300-0x305   CPU MAC address, byte i at 0x300 + i
//   0x306         interrupt mask: a bit at 1 masks that source (0, 1, 2, 7)
//   0x310-0x314   port event masks, see PortEvent
//   0x602-0x608   MII management, see below
//   0x710, 0x711  mirrors: bit 7 on, bits 6-4 reflection port, bit 3
//                 egress (else ingress), bits 2-0 mirrored port
//   0xF00         write 0x08: chip reset; other values stored (0x10: init
//                 done)
//   0xF03/0xF04   port select / its quick status byte (read only)
//   0xFFF         reads 0xDA (see setProbeAnswerFrom); writes ignored
//
// MII: a cycle starts when 0x606 is written with a PHY address while bit 6
// of 0x602 is set (the management interface enabled; a start with it clear,
// or while a cycle runs, is ignored). 0x605 holds the PHY register and 0x40
// (read) or 0x20 (write); 0x603/0x604 the data to write. The PHY acts at
// the start; the status (read of 0x606) then shows busy (0x00) for the next
// kMiiBusyReads reads, and after them free (0x80), or 0xC0 when a read
// completed, its data in 0x607 (low) and 0x608 (high). A PHY address
// outside 8..13 reads 0xFFFF (nothing drives the management data line).
//
// Interrupt register (bus address 5): bit 0 a frame waits at the CPU port
// (setFrameWaiting), bit 1 control buffer 1 holds a frame, bit 2 control
// buffer 2 holds one, bit 7 the chip was reset (not set at power-on; cleared
// by the read that reports it). Bits 3-6 are the chip's other sources, which
// the firmware does not serve: raised only on demand (setOtherSource), each
// held until lowered again or until the read that reports it. Bits 0-2
// follow their sources: a write to bus address 5 (bits 0-2 only)
// acknowledges, and a source still pending keeps its bit; nothing the
// controller writes there clears bits 3-6. The line on P0.16 is low while
// (interrupt register & ~mask) != 0, driven high otherwise; a chip reset
// lowers bits 3-6.
//
// Command register (bus address 4, bit by bit): 0x02 ends the read of
// control buffer 1 and drops its first frame (also when fewer than 40
// bytes were read), 0x04 the same for control buffer 2; other bits go to
// the CPU port (FramePort: the chip's own, CpuPort in cpuport.h, unless a
// test attaches another). Status (read of bus address 4): the CPU port's
// bits.
//
// Switching: a frame that enters a port (from its cable, injectFrame, or
// from the controller through the CPU port) teaches the chip its source
// address on that port, then leaves by the ports egressPorts() names. The
// address table forgets an entry kMacAgeing after its last frame, and all
// entries of a port whose link goes down; a chip reset clears it. Frames
// leaving ports 0-7 and 9 go to their cables (onWireTransmit); those for
// port 8 queue at the CPU port.
//
// Reads of bus addresses 0 and 1 give back the index bytes; a read of a
// control buffer that is empty, or past the 40th byte of its frame, gives 0.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "clock.h"

namespace sim {

class Board;
class CpuPort;

class Zl50409 {
public:
    static constexpr int kPorts = 10;
    static constexpr int kCpuPort = 8;
    static constexpr int kFirstPhy = 8;  // MII addresses 8..13
    static constexpr int kPhys = 6;
    // Status reads of 0x606 that show a started management cycle as busy.
    static constexpr int kMiiBusyReads = 3;
    // Frames a control buffer holds; news beyond that is lost (counted).
    static constexpr std::size_t kCtrlBufferFrames = 32;
    // The PHYs' identifier (registers 2 and 3): an arbitrary value in the
    // clause-22 layout, OUI bits 3-18 in register 2; OUI bits 19-24, model
    // 0x1A and revision 1 in register 3.
    static constexpr std::uint16_t kPhyId1 = 0x0300;
    static constexpr std::uint16_t kPhyId2 = 0xE5A1;

    explicit Zl50409(Board& board);
    ~Zl50409();

    // One bus cycle as the chip saw it (bus address 0..7).
    struct Cycle {
        Time time;
        bool write;
        std::uint8_t addr;
        std::uint8_t data;
    };
    // Every cycle since the last clear (kept always; cheap). A run that
    // never clears keeps the most recent million or so.
    const std::vector<Cycle>& cycles() const;
    void clearCycles();

    // Indexed register file, for tests: what the chip holds, without a bus
    // cycle. reg() is free of side effects (0xF04 gives the selected port's
    // quick status, 0x606 the MII status, 0xFFF 0xDA); setReg() acts as a
    // register write would (0x306 moves the line, 0xF00 = 0x08 resets...).
    std::uint8_t reg(std::uint16_t index) const;
    void setReg(std::uint16_t index, std::uint8_t value);
    std::uint8_t interruptRegister() const;
    bool interruptLineLow() const;
    // The chip is driving the data pins (a read strobe is on).
    bool drivingData() const;

    // Ports and cables. A port whose cable is plugged has link unless its
    // control register forces it down (or its PHY is powered down); a port
    // forced up has link without a cable. Speed/duplex for the quick status.
    // At power-on only the CPU port (8) is connected.
    void plug(int port, bool fast = true, bool fullDuplex = true);
    void unplug(int port);
    bool cablePlugged(int port) const;
    bool linkUp(int port) const;  // as the chip reports it
    std::uint8_t quickStatus(int port) const;  // as 0xF04 reports it
    bool heartbeatSupervised(int port) const;  // ECR3 bit 7 and ECR4 bit 6
    // SFP module in the cage of port `port` (the module bit of the quick
    // status); the board's cage pins are the board's business.
    void setModule(int port, bool present);
    bool modulePresent(int port) const;

    // Port event masks 0x310-0x314: one nibble per port, register
    // 0x310 + port / 2, low nibble for even ports. A bit at 1 lets that news
    // of the port into control buffer 1; 0 (the power-on value) keeps it
    // out. The firmware's 0x77 lets link, heartbeat and overflow news in
    // and keeps module/QoS news out.
    enum PortEvent : std::uint8_t {
        kEventLink = 0x1,       // link status change (byte 11 bit 6)
        kEventHeartbeat = 0x2,  // heartbeat detected / timed out (byte 12)
        kEventOverflow = 0x4,   // counter overflow (bytes 8-11)
        kEventModuleQos = 0x8,  // module detect / QoS change (byte 12)
    };
    bool portEventEnabled(int port, PortEvent event) const;
    // A statistics counter of the port overflowed: an interrupt frame with
    // these bits in bytes 8-11, if the port's overflow news is let in.
    void reportCounterOverflow(int port, std::uint32_t overflowBits);

    // A hardware reset of the chip at any moment: power-on register values,
    // queued frames dropped, interrupt bit 7 raised. Cables, modules and the
    // PHYs (separate chips) keep their state.
    void resetChip();

    // Control buffers: frames queued by the chip's own events or by a test.
    using Frame40 = std::array<std::uint8_t, 40>;
    void queueInterruptFrame(const Frame40& frame);
    void queueStatisticsFrame(const Frame40& frame);
    std::size_t interruptFramesQueued() const;
    std::size_t statisticsFramesQueued() const;
    std::size_t framesLost() const;  // dropped on a full control buffer
    // The frames the chip makes: link change, heartbeat detect/timeout.
    static Frame40 linkChangeFrame(int port);
    static Frame40 heartbeatFrame(int port, bool detected);
    static Frame40 overflowFrame(int port, std::uint32_t overflowBits);

    // Faults on demand.
    // Register 0xFFF answers 0xDA only from its n-th read on (1 = at once,
    // 0 = never); until then it reads 0x00. Counting restarts at a reset.
    void setProbeAnswerFrom(int nthRead);
    int probeAnswerFrom() const;
    enum class MiiFault { None, NeverFree, NeverCompletes };
    // NeverFree: the status never shows bit 7 (and no cycle starts).
    // NeverCompletes: writes complete, a read ends free (0x80) but never
    // valid (0xC0).
    void setMiiFault(MiiFault fault);
    MiiFault miiFault() const;
    // Keeps raising interrupt-frame interrupts: a frame (port 0, no news) at
    // once, and each time control buffer 1 has been read out another one
    // `gap` later (0: at once). The default gap is a little longer than the
    // firmware takes to print one interrupt-frame line at 115200 baud, so
    // that it still reaches its idle wait now and then: a firmware that
    // never idles never hands control back to the board (velmor-sim's
    // terminal and a run's time limit wait for ever).
    static constexpr Time kStormGap = 10 * kMs;
    void setInterruptStorm(bool on, Time gap = kStormGap);
    bool interruptStorm() const;

    // PHY models (clause 22), by MII address 8..13; PHY 8 + n serves port n.
    //
    // Status (register 1) latches as clause 22 has it: link status (bit 2)
    // goes low when the link fails and stays low until the register is
    // read, even when the link is back by then; jabber detect (bit 1) and
    // remote fault (bit 4) go high when the PHY sees them and stay high
    // until read. A read returns the latched bits and then re-arms them, so
    // the read after it shows the present state. A PHY reset (register 0
    // bit 15) and a restart of autonegotiation (bit 9, with autonegotiation
    // on) restart the link: the link bit latches low then too. Both bits
    // clear themselves: register 0 never reads them back. The restarted
    // link is back at once for the chip (no link change is reported), and
    // a reset completes at once (a part may take up to half a second).
    //
    // Register 0 bits the model does not have (loopback 14, isolate 10,
    // collision test 7, the reserved 6-0) and registers without a defined
    // function here (9-14, 16-20, 22-26, 28-30) are unmodelled: writing
    // them faults on a strict board and warns otherwise.
    struct PhyState {
        std::array<std::uint16_t, 32> regs{};
        bool poweredDown = false;
        int resets = 0;
        bool linkLatchedLow = false;
        bool jabberLatched = false;
        bool remoteFaultLatched = false;
    };
    const PhyState& phy(int miiAddress) const;
    // A register as a management read would return it, without a cycle
    // (and without re-arming latched bits).
    std::uint16_t phyRegister(int miiAddress, int reg) const;
    // What the PHY of `port` (0..5) sees on its cable: jabber (a 10 Mbit/s
    // transmitter that does not stop) or a remote fault the link partner
    // signals. Each latches in register 1 until read.
    enum class PhyEvent { Jabber, RemoteFault };
    void phyEvent(int port, PhyEvent event);

    // The CPU port (8) behind bus address 3, the frame bits of the status
    // register and the frame commands. The chip's own model (CpuPort) is
    // attached at power-on; a test may attach a stand-in.
    class FramePort {
    public:
        virtual ~FramePort() = default;
        virtual std::uint8_t readByte() = 0;           // read of bus address 3
        virtual void writeByte(std::uint8_t b) = 0;    // write of bus address 3
        virtual std::uint8_t status() const = 0;       // status register value
        virtual void command(std::uint8_t cmd) = 0;    // command bits not 0x02/0x04
        virtual void chipReset() {}                    // the chip was reset
    };
    void attachFramePort(FramePort* port);  // nullptr: the chip's own again
    // Interrupt bit 0: a frame waits at the CPU port (or no longer).
    void setFrameWaiting(bool waiting);
    // Interrupt bits 3-6, the sources the firmware leaves alone: Held until
    // set Off again, UntilRead until the read of the interrupt register that
    // reports it.
    enum class OtherSource { Off, Held, UntilRead };
    void setOtherSource(int bit, OtherSource how);
    CpuPort& cpuPort();  // the chip's own

    // CPU MAC address as registers 0x300-0x305 hold it.
    std::array<std::uint8_t, 6> cpuMac() const;

    // Where a frame entering `ingressPort` for `dstMac` goes: the ports it
    // leaves by, in ascending order. dstMac null means broadcast.
    //   - the CPU MAC (registers 0x300-0x305): the CPU port only;
    //   - broadcast: every other port, the CPU port included;
    //   - multicast, and unicast the table does not know: every other port
    //     but the CPU port (it takes only its own address and broadcast);
    //   - unicast the table knows: that port (none when it is the ingress).
    // A trunk (member bitmap 0x200 + t) is one port to this: traffic for
    // any member leaves only by the port its port register (0x228 + 2t)
    // names, and nothing goes back into the group it came from. Ports
    // without link get nothing. Mirrors then add their reflection port: an
    // ingress mirror for frames entering its port, an egress mirror for
    // frames leaving by it.
    std::vector<int> egressPorts(int ingressPort, const std::uint8_t* dstMac) const;

    // --- frames on the ports ------------------------------------------
    // Frames on a cable carry no check sequence; shorter than kMinFrame
    // they are padded with zeros to it (as the cable's transmitter would),
    // shorter than kMinWireFrame or longer than kMaxWireFrame dropped.
    static constexpr std::size_t kMinFrame = 60;
    static constexpr std::size_t kMinWireFrame = 14;
    static constexpr std::size_t kMaxWireFrame = 9216;
    static constexpr Time kMacAgeing = 300 * kSec;
    // A frame arriving from the cable of `port` (not 8: the controller's
    // frames come through the bus). False, and the frame dropped, when the
    // port is out of range, has no link or the size is out of bounds.
    // leftBy, when given, gets the ports the frame left by.
    bool injectFrame(int port, std::vector<std::uint8_t> frame, std::vector<int>* leftBy = nullptr);
    // Frames leaving ports other than 8 for their cables. Returns an id for
    // removeWireListener.
    using WireListener = std::function<void(int port, const std::vector<std::uint8_t>& frame)>;
    int onWireTransmit(WireListener fn);
    void removeWireListener(int id);
    // Every crossing of a port: a frame entering the chip (from a cable or
    // the CPU port) and each copy leaving it (to a cable or the CPU port's
    // queue). The most recent ones are kept for tests (up to 262144 records
    // and 16 MB), and each is handed to observers (the pcap writer) as it
    // happens.
    struct FrameRecord {
        Time time;
        int port;
        bool entering;
        std::vector<std::uint8_t> bytes;
    };
    const std::vector<FrameRecord>& frameLog() const;
    void clearFrameLog();
    std::vector<std::vector<std::uint8_t>> framesLeaving(int port) const;
    using FrameObserver = std::function<void(const FrameRecord&)>;
    int onFrame(FrameObserver fn);
    void removeFrameObserver(int id);
    struct LearnedMac {
        std::array<std::uint8_t, 6> mac;
        int port;
        Time lastSeen;
    };
    std::vector<LearnedMac> learnedMacs() const;  // by address
    struct SwitchCounters {
        std::uint64_t entered = 0;      // frames switched
        std::uint64_t noLink = 0;       // refused: the ingress port has no link
        std::uint64_t badSize = 0;      // refused: runt or giant
        std::uint64_t nowhere = 0;      // switched to no port at all
        std::uint64_t tableFull = 0;    // source addresses not learned
    };
    const SwitchCounters& switchCounters() const;

    // A human-readable summary for the monitor.
    std::string describe() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace sim
