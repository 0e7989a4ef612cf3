/*
 * Models a ZL50409 Ethernet switch as seen over a bus wired to GPIO port 0 of the simulated board.
 * Pin accesses arrive in pinAccess, which compares the drive of the bus lines with the previous
 * state, holds each step to a minimum interval, and turns strobes into busRead and busWrite. Those
 * reach the indexed registers, two control buffers and the frame port. Register writes can in turn
 * change links, start a PHY transfer or reset the chip, while frames pass through switchFrame,
 * which learns, picks ports and logs. The state sits in Impl, and code that changes an interrupt
 * source calls updateLine afterwards.
 */
#include "zl50409.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>

#include "board.h"
#include "cpuport.h"
#include "gpio.h"

namespace sim {

namespace {

constexpr int kAddrShift = 4;     // P0.4-P0.6
constexpr int kDataShift = 8;     // P0.8-P0.15
constexpr int kIntPin = 16;       // P0.16, active low
constexpr int kWrPin = 28;
constexpr int kRdPin = 29;
constexpr int kCsPin = 30;
constexpr std::uint32_t kAddrPins = 0x7u << kAddrShift;
constexpr std::uint32_t kDataPins = 0xFFu << kDataShift;
// Only these lines are compared for set-up, hold and turnaround; chip select and the strobes are
// tracked separately.
constexpr std::uint32_t kBusPins = kAddrPins | kDataPins;

// Passed to Board::accessCycles to get the cost of one GPIO access when an interval is checked.
constexpr std::uint32_t kGpioBase = 0xE0028000;  // the pins the bus is on
constexpr std::size_t kCycleKeep = 1u << 20;

// Indexed registers with behaviour.
constexpr std::uint16_t kEcrBase = 0x080;
// One member mask per trunk at consecutive registers, while the carrier masks lie two apart: trunk
// 1 uses 0x201 and 0x22A.
constexpr std::uint16_t kTrunkMembers = 0x200;
constexpr std::uint16_t kTrunkCarrier = 0x228;
constexpr int kTrunks = 2;
// Six registers, 0x300 to 0x305, first address byte first; the interrupt mask follows directly
// after them.
constexpr std::uint16_t kCpuMac = 0x300;
constexpr std::uint16_t kIntMask = 0x306;
constexpr std::uint16_t kPortEventMask = 0x310;
constexpr std::uint16_t kMiiEnable = 0x602;  // bit 6
constexpr std::uint16_t kMiiDataLo = 0x603;
constexpr std::uint16_t kMiiDataHi = 0x604;
constexpr std::uint16_t kMiiCommand = 0x605;
constexpr std::uint16_t kMiiAddrStatus = 0x606;
constexpr std::uint16_t kMiiReadLo = 0x607;
constexpr std::uint16_t kMiiReadHi = 0x608;
// In each mirror register bit 7 enables it, bits 4-6 name the port that gets the copy, bit 3
// selects egress over ingress, and bits 0-2 name the watched port.
constexpr std::uint16_t kMirror[2] = {0x710, 0x711};
constexpr std::uint16_t kChipControl = 0xF00;
// Holds the port number whose status a read of kQuickStatus then computes.
constexpr std::uint16_t kQuickSelect = 0xF03;
constexpr std::uint16_t kQuickStatus = 0xF04;
constexpr std::uint16_t kChipId = 0xFFF;
constexpr std::uint8_t kChipIdValue = 0xDA;

constexpr std::uint8_t kIntFrame = 0x01, kIntCtrl1 = 0x02, kIntCtrl2 = 0x04, kIntReset = 0x80;
constexpr std::uint8_t kIntOthers = 0x78;  // bits 3-6

// Quick status bits.
constexpr std::uint8_t kQsFlow = 0x01, kQsFdx = 0x02, kQsFast = 0x04, kQsDown = 0x08,
                       kQsAutoneg = 0x10, kQsModule = 0x80;

// Clause-22 PHY registers and bits.
constexpr std::uint16_t kBmcrReset = 0x8000, kBmcrSpeed100 = 0x2000, kBmcrAneg = 0x1000,
                        kBmcrPowerDown = 0x0800, kBmcrRestartAneg = 0x0200,
                        kBmcrFullDuplex = 0x0100;
constexpr std::uint16_t kBmsrCaps = 0x7809 | 0x0008;  // 100/10 FD/HD, ext. regs, autoneg able
constexpr std::uint16_t kBmsrAnegDone = 0x0020, kBmsrRemoteFault = 0x0010, kBmsrLink = 0x0004,
                        kBmsrJabber = 0x0002;
// Register 0 bits with behaviour here; the others are unmodelled.
constexpr std::uint16_t kBmcrModelled = kBmcrReset | kBmcrSpeed100 | kBmcrAneg | kBmcrPowerDown |
                                        kBmcrRestartAneg | kBmcrFullDuplex;
constexpr std::uint16_t kAdv100Fd = 0x0100, kAdv100Hd = 0x0080, kAdv10Fd = 0x0040,
                        kAdv10Hd = 0x0020, kAdvSelector = 0x0001, kLpaAck = 0x4000;
// The low byte of kPhyIrq collects events until it is read over MII; the high byte keeps what was
// last written.
constexpr int kPhyIrq = 0x1B, kPhyOpMode = 0x1F;
constexpr std::uint16_t kIrqLinkUp = 0x0001, kIrqLinkDown = 0x0004;

// Registers not set here start at zero. Registers 1, 5 and 6 are computed in phyRead from the
// link, so their stored values are never shown.
std::array<std::uint16_t, 32> phyDefaults() {
    std::array<std::uint16_t, 32> r{};
    r[0] = kBmcrSpeed100 | kBmcrAneg | kBmcrFullDuplex;
    r[2] = Zl50409::kPhyId1;
    r[3] = Zl50409::kPhyId2;
    r[4] = kAdv100Fd | kAdv100Hd | kAdv10Fd | kAdv10Hd | kAdvSelector;
    r[7] = 0x2001;  // next page: message "null"
    return r;
}

bool validPort(int port) { return port >= 0 && port < Zl50409::kPorts; }
// PHYs belong to the lowest port numbers, so a port number that passes this test also indexes phys
// directly.
bool hasPhy(int port) { return port >= 0 && port < Zl50409::kPhys; }

// The address table and the frame log.
constexpr std::size_t kMacTableSize = 8192;
// The log keeps the most recent frames: at most this many, and this many
// bytes of them (a long velmor-sim run stays small).
constexpr std::size_t kFrameLogKeep = 1u << 18;
// 16 MiB of frame bytes; whichever limit is reached first makes log() drop the older half.
constexpr std::size_t kFrameLogBytes = 16u << 20;

using MacKey = std::uint64_t;
// Packs the first byte highest, so 02:00:00:00:00:05 becomes 0x020000000005 and map order equals
// address order. Reads exactly six bytes; learnedMacs undoes the packing.
MacKey macKey(const std::uint8_t* m) {
    MacKey k = 0;
    for (int i = 0; i < 6; ++i) k = (k << 8) | m[i];
    return k;
}
// The broadcast address has this bit too, so egressMask has to test for broadcast first.
bool isGroup(const std::uint8_t* m) { return m[0] & 0x01; }
bool isBroadcast(const std::uint8_t* m) {
    for (int i = 0; i < 6; ++i)
        if (m[i] != 0xFF) return false;
    return true;
}

}  // namespace

// Lambdas given to the CPU port, the clock and the GPIO hold this object's address, so it must not
// move; the owner keeps it behind a unique_ptr for its whole life.
struct Zl50409::Impl {
    Board& board;
    Gpio& gpio;
    Clock& clock;

    // Covers the full range of a 16-bit index, so register accesses need no bounds check.
    std::array<std::uint8_t, 0x10000> regs{};
    std::uint16_t index = 0;

    struct Port {
        bool cable = false, fast = true, fdx = true, module = false;
        // computeLink gives the present state; a difference from this value is what makes
        // linkMayHaveChanged send events.
        bool link = false;  // as last reported
    };
    std::array<Port, kPorts> ports{};
    std::array<PhyState, kPhys> phys{};

    std::deque<Frame40> ctrl[2];  // control buffers 1 and 2
    // Read offset into the front frame of each buffer. Reading bytes moves it, but the frame stays
    // until endRead.
    std::size_t ctrlPos[2] = {0, 0};
    // Counts frames refused by a full control buffer; a chip reset leaves it as it is.
    std::size_t lost = 0;
    bool resetFlag = false;
    // Held bits stay until setOtherSource changes them, while the others clear when the controller
    // reads bus address 5.
    std::uint8_t otherHeld = 0, otherUntilRead = 0;  // bits 3-6
    bool frameWaiting = false;
    std::unique_ptr<CpuPort> cpu;
    // Not owned. Points at the built-in CpuPort unless attachFramePort has put another one in its
    // place.
    FramePort* framePort = nullptr;

    struct MacEntry {
        int port;
        Time seen;
    };
    // Entries age lazily: an old one stays in the map but is ignored until a sweep, a port loss or
    // a reset removes it, or its address is seen again.
    std::map<MacKey, MacEntry> macs;
    std::map<int, WireListener> wireListeners;
    std::map<int, FrameObserver> observers;
    // Shared by wire listeners and frame observers, so an id is never used twice across the two
    // maps.
    int nextListenerId = 1;
    std::vector<FrameRecord> frameLog;
    // Must equal the sum of the byte sizes in frameLog, so the two are changed together.
    std::size_t frameLogBytes = 0;
    SwitchCounters counters;

    // probeFrom is the first chip id read that answers, counted since the last reset; 0 means no
    // read answers.
    int probeFrom = 1, probeReads = 0;
    MiiFault miiFault = MiiFault::None;
    bool storm = false;
    Time stormGap = kStormGap;
    Clock::EventId stormEvent = 0;  // the next storm frame, 0 when none is due
    // Counts status reads still to be made before the interface reports free, not time.
    int miiBusy = 0;
    bool miiWasRead = false, miiValid = false;

    // Bus state: what the controller drives, and the moments the cycle's
    // timing is measured from.
    struct Drive {
        bool cs = false, wr = false, rd = false;  // asserted (low)
        std::uint32_t pins = 0;                   // address and data pins the controller drives
        std::uint32_t levels = 0;                 // their levels
        // Lets pinAccess ignore writes that leave the bus lines as they were, such as setting a
        // pin that is already high.
        bool operator==(const Drive&) const = default;
    };
    // A moment in both measures that require compares, simulated time and access count. An unset
    // mark means the edge has not happened yet.
    struct Mark {
        Time time = 0;
        std::uint64_t access = 0;
        bool set = false;
    };
    Drive drive;
    Mark settled, csFell, strobeFell, strobeRose, csRose, released;
    int strobes = 0;  // within this chip select
    bool reading = false;
    std::uint8_t cycleAddr = 0, cycleData = 0;
    struct PinAccess {
        int port;
        std::uint32_t offset;
        bool write;
        std::uint32_t value;
    } pinAccessAtHand{};  // named in a fault
    bool lineLow = false;
    std::vector<Cycle> cycles;

    explicit Impl(Board& b) : board(b), gpio(b.gpio()), clock(b.clock()) {
        cpu = std::make_unique<CpuPort>(
            clock,
            [this](bool waiting) {
                frameWaiting = waiting;
                updateLine();
            },
            [this](std::vector<std::uint8_t> frame) { switchFrame(kCpuPort, std::move(frame)); });
        framePort = cpu.get();
        for (auto& p : phys) p.regs = phyDefaults();
        ports[kCpuPort].cable = true;
        // Sets the initial links directly instead of through linkMayHaveChanged, so start-up
        // queues no link change frames.
        for (int p = 0; p < kPorts; ++p) ports[p].link = computeLink(p);
    }
    // The pending storm event captures this object, so it must be cancelled before the memory
    // goes; the clock has to be alive at this point.
    ~Impl() { stopStorm(); }

    // --- ports and links --------------------------------------------------
    bool forced(int p) const { return (regs[2 * p] & 0xD0) == 0xD0; }

    bool computeLink(int p) const {
        // Forcing comes before the cable and PHY tests, so a forced port can be up with no cable
        // and with its PHY powered down.
        if (forced(p)) return regs[2 * p] & 0x08;
        if (!ports[p].cable) return false;
        if (hasPhy(p) && phys[p].poweredDown) return false;
        return true;
    }

    bool autoneg(int p) const {
        if (p == kCpuPort) return false;
        if (hasPhy(p)) return phys[p].regs[0] & kBmcrAneg;
        // A port without a PHY, other than the CPU port, counts as autonegotiating, since there is
        // no PHY register to ask.
        return true;
    }

    // Speed and duplex the link runs at (valid while it is up).
    void mode(int p, bool& fast, bool& fdx) const {
        // A forced link runs at 100 full whatever the cable or the PHY registers say.
        if (forced(p)) {
            fast = fdx = true;
            return;
        }
        const Port& port = ports[p];
        if (!hasPhy(p)) {
            fast = port.fast;
            fdx = port.fdx;
            return;
        }
        const auto& r = phys[p].regs;
        // With autonegotiation off, PHY register 0 alone decides and the abilities of the cable
        // are not consulted.
        if (!(r[0] & kBmcrAneg)) {
            fast = r[0] & kBmcrSpeed100;
            fdx = r[0] & kBmcrFullDuplex;
            return;
        }
        const std::uint16_t adv = r[4];
        fast = port.fast && (adv & (kAdv100Fd | kAdv100Hd));
        // Duplex is judged at the speed just chosen. On a 100/full cable, advertising 0x0081 gives
        // 100 half, while 0x0041 gives 10 full.
        fdx = port.fdx && (adv & (fast ? kAdv100Fd : kAdv10Fd));
    }

    // Speed, duplex and flow bits appear only while the link is up. An autonegotiated 100 full
    // link without a module reads 0x17, the same port down reads 0x18, and a forced one that is up
    // reads 0x06. A port number out of range reads as down.
    std::uint8_t quickStatus(int p) const {
        if (!validPort(p)) return kQsDown;
        std::uint8_t s = ports[p].module ? kQsModule : 0;
        bool an = !forced(p) && autoneg(p);
        if (an) s |= kQsAutoneg;
        if (!computeLink(p)) return s | kQsDown;
        bool fast, fdx;
        mode(p, fast, fdx);
        if (fast) s |= kQsFast;
        if (fdx) s |= kQsFdx;
        if (an && fdx) s |= kQsFlow;
        return s;
    }

    // Needs bit 7 of the even and bit 6 of the odd register of the port's pair; port 3 uses 0x086
    // and 0x087.
    bool supervised(int p) const {
        return (regs[kEcrBase + 2 * p] & 0x80) && (regs[kEcrBase + 2 * p + 1] & 0x40);
    }

    bool eventEnabled(int p, std::uint8_t bit) const {
        // Two ports share a mask register, the even one in the low nibble: port 5 is the high
        // nibble of 0x312. A set bit enables the event.
        std::uint8_t nibble = regs[kPortEventMask + p / 2] >> (4 * (p % 2));
        return nibble & bit;
    }

    // After anything that may change a port's link: report the change.
    void linkMayHaveChanged(int p) {
        bool now = computeLink(p);
        // Makes repeated calls harmless, so callers need not know whether their change really
        // moved the link.
        if (now == ports[p].link) return;
        ports[p].link = now;
        // Addresses learned on a lost port are dropped, so frames to them are flooded again
        // instead of being sent to a dead link.
        if (!now) forgetPort(p);
        if (hasPhy(p)) {
            phys[p].regs[kPhyIrq] |= now ? kIrqLinkUp : kIrqLinkDown;
            // Keeps a short loss visible: PHY register 1 shows the link down until it has been
            // read over MII, even if the link has come back.
            if (!now) phys[p].linkLatchedLow = true;
        }
        if (eventEnabled(p, kEventLink)) queue(0, linkChangeFrame(p));
        // One change can queue two frames, since the link event and the heartbeat event are
        // enabled separately.
        if (supervised(p) && eventEnabled(p, kEventHeartbeat)) queue(0, heartbeatFrame(p, now));
    }

    void allLinksMayHaveChanged() {
        for (int p = 0; p < kPorts; ++p) linkMayHaveChanged(p);
    }

    // --- control buffers and the interrupt line ---------------------------
    void queue(int buf, const Frame40& f) {
        // A full buffer refuses the new frame and keeps the older ones; the interrupt line needs
        // no update because the buffer was already non-empty.
        if (ctrl[buf].size() >= kCtrlBufferFrames) {
            ++lost;
            return;
        }
        ctrl[buf].push_back(f);
        updateLine();
    }

    // Ends the controller's read of the front frame. The position returns to zero even if the
    // frame was read only in part or the buffer was empty, so the next frame starts at byte 0.
    void endRead(int buf) {
        if (!ctrl[buf].empty()) ctrl[buf].pop_front();
        ctrlPos[buf] = 0;
        if (buf == 0) feedStorm();
        updateLine();
    }

    void feedStorm() {
        // At most one storm event is outstanding, and it is scheduled only once the controller has
        // emptied buffer 1; the storm's pace thus follows the reader.
        if (!storm || !ctrl[0].empty() || stormEvent) return;
        stormEvent = clock.scheduleIn(stormGap, [this] {
            stormEvent = 0;
            // Tests again when the event fires, as an ordinary frame may have arrived during the
            // gap. The storm then goes on from the endRead that empties the buffer.
            if (storm && ctrl[0].empty()) queue(0, blankFrame(0));
        }, true);
    }

    void stopStorm() {
        storm = false;
        if (stormEvent) clock.cancel(stormEvent);
        stormEvent = 0;
    }

    // The common start of the event frames: byte 6 carries the port, and callers add their event
    // bits in bytes 8 to 12.
    static Frame40 blankFrame(int port) {
        Frame40 f{};
        f[0] = 0x70;
        f[6] = static_cast<std::uint8_t>(port);
        return f;
    }

    // Built afresh from its sources at each call. Bits 0-2 therefore clear only when the frame is
    // taken or the buffer empties, not by an acknowledge.
    std::uint8_t interruptRegister() const {
        std::uint8_t v = 0;
        if (frameWaiting) v |= kIntFrame;
        if (!ctrl[0].empty()) v |= kIntCtrl1;
        if (!ctrl[1].empty()) v |= kIntCtrl2;
        if (resetFlag) v |= kIntReset;
        v |= otherHeld | otherUntilRead;
        return v;
    }

    void updateLine(bool force = false) {
        // A set mask bit blocks its source: pending 0x02 with mask 0x02 leaves the line high, with
        // mask 0x00 it goes low.
        bool low = (interruptRegister() & ~regs[kIntMask]) != 0;
        // Force is for the first call, when lineLow already matches but the pin has not been
        // driven yet.
        if (low == lineLow && !force) return;
        lineLow = low;
        gpio.drive(0, kIntPin, !low);
    }

    // --- reset --------------------------------------------------------------
    void reset() {
        // Also clears the interrupt mask, so the reset flag set below pulls the line low. Cables,
        // modules, PHY registers, fault settings and the switch counters are left alone.
        regs.fill(0);
        index = 0;
        for (int b = 0; b < 2; ++b) {
            ctrl[b].clear();
            ctrlPos[b] = 0;
        }
        // The chip id reads are counted from zero again, so a late-answering probe is late after
        // each reset.
        probeReads = 0;
        miiBusy = 0;
        miiWasRead = miiValid = false;
        resetFlag = true;
        otherHeld = otherUntilRead = 0;
        macs.clear();
        // Power-on masks: the link changes a reset causes are not reported.
        for (int p = 0; p < kPorts; ++p) ports[p].link = computeLink(p);
        framePort->chipReset();
        // With another frame port attached, the built-in one still holds queues of its own and is
        // told as well.
        if (framePort != cpu.get()) cpu->chipReset();
        // The buffers were just emptied without endRead, so a running storm has to be restarted
        // here.
        feedStorm();
        updateLine();
    }

    // --- switching ----------------------------------------------------------
    std::array<std::uint8_t, 6> cpuMac() const {
        std::array<std::uint8_t, 6> m{};
        for (int i = 0; i < 6; ++i) m[i] = regs[kCpuMac + i];
        return m;
    }

    const MacEntry* lookup(const std::uint8_t* mac) const {
        auto it = macs.find(macKey(mac));
        // An entry exactly kMacAgeing old still counts; only an older one is treated as unknown.
        if (it == macs.end() || clock.now() - it->second.seen > kMacAgeing) return nullptr;
        return &it->second;
    }

    void learn(const std::uint8_t* src, int port) {
        if (isGroup(src)) return;
        const MacKey k = macKey(src);
        auto it = macs.find(k);
        // Refreshing a known address needs no room, so the sweep over the whole table runs only
        // for a new address when the table is full.
        if (it == macs.end() && macs.size() >= kMacTableSize) {
            // Make room from entries that have aged out; else leave it unlearned.
            for (auto i = macs.begin(); i != macs.end();)
                i = clock.now() - i->second.seen > kMacAgeing ? macs.erase(i) : std::next(i);
            if (macs.size() >= kMacTableSize) {
                ++counters.tableFull;
                return;
            }
        }
        // Overwrites the port as well as the time, so an address that turns up on another port
        // moves there at once.
        macs[k] = MacEntry{port, clock.now()};
    }

    void forgetPort(int p) {
        for (auto i = macs.begin(); i != macs.end();) i = i->second.port == p ? macs.erase(i) : std::next(i);
    }

    std::uint32_t linkedPorts() const {
        std::uint32_t m = 0;
        for (int p = 0; p < kPorts; ++p)
            if (computeLink(p)) m |= 1u << p;
        return m;
    }

    std::uint32_t egressMask(int ingress, const std::uint8_t* dst) const {
        constexpr std::uint32_t kAll = (1u << kPorts) - 1, kCpu = 1u << kCpuPort;
        const std::uint32_t self = validPort(ingress) ? 1u << ingress : 0;
        const auto mac = cpuMac();
        std::uint32_t out;
        // A null destination is treated as broadcast. Broadcast reaches the CPU port, while other
        // group addresses and unknown addresses are flooded to all ports but the CPU.
        if (!dst || isBroadcast(dst)) {
            out = kAll;
        } else if (std::memcmp(dst, mac.data(), 6) == 0) {
            out = kCpu;
        } else if (isGroup(dst)) {
            out = kAll & ~kCpu;
        } else if (const MacEntry* e = lookup(dst)) {
            out = 1u << e->port;
        } else {
            out = kAll & ~kCpu;
        }
        for (int t = 0; t < kTrunks; ++t) {
            // A frame bound for a trunk leaves only by its carrier ports. With members 0x06 and
            // carrier 0x02, a set of 0x0F becomes 0x0B; if the frame entered on port 1 it becomes
            // 0x09.
            const std::uint32_t members = regs[kTrunkMembers + t];
            if (!members) continue;
            if (self & members)
                out &= ~members;  // never back into its own group
            else if (out & members)
                out = (out & ~members) | (regs[kTrunkCarrier + 2 * t] & members);
        }
        const std::uint32_t linked = linkedPorts();
        // Removes the ingress port too, so a frame to an address learned on the port it came from
        // goes nowhere.
        out &= ~self & linked;
        std::uint32_t copies = 0;
        // Both mirrors look at the set before copies are added, so one does not mirror the other's
        // copy. 0xBA copies frames leaving port 2 to port 3. A port already in the set still gets
        // the frame once.
        for (std::uint16_t r : kMirror) {
            const std::uint8_t v = regs[r];
            if (!(v & 0x80)) continue;
            const int port = v & 7, reflect = (v >> 4) & 7;
            const bool egress = v & 0x08;
            if ((egress && ((out >> port) & 1u)) || (!egress && ingress == port)) copies |= 1u << reflect;
        }
        return (out | copies) & linked;
    }

    void log(int port, bool entering, const std::vector<std::uint8_t>& frame) {
        if (frameLog.size() >= kFrameLogKeep || frameLogBytes + frame.size() > kFrameLogBytes) {
            const auto half = frameLog.begin() + static_cast<std::ptrdiff_t>(frameLog.size() / 2);
            // The byte total is lowered before the erase, while the frames' sizes can still be
            // read.
            for (auto i = frameLog.begin(); i != half; ++i) frameLogBytes -= i->bytes.size();
            frameLog.erase(frameLog.begin(), half);
        }
        frameLogBytes += frame.size();
        frameLog.push_back({clock.now(), port, entering, frame});
        // Observers get a reference into the log. A later entry can move or drop the record, so
        // one that needs it after the call must copy it.
        for (auto& [id, fn] : observers) fn(frameLog.back());
    }

    void switchFrame(int ingress, std::vector<std::uint8_t> frame, std::vector<int>* leftBy = nullptr) {
        ++counters.entered;
        log(ingress, true, frame);
        // The source address is bytes 6 to 11, so the frame must hold at least 12 bytes. Learning
        // comes first, which lets egressMask already use the new entry.
        learn(frame.data() + 6, ingress);
        const std::uint32_t out = egressMask(ingress, frame.data());
        if (!out) ++counters.nowhere;
        for (int p = 0; p < kPorts; ++p) {
            if (!((out >> p) & 1u)) continue;
            if (leftBy) leftBy->push_back(p);
            log(p, false, frame);
            if (p == kCpuPort) {
                // The CPU port takes its frames through CpuPort; wire listeners are not called for
                // it.
                cpu->deliver(frame, ingress);
                continue;
            }
            // A listener may remove itself (or another) while it runs.
            const auto listeners = wireListeners;
            for (auto& [id, fn] : listeners) fn(p, frame);
        }
    }

    // --- PHYs -------------------------------------------------------------
    std::uint16_t phyRead(int addr, int reg) const {
        int n = addr - kFirstPhy;
        // An address with no PHY reads as all ones.
        if (n < 0 || n >= kPhys) return 0xFFFF;
        const PhyState& ph = phys[n];
        const bool up = computeLink(n);
        bool fast = false, fdx = false;
        if (up) mode(n, fast, fdx);
        switch (reg) {
            case 1: {
                std::uint16_t s = kBmsrCaps;
                // Shows no link after a drop until phyReadCycle has cleared the latch, so a driver
                // sees the true state on the second read.
                if (up && !ph.linkLatchedLow) s |= kBmsrLink;
                if (up && (ph.regs[0] & kBmcrAneg)) s |= kBmsrAnegDone;
                if (ph.jabberLatched) s |= kBmsrJabber;
                if (ph.remoteFaultLatched) s |= kBmsrRemoteFault;
                return s;
            }
            case 5: {
                if (!up || !(ph.regs[0] & kBmcrAneg)) return 0;
                // The partner is shown as offering just the mode in use: a 100 full link reads
                // 0x4101.
                std::uint16_t bit = fast ? (fdx ? kAdv100Fd : kAdv100Hd) : (fdx ? kAdv10Fd : kAdv10Hd);
                return kLpaAck | bit | kAdvSelector;
            }
            case 6: return (up && (ph.regs[0] & kBmcrAneg)) ? 0x0001 : 0;
            case kPhyOpMode: {
                // Operation mode in bits 4-2: 1 10/half, 2 100/half, 5 10/full, 6 100/full.
                std::uint16_t m = 0;
                if (up) m = static_cast<std::uint16_t>((fdx ? 4 : 0) + (fast ? 2 : 1));
                return static_cast<std::uint16_t>((ph.regs[kPhyOpMode] & ~0x001C) | (m << 2));
            }
            default: return ph.regs[reg & 0x1F];
        }
    }

    // The read as the management interface makes it: latched bits re-arm.
    std::uint16_t phyReadCycle(int addr, int reg) {
        // The value is taken before the latches are cleared, so the read that clears an event also
        // reports it.
        std::uint16_t v = phyRead(addr, reg);
        int n = addr - kFirstPhy;
        if (n < 0 || n >= kPhys) return v;
        PhyState& ph = phys[n];
        if (reg == kPhyIrq) ph.regs[kPhyIrq] &= 0xFF00;
        if (reg == 1) ph.linkLatchedLow = ph.jabberLatched = ph.remoteFaultLatched = false;
        return v;
    }

    static bool phyRegisterModelled(int reg) {
        return reg <= 8 || reg == 0x15 || reg == kPhyIrq || reg == kPhyOpMode;
    }

    void unmodelled(const std::string& what) {
        // In strict mode the run ends here; otherwise the caller goes on after the warning, and
        // phyWrite still stores the value.
        if (board.strict()) board.fault(what);
        std::fprintf(stderr, "velmor-sim: warning: %s\n", what.c_str());
    }

    void phyWrite(int addr, int reg, std::uint16_t v) {
        int n = addr - kFirstPhy;
        if (n < 0 || n >= kPhys) return;
        PhyState& ph = phys[n];
        if (!phyRegisterModelled(reg) || (reg == 0 && (v & ~kBmcrModelled))) {
            char what[80];
            std::snprintf(what, sizeof what, "PHY %d: write of 0x%04x to register %d: ", addr, v, reg);
            unmodelled(what + std::string(reg == 0 ? "bits the model does not have (loopback, isolate, "
                                                     "collision test, reserved)"
                                                   : "a register the model does not have"));
        }
        switch (reg) {
            case 0:
                if (v & kBmcrReset) {
                    // Back to defaults; the link restarts.
                    ph.regs = phyDefaults();
                    ph.poweredDown = false;
                    ph.jabberLatched = ph.remoteFaultLatched = false;
                    ph.linkLatchedLow = true;
                    ++ph.resets;
                } else {
                    // The restart bit is not stored, so it reads back as 0 straight away.
                    ph.regs[0] = v & ~kBmcrRestartAneg;
                    ph.poweredDown = v & kBmcrPowerDown;
                    // A restart takes no simulated time and queues no event; its one trace is that
                    // the next read of register 1 shows the link down.
                    if ((v & kBmcrRestartAneg) && (v & kBmcrAneg)) ph.linkLatchedLow = true;
                }
                // Power-down or a reset may have changed the link, which also affects learned
                // addresses and event frames.
                linkMayHaveChanged(n);
                return;
            case 1: case 2: case 3: case 5: case 6: return;  // read only
            case kPhyIrq:
                // Pending events in the low byte cannot be changed by a write, only cleared by a
                // read.
                ph.regs[kPhyIrq] = static_cast<std::uint16_t>((v & 0xFF00) | (ph.regs[kPhyIrq] & 0xFF));
                return;
            default: ph.regs[reg] = v; return;
        }
    }

    // --- MII management -------------------------------------------------
    void miiStart(std::uint8_t phyAddr) {
        // A command given while busy is dropped, not queued, so the driver has to wait for the
        // free status first.
        if (miiFault == MiiFault::NeverFree || miiBusy > 0) return;
        if (!(regs[kMiiEnable] & 0x40)) return;
        // Bit 6 reads, bit 5 writes and the low five bits are the PHY register: 0x41 reads
        // register 1, 0x24 writes register 4.
        const std::uint8_t cmd = regs[kMiiCommand];
        const int reg = cmd & 0x1F;
        miiValid = false;
        miiWasRead = false;
        if (cmd & 0x40) {
            miiWasRead = true;
            if (miiFault != MiiFault::NeverCompletes) {
                // The transfer happens at once, including the clearing of latched bits; the busy
                // count only delays when the status reports it.
                std::uint16_t v = phyReadCycle(phyAddr & 0x1F, reg);
                regs[kMiiReadLo] = v & 0xFF;
                regs[kMiiReadHi] = v >> 8;
            }
        } else if (cmd & 0x20) {
            phyWrite(phyAddr & 0x1F, reg,
                     static_cast<std::uint16_t>(regs[kMiiDataLo] | (regs[kMiiDataHi] << 8)));
        }
        miiBusy = kMiiBusyReads;
    }

    // 0x00 is busy, 0x80 is free, and 0xC0 is free with read data valid.
    std::uint8_t miiStatus() const {
        if (miiFault == MiiFault::NeverFree || miiBusy > 0) return 0x00;
        return miiValid ? 0xC0 : 0x80;
    }

    std::uint8_t miiStatusRead() {
        // Taken before counting down, so the read that ends the wait still says busy. With two
        // reads left, the controller sees 0x00, 0x00, then 0x80 or 0xC0.
        std::uint8_t s = miiStatus();
        if (miiBusy > 0 && --miiBusy == 0)
            miiValid = miiWasRead && miiFault != MiiFault::NeverCompletes;
        return s;
    }

    // --- the register file ----------------------------------------------
    std::uint8_t peek(std::uint16_t i) const {
        // Reads without side effects for inspection from outside: it neither counts a probe nor
        // advances the MII wait.
        switch (i) {
            case kChipId: return kChipIdValue;
            case kQuickStatus: return quickStatus(regs[kQuickSelect]);
            case kMiiAddrStatus: return miiStatus();
            default: return regs[i];
        }
    }

    std::uint8_t readReg(std::uint16_t i) {
        switch (i) {
            case kChipId:
                ++probeReads;
                // With probeFrom 3, the first two reads after a reset give 0x00 and the third
                // gives the id.
                return (probeFrom > 0 && probeReads >= probeFrom) ? kChipIdValue : 0x00;
            case kMiiAddrStatus: return miiStatusRead();
            default: return peek(i);
        }
    }

    // Bus writes and setReg both come through here, so a value set from outside has the same side
    // effects as one the controller writes.
    void writeReg(std::uint16_t i, std::uint8_t v) {
        switch (i) {
            case kChipId:
            case kQuickStatus: return;
            case kChipControl:
                // The value with the reset bit is not stored, so the register reads 0 afterwards.
                if (v & 0x08) reset();
                else regs[i] = v;
                return;
            case kMiiAddrStatus:
                regs[i] = v;
                miiStart(v);
                return;
            case kIntMask:
                regs[i] = v;
                updateLine();
                return;
            default: break;
        }
        regs[i] = v;
        // Only the even registers of this range are port control; a write there can force a link
        // up or down.
        if (i < 2 * kPorts && i % 2 == 0) linkMayHaveChanged(i / 2);
    }

    // --- the bus ----------------------------------------------------------
    void record(bool write, std::uint8_t addr, std::uint8_t data) {
        // Dropping half at a time keeps the costly erase at the front rare.
        if (cycles.size() >= kCycleKeep) cycles.erase(cycles.begin(), cycles.begin() + kCycleKeep / 2);
        cycles.push_back({clock.now(), write, addr, data});
    }

    std::uint8_t busRead(std::uint8_t addr) {
        switch (addr) {
            case 0: return index & 0xFF;
            case 1: return index >> 8;
            // Register accesses do not advance the index, so the controller sets it again for each
            // new register.
            case 2: return readReg(index);
            case 3: return framePort->readByte();
            case 4: return framePort->status();
            case 5: {
                // The value is taken before the flags clear, so the controller sees a reset or an
                // until-read source exactly once.
                std::uint8_t v = interruptRegister();
                if (v & (kIntReset | kIntOthers)) {
                    resetFlag = false;
                    otherUntilRead = 0;
                    updateLine();
                }
                return v;
            }
            default: {  // control buffer 1 (6) or 2 (7)
                const int b = addr - 6;
                // Past the 40th byte, or with no frame queued, reads give 0 and the position does
                // not move.
                if (ctrl[b].empty() || ctrlPos[b] >= 40) return 0;
                return ctrl[b].front()[ctrlPos[b]++];
            }
        }
    }

    void busWrite(std::uint8_t addr, std::uint8_t data) {
        switch (addr) {
            case 0: index = static_cast<std::uint16_t>((index & 0xFF00) | data); return;
            case 1: index = static_cast<std::uint16_t>((index & 0x00FF) | (data << 8)); return;
            case 2: writeReg(index, data); return;
            case 3: framePort->writeByte(data); return;
            case 4:
                if (data & 0x02) endRead(0);
                if (data & 0x04) endRead(1);
                // Bits 1 and 2 end control buffer reads and are stripped; what is left goes to the
                // frame port as a command.
                if (data & ~0x06) framePort->command(data & ~0x06);
                return;
            case 5: return;  // acknowledges bits 0-2; they follow their sources
            default: return;  // control buffer 1 takes frames from the CPU: not modelled
        }
    }

    // --- the rules of the cycle ---------------------------------------------
    // The chip's own timing needs are not published; the model holds the
    // controller to the cycle the bus layer is designed to make, step for
    // step (D: one read on the peripheral bus, the design's delay unit):
    //
    //   write: address and data out, D D, CS low, D, WR low, D D, WR high, D,
    //          CS high, D, directions back
    //   read:  address out, data in, D D, CS low, D, RD low, D D, sample,
    //          RD high, D, CS high, D, directions back
    //
    // Each interval is counted in peripheral-bus accesses from the one that
    // made the first edge to the one that makes the second; each access
    // takes what the board says a GPIO access costs (Board::accessCycles:
    // the bridge to the peripheral bus and the core's own load or store),
    // so a rule of n accesses is a minimum of n of those. The board's clock
    // counts too: an interval is the longer of the two, since the emulated
    // core advances the clock by whole translated blocks and two accesses in
    // one block may show no time between them. Steps left out or reordered
    // fall short and stop the board, naming the rule and the cycle.
    //
    // While chip select is high the pins may pass through any levels: the
    // frame port's bursts drive the zeros of a byte before its ones, and a
    // cycle's closing direction write lets the data lines float.
    struct Rule {
        const char* name;
        const char* what;  // from the first edge to the second
        std::uint64_t accesses;
    };
    // Counted from the write that last changed a line: two delay reads follow, and the chip select
    // write is the third access.
    static constexpr Rule kSetUp{"set-up", "from the address and data lines' last change to chip select falling", 3};
    static constexpr Rule kCsToStrobe{"chip select to strobe", "from chip select falling to the strobe falling", 2};
    static constexpr Rule kWriteStrobe{"write strobe width", "of the write strobe", 3};
    // One more than the write strobe, because the sampling read lies between the two delays and
    // the rising edge.
    static constexpr Rule kReadStrobe{"read strobe width", "of the read strobe", 4};
    static constexpr Rule kAccess{"read access", "from the read strobe falling to the data lines sampled", 3};
    static constexpr Rule kStrobeToCs{"strobe to chip select", "from the strobe rising to chip select rising", 2};
    static constexpr Rule kHold{"hold", "from chip select rising to the address or data lines changing", 2};
    static constexpr Rule kTurnaround{"turnaround",
                                      "from the read strobe rising (the chip lets go of the data lines) to "
                                      "the controller driving them", 4};

    Mark mark() const { return {clock.now(), board.accessCount(), true}; }

    std::uint8_t dataOnLines() const { return static_cast<std::uint8_t>(gpio.levels(0) >> kDataShift); }

    std::string cycleText() const {
        char text[96];
        const char* what = drive.rd || reading ? "read" : drive.wr ? "write" : "cycle";
        int n;
        if (drive.wr)
            n = std::snprintf(text, sizeof text, "write of 0x%02x to bus address %u", cycleData, cycleAddr);
        else
            n = std::snprintf(text, sizeof text, "%s of bus address %u", what, cycleAddr);
        // Bus address 2 reaches the indexed register, so the message names that as well, provided
        // the text so far was not cut short.
        if (cycleAddr == 2 && n > 0 && static_cast<std::size_t>(n) < sizeof text)
            std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), " (register 0x%03x)", index);
        return text;
    }

    [[noreturn]] void violation(const std::string& rule) {
        static const char* const kGpioNames[] = {"IO0PIN", "IO0SET", "IO0DIR", "IO0CLR"};
        const PinAccess& a = pinAccessAtHand;
        char access[48];
        std::snprintf(access, sizeof access, "%s of 0x%08X to %s", a.write ? "write" : "read", a.value,
                      a.port < 0 ? "PINSEL" : kGpioNames[(a.offset >> 2) & 3]);
        board.fault("switch bus, " + rule + " (" + cycleText() + "; at the " + access + ")");
    }

    // At least the rule's time since `from`, or stop.
    void require(const Rule& rule, const Mark& from) {
        // With no earlier edge there is nothing to measure, as for the turnaround before the first
        // read.
        if (!from.set) return;
        const std::uint64_t cclk = board.sysctl().cclkHz();
        const std::uint64_t accesses = board.accessCount() - from.access;
        const std::uint64_t perAccess = board.accessCycles(kGpioBase);
        // Suppose an access costs 10 cycles and the rule asks for 3 of them, so 30. Two accesses
        // with no clock time give 20 and fail, but if the clock moved 500 ns at 60 MHz that is 30
        // cycles and it passes.
        const std::uint64_t cycles = std::max(accesses * perAccess, (clock.now() - from.time) * cclk / kSec);
        const std::uint64_t need = rule.accesses * perAccess;
        if (cycles >= need) return;
        char text[256];
        std::snprintf(text, sizeof text,
                      "%s: %" PRIu64 " core clock cycles (%" PRIu64 " ns, %" PRIu64 " peripheral-bus access%s) %s; "
                      "the cycle needs %" PRIu64 " (%" PRIu64 " ns, %" PRIu64 " accesses)",
                      rule.name, cycles, cycles * kSec / cclk, accesses, accesses == 1 ? "" : "es", rule.what,
                      need, need * kSec / cclk, rule.accesses);
        violation(text);
    }

    Drive sampleDrive() const {
        const std::uint32_t lv = gpio.levels(0), dir = gpio.direction(0);
        Drive d;
        d.cs = !(lv & (1u << kCsPin));
        d.wr = !(lv & (1u << kWrPin));
        d.rd = !(lv & (1u << kRdPin));
        // A line counts as driven only if it is an output and selected as GPIO, so changes of
        // direction or of pin select are noticed too.
        d.pins = dir & kBusPins & gpio.gpioPins(0);
        // Uses the output latch, not the line, so the levels the chip itself drives during a read
        // do not look like a change by the controller.
        d.levels = gpio.latch(0) & d.pins;
        return d;
    }

    void checkContention() {
        const std::uint32_t outputs = sampleDrive().pins & kDataPins;
        // Also guards __builtin_ctz below, whose result is undefined for zero.
        if (!outputs) return;
        char text[128];
        std::snprintf(text, sizeof text,
                      "contention: P0.%d is an output of the controller while the ZL50409 drives it",
                      __builtin_ctz(outputs));
        violation(text);
    }

    // The controller's drive of the address and data lines changed.
    void busLinesChanged(const Drive& was, const Drive& now) {
        const std::uint32_t changed = (was.pins ^ now.pins) | (was.levels ^ now.levels);
        if (!changed) return;
        // Changes during a selected cycle are faults in any case; the tests run from the most
        // specific cause to the most general so that the message names the nearest one.
        if (was.cs || now.cs) {
            if (changed & kAddrPins) violation("the address lines changed while chip select is low");
            if (reading && (now.pins & kDataPins)) checkContention();
            if (was.wr || now.wr) violation("the data lines changed while the write strobe is low");
            if ((now.pins & ~was.pins & kDataPins) && released.access > csFell.access) require(kTurnaround, released);
            violation("the data lines changed while chip select is low");
        }
        if (csRose.set && csRose.access > csFell.access) require(kHold, csRose);
        // Checked only for data lines newly driven, since letting go of them cannot collide with
        // the chip.
        if (now.pins & ~was.pins & kDataPins) require(kTurnaround, released);
        // Restarts the set-up interval, so the last line to change decides when chip select may
        // fall.
        settled = mark();
    }

    void csFalls(const Drive& now) {
        if ((now.pins & kAddrPins) != kAddrPins) violation("chip select fell with the address lines not driven");
        // Held for the whole cycle; the address lines cannot change meanwhile without a violation.
        cycleAddr = static_cast<std::uint8_t>((gpio.levels(0) >> kAddrShift) & 7);
        require(kSetUp, settled);
        csFell = mark();
        strobes = 0;
    }

    void strobeFalls(const Drive& now) {
        cycleData = dataOnLines();
        if (!now.cs) {
            // No chip select edge has set the address for this cycle, so it is taken here for the
            // message.
            cycleAddr = static_cast<std::uint8_t>((gpio.levels(0) >> kAddrShift) & 7);
            violation(std::string(now.wr ? "write" : "read") + " strobe without chip select");
        }
        if (++strobes > 1) violation("a second strobe within one chip select");
        require(kCsToStrobe, csFell);
        strobeFell = mark();
        if (now.wr) {
            if ((now.pins & kDataPins) != kDataPins) violation("write strobe with the data lines not driven");
            return;
        }
        reading = true;
        // Side effects of a read, such as clearing flags or moving a buffer position, happen on
        // this falling edge, and the value is then held on the lines until the strobe rises.
        cycleData = busRead(cycleAddr);
        record(false, cycleAddr, cycleData);
        for (int bit = 0; bit < 8; ++bit) gpio.drive(0, kDataShift + bit, (cycleData >> bit) & 1u);
        checkContention();
    }

    void writeStrobeRises() {
        require(kWriteStrobe, strobeFell);
        strobeRose = mark();
        // A write takes effect on the rising edge, with the data on the lines at that moment.
        const std::uint8_t data = dataOnLines();
        record(true, cycleAddr, data);
        busWrite(cycleAddr, data);
    }

    void readStrobeRises() {
        require(kReadStrobe, strobeFell);
        // Looks once more before the chip lets go, while both sides could still be driving.
        checkContention();
        reading = false;
        for (int pin = kDataShift; pin < kDataShift + 8; ++pin) gpio.release(0, pin);
        strobeRose = released = mark();
    }

    void csRises(const Drive& now) {
        if (now.wr || now.rd) violation("chip select rose before the strobe");
        // A chip select pulse without a strobe is allowed and leaves strobeRose from an earlier
        // cycle, which must not be measured.
        if (strobes > 0) require(kStrobeToCs, strobeRose);
        csRose = mark();
    }

    // Every register access of the controller to GPIO port 0 or the pin
    // select: the cycle's steps, one at a time.
    void pinAccess(int port, std::uint32_t offset, bool write, std::uint32_t value) {
        // Port 1 carries no bus lines, but its accesses still count in the board's access count
        // and so can serve as delays.
        if (port == 1) return;
        pinAccessAtHand = {port, offset, write, value};
        if (!write) {
            // During a read strobe, any read that arrives here is taken as the sample, so a delay
            // read on port 0 would break the access rule.
            if (reading) require(kAccess, strobeFell);
            return;
        }
        const Drive was = drive, now = sampleDrive();
        if (now == was) return;
        // Updated before the checks so that a violation's text describes the new state of the
        // strobes.
        drive = now;
        if (now.wr && now.rd) violation("write and read strobes low together");
        busLinesChanged(was, now);
        // Edges are handled in cycle order. If one write drops chip select and a strobe together,
        // the interval between them is zero and the rule check stops it; the same holds when both
        // rise together.
        if (now.cs && !was.cs) {
            if (was.wr || was.rd) violation("the strobe fell before chip select");
            csFalls(now);
        }
        if ((now.wr && !was.wr) || (now.rd && !was.rd)) strobeFalls(now);
        if (was.wr && !now.wr) writeStrobeRises();
        if (was.rd && !now.rd) readStrobeRises();
        if (was.cs && !now.cs) csRises(now);
        if (reading) checkContention();
    }
};

Zl50409::Zl50409(Board& board) : impl_(std::make_unique<Impl>(board)) {
    Impl* i = impl_.get();
    board.gpio().onAccess([i](int port, std::uint32_t offset, bool write, std::uint32_t value) {
        i->pinAccess(port, offset, write, value);
    });
    // Takes the pins as they stand now, so the first access is compared with the true starting
    // state.
    i->drive = i->sampleDrive();
    i->updateLine(true);
}

Zl50409::~Zl50409() = default;

const std::vector<Zl50409::Cycle>& Zl50409::cycles() const { return impl_->cycles; }
void Zl50409::clearCycles() { impl_->cycles.clear(); }

std::uint8_t Zl50409::reg(std::uint16_t index) const { return impl_->peek(index); }
void Zl50409::setReg(std::uint16_t index, std::uint8_t value) { impl_->writeReg(index, value); }
std::uint8_t Zl50409::interruptRegister() const { return impl_->interruptRegister(); }
bool Zl50409::interruptLineLow() const { return impl_->lineLow; }
bool Zl50409::drivingData() const { return impl_->reading; }

// Plugging a different cable into a port whose link stays up changes its mode without queuing an
// event.
void Zl50409::plug(int port, bool fast, bool fullDuplex) {
    if (!validPort(port)) return;
    auto& p = impl_->ports[port];
    p.cable = true;
    p.fast = fast;
    p.fdx = fullDuplex;
    impl_->linkMayHaveChanged(port);
}

void Zl50409::unplug(int port) {
    if (!validPort(port)) return;
    impl_->ports[port].cable = false;
    impl_->linkMayHaveChanged(port);
}

bool Zl50409::cablePlugged(int port) const { return validPort(port) && impl_->ports[port].cable; }
bool Zl50409::linkUp(int port) const { return validPort(port) && impl_->computeLink(port); }
std::uint8_t Zl50409::quickStatus(int port) const { return impl_->quickStatus(port); }
bool Zl50409::heartbeatSupervised(int port) const {
    return validPort(port) && impl_->supervised(port);
}

void Zl50409::setModule(int port, bool present) {
    // Shows only in the module bit of the quick status; the link does not depend on it.
    if (validPort(port)) impl_->ports[port].module = present;
}
bool Zl50409::modulePresent(int port) const { return validPort(port) && impl_->ports[port].module; }

bool Zl50409::portEventEnabled(int port, PortEvent event) const {
    return validPort(port) && impl_->eventEnabled(port, event);
}

// Dropped silently when no bit is given or the port's overflow event is not enabled; otherwise it
// lands in control buffer 1.
void Zl50409::reportCounterOverflow(int port, std::uint32_t overflowBits) {
    if (validPort(port) && overflowBits && impl_->eventEnabled(port, kEventOverflow))
        impl_->queue(0, overflowFrame(port, overflowBits));
}

void Zl50409::resetChip() { impl_->reset(); }

void Zl50409::queueInterruptFrame(const Frame40& frame) { impl_->queue(0, frame); }
void Zl50409::queueStatisticsFrame(const Frame40& frame) { impl_->queue(1, frame); }
std::size_t Zl50409::interruptFramesQueued() const { return impl_->ctrl[0].size(); }
std::size_t Zl50409::statisticsFramesQueued() const { return impl_->ctrl[1].size(); }
std::size_t Zl50409::framesLost() const { return impl_->lost; }

Zl50409::Frame40 Zl50409::linkChangeFrame(int port) {
    Frame40 f = Impl::blankFrame(port);
    // The same place that overflowFrame gives bit 30 of its word.
    f[11] = 0x40;
    return f;
}

Zl50409::Frame40 Zl50409::heartbeatFrame(int port, bool detected) {
    Frame40 f = Impl::blankFrame(port);
    // Gives 0x0C when the heartbeat is detected and 0x14 when it is lost.
    f[12] = static_cast<std::uint8_t>(0x04 | (detected ? 0x08 : 0x10));
    return f;
}

Zl50409::Frame40 Zl50409::overflowFrame(int port, std::uint32_t overflowBits) {
    Frame40 f = Impl::blankFrame(port);
    // Lowest byte first: 0x00010002 becomes 02 00 01 00 in bytes 8 to 11.
    for (int i = 0; i < 4; ++i) f[8 + i] = static_cast<std::uint8_t>(overflowBits >> (8 * i));
    return f;
}

// Negative values become 0, which means never. Reads already made since the last reset still
// count.
void Zl50409::setProbeAnswerFrom(int nthRead) { impl_->probeFrom = nthRead < 0 ? 0 : nthRead; }
int Zl50409::probeAnswerFrom() const { return impl_->probeFrom; }
void Zl50409::setMiiFault(MiiFault fault) { impl_->miiFault = fault; }
Zl50409::MiiFault Zl50409::miiFault() const { return impl_->miiFault; }

void Zl50409::setInterruptStorm(bool on, Time gap) {
    if (!on) return impl_->stopStorm();
    impl_->storm = true;
    impl_->stormGap = gap;
    // The first frame goes in at once; later ones follow the gap after the buffer is emptied.
    // Turning the storm off leaves a queued frame in place.
    if (impl_->ctrl[0].empty()) impl_->queue(0, Impl::blankFrame(0));
}
bool Zl50409::interruptStorm() const { return impl_->storm; }

const Zl50409::PhyState& Zl50409::phy(int miiAddress) const {
    int n = miiAddress - kFirstPhy;
    if (n < 0 || n >= kPhys) impl_->board.fault("no PHY at MII address " + std::to_string(miiAddress));
    return impl_->phys[n];
}

std::uint16_t Zl50409::phyRegister(int miiAddress, int reg) const {
    // Goes past phyReadCycle, so looking at a register from outside does not clear its latched
    // bits.
    return impl_->phyRead(miiAddress, reg & 0x1F);
}

void Zl50409::phyEvent(int port, PhyEvent event) {
    if (!hasPhy(port)) return;
    PhyState& ph = impl_->phys[port];
    // The latch stays until the controller reads PHY register 1 over MII or resets the PHY; the
    // link itself is not touched.
    if (event == PhyEvent::Jabber) ph.jabberLatched = true;
    else ph.remoteFaultLatched = true;
}

// Null brings back the built-in port. An attached port stays the caller's and must live as long as
// it is in use.
void Zl50409::attachFramePort(FramePort* port) { impl_->framePort = port ? port : impl_->cpu.get(); }
CpuPort& Zl50409::cpuPort() { return *impl_->cpu; }

void Zl50409::setFrameWaiting(bool waiting) {
    // The same flag that the built-in CpuPort sets through its callback, so the latest call
    // decides.
    impl_->frameWaiting = waiting;
    impl_->updateLine();
}

void Zl50409::setOtherSource(int bit, OtherSource how) {
    if (bit < 3 || bit > 6) impl_->board.fault("interrupt register bit " + std::to_string(bit) + " is no other source");
    const auto b = static_cast<std::uint8_t>(1u << bit);
    // A bit is in at most one of the two sets: making bit 4 held adds 0x10 here and removes it
    // below, and a mode that is neither clears both.
    impl_->otherHeld = static_cast<std::uint8_t>(how == OtherSource::Held ? impl_->otherHeld | b : impl_->otherHeld & ~b);
    impl_->otherUntilRead =
        static_cast<std::uint8_t>(how == OtherSource::UntilRead ? impl_->otherUntilRead | b : impl_->otherUntilRead & ~b);
    impl_->updateLine();
}

std::array<std::uint8_t, 6> Zl50409::cpuMac() const { return impl_->cpuMac(); }

// A query only: nothing is learned, logged or sent.
std::vector<int> Zl50409::egressPorts(int ingressPort, const std::uint8_t* dstMac) const {
    const std::uint32_t out = impl_->egressMask(ingressPort, dstMac);
    std::vector<int> ports;
    for (int p = 0; p < kPorts; ++p)
        if ((out >> p) & 1u) ports.push_back(p);
    return ports;
}

bool Zl50409::injectFrame(int port, std::vector<std::uint8_t> frame, std::vector<int>* leftBy) {
    Impl& s = *impl_;
    if (!validPort(port) || port == kCpuPort) return false;
    if (frame.size() < kMinWireFrame || frame.size() > kMaxWireFrame) {
        ++s.counters.badSize;
        return false;
    }
    if (!s.computeLink(port)) {
        ++s.counters.noLink;
        return false;
    }
    // Short frames are padded with zeros before switching, so logs and listeners see the padded
    // length.
    if (frame.size() < kMinFrame) frame.resize(kMinFrame, 0);
    s.switchFrame(port, std::move(frame), leftBy);
    // True means the frame entered the switch, even if it then had no port to leave by.
    return true;
}

int Zl50409::onWireTransmit(WireListener fn) {
    const int id = impl_->nextListenerId++;
    impl_->wireListeners[id] = std::move(fn);
    return id;
}
void Zl50409::removeWireListener(int id) { impl_->wireListeners.erase(id); }

int Zl50409::onFrame(FrameObserver fn) {
    const int id = impl_->nextListenerId++;
    impl_->observers[id] = std::move(fn);
    return id;
}
void Zl50409::removeFrameObserver(int id) { impl_->observers.erase(id); }

const std::vector<Zl50409::FrameRecord>& Zl50409::frameLog() const { return impl_->frameLog; }
void Zl50409::clearFrameLog() {
    impl_->frameLog.clear();
    // Must go with the clear, or the byte total would stay too high and new frames would be
    // trimmed early.
    impl_->frameLogBytes = 0;
}

std::vector<std::vector<std::uint8_t>> Zl50409::framesLeaving(int port) const {
    std::vector<std::vector<std::uint8_t>> out;
    // Sees only what the log still keeps, oldest first; frames already trimmed are missing.
    for (const auto& r : impl_->frameLog)
        if (!r.entering && r.port == port) out.push_back(r.bytes);
    return out;
}

std::vector<Zl50409::LearnedMac> Zl50409::learnedMacs() const {
    std::vector<LearnedMac> out;
    for (const auto& [key, e] : impl_->macs) {
        // Aged entries may still be in the map and are skipped, to match what lookup would answer.
        if (impl_->clock.now() - e.seen > kMacAgeing) continue;
        LearnedMac m{{}, e.port, e.seen};
        // The first address byte is the highest, so i = 0 shifts by 40 bits.
        for (int i = 0; i < 6; ++i) m.mac[i] = static_cast<std::uint8_t>(key >> (8 * (5 - i)));
        out.push_back(m);
    }
    return out;
}

const Zl50409::SwitchCounters& Zl50409::switchCounters() const { return impl_->counters; }

std::string Zl50409::describe() const {
    const Impl& s = *impl_;
    std::string out;
    char line[160];
    out += "port  cable     link  quick  control  events  heartbeat  module\n";
    for (int p = 0; p < kPorts; ++p) {
        const auto& port = s.ports[p];
        char cable[16];
        if (port.cable)
            std::snprintf(cable, sizeof cable, "%s/%s", port.fast ? "100" : "10", port.fdx ? "full" : "half");
        else
            std::snprintf(cable, sizeof cable, "-");
        const char* ctl = s.forced(p) ? (s.regs[2 * p] & 0x08 ? "up" : "down") : "auto";
        std::snprintf(line, sizeof line, "%-4d  %-8s  %-4s  0x%02x   %-7s  0x%x     %-9s  %s\n", p,
                      cable, s.computeLink(p) ? "up" : "down", s.quickStatus(p), ctl,
                      (s.regs[kPortEventMask + p / 2] >> (4 * (p % 2))) & 0xF,
                      s.supervised(p) ? "on" : "off", port.module ? "yes" : "no");
        out += line;
    }
    std::snprintf(line, sizeof line,
                  "interrupt register 0x%02x, mask 0x%02x, line %s\n"
                  "control buffer 1: %zu frame(s), control buffer 2: %zu frame(s), lost %zu\n",
                  s.interruptRegister(), s.regs[kIntMask], s.lineLow ? "low (asserted)" : "high",
                  s.ctrl[0].size(), s.ctrl[1].size(), s.lost);
    out += line;
    const char* mii = s.miiFault == MiiFault::None         ? "ok"
                      : s.miiFault == MiiFault::NeverFree ? "never free"
                                                          : "reads never complete";
    char probe[40];
    if (s.probeFrom == 0)
        std::snprintf(probe, sizeof probe, "never answers");
    else
        std::snprintf(probe, sizeof probe, "answers from read %d", s.probeFrom);
    std::snprintf(line, sizeof line, "probe (0xfff): %s; mii: %s; interrupt storm: %s\n", probe, mii,
                  s.storm ? "on" : "off");
    out += line;
    for (int t = 0; t < kTrunks; ++t) {
        // Like egressMask, treats an empty member mask as no trunk.
        if (!s.regs[kTrunkMembers + t]) continue;
        std::snprintf(line, sizeof line, "trunk %d: members 0x%02x, carried by 0x%02x\n", t,
                      s.regs[kTrunkMembers + t], s.regs[kTrunkCarrier + 2 * t]);
        out += line;
    }
    for (int m = 0; m < 2; ++m) {
        const std::uint8_t v = s.regs[kMirror[m]];
        if (!(v & 0x80)) continue;
        std::snprintf(line, sizeof line, "mirror %d: %s of port %d to port %d\n", m,
                      v & 0x08 ? "egress" : "ingress", v & 7, (v >> 4) & 7);
        out += line;
    }
    out += s.cpu->describe();
    return out;
}

}  // namespace sim
