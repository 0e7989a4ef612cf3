/*
 * Runs text commands against a simulated board and serves them to clients over a TCP or Unix
 * socket. Once listen has succeeded, poll accepts clients and passes their bytes one by one to a
 * line editor, which hands a finished line to monitorCommand. That splits it into words, and run
 * looks the first word up in a table and calls its handler. Handlers check their words, then
 * change or query the board, and give their answer as returned text with bare newlines. The answer
 * goes back the same way, gaining carriage returns and a prompt.
 */
#include "monitor.h"

#include <algorithm>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "board.h"
#include "cpuport.h"
#include "tcplisten.h"

namespace sim {

namespace {

// Cage n is also port n of the switch chip, see sfpCommand. The usage and help texts spell the
// range out as 0-3, so they must change together with this number.
constexpr int kSfpCages = 4;

// Accepts a string only if the whole of it is a number: strtol stops at the first character it
// cannot use, so "12x" leaves end at the x and fails. out is written even on failure, so use it
// only after a true result.
bool parseInt(const std::string& s, int base, long& out) {
    // For an empty string strtol yields 0 with end at the terminator, which the last test would
    // take for a valid number.
    if (s.empty()) return false;
    char* end = nullptr;
    // strtol sets errno on overflow but never clears it, so an old error would make a good number
    // fail.
    errno = 0;
    out = std::strtol(s.c_str(), &end, base);
    return errno == 0 && *end == '\0';
}

// port keeps its old value on failure. The range is tested on the long, before the narrowing cast,
// so a huge number cannot wrap into a valid port.
bool parsePort(const std::string& s, int& port) {
    long v;
    if (!parseInt(s, 10, v) || v < 0 || v >= Zl50409::kPorts) return false;
    port = static_cast<int>(v);
    return true;
}

// Hex bytes, one a word ("70 00 03") or run together ("700003"), 0x
// prefixes allowed.
bool parseFrame(const std::vector<std::string>& words, std::size_t from, std::vector<std::uint8_t>& f,
                std::string& error) {
    f.clear();
    for (std::size_t w = from; w < words.size(); ++w) {
        // A copy is edited so that the error messages can quote the word as typed, prefix
        // included.
        std::string word = words[w];
        if (word.rfind("0x", 0) == 0 || word.rfind("0X", 0) == 0) word.erase(0, 2);
        // One digit alone is a byte of its own: "7" gives 0x07. A longer odd word such as "700" is
        // refused, as it could be split as 7 00 or 70 0.
        if (word.size() > 2 && word.size() % 2) {
            error = "odd number of hex digits in '" + words[w] + "'";
            return false;
        }
        // Takes two digits at a time: "700003" gives 0x70, 0x00, 0x03. For a single digit substr
        // simply returns the one character.
        for (std::size_t i = 0; i < word.size(); i += 2) {
            long v;
            if (!parseInt(word.substr(i, 2), 16, v)) {
                error = "'" + words[w] + "' is not hex";
                return false;
            }
            f.push_back(static_cast<std::uint8_t>(v));
        }
    }
    return true;
}

// A 40-byte control-buffer frame, zero-filled after the bytes given.
bool parseBytes(const std::vector<std::string>& words, std::size_t from, Zl50409::Frame40& f,
                std::string& error) {
    // Parsing goes into a vector first, so f stays untouched on any error and the length is known
    // before the copy into the fixed 40 bytes.
    std::vector<std::uint8_t> bytes;
    if (!parseFrame(words, from, bytes, error)) return false;
    if (bytes.size() > f.size()) {
        error = "a frame has 40 bytes";
        return false;
    }
    if (bytes.empty()) {
        error = "no bytes given";
        return false;
    }
    // "70 00 03" leaves three bytes followed by 37 zeros, whatever f held before.
    f.fill(0);
    std::copy(bytes.begin(), bytes.end(), f.begin());
    return true;
}

// m must point to at least six bytes. The text is 17 characters, which fits buf with its
// terminator.
std::string macText(const std::uint8_t* m) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return buf;
}

// Completes phrases such as "left by ...": an empty list reads "nowhere", {2} reads "port 2" and
// {2, 5} reads "ports 2 5".
std::string portList(const std::vector<int>& ports) {
    if (ports.empty()) return "nowhere";
    std::string s = "port";
    if (ports.size() > 1) s += "s";
    for (int p : ports) s += " " + std::to_string(p);
    return s;
}

// Plug and unplug answer with this after making their change, so the reply shows the chip's
// resulting state and not the request.
std::string linkLine(Zl50409& zl, int port) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "port %d: link %s, quick status 0x%02x\n", port,
                  zl.linkUp(port) ? "up" : "down", zl.quickStatus(port));
    return buf;
}

std::string queuedLine(Zl50409& zl) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "queued; control buffer 1 holds %zu, control buffer 2 holds %zu\n",
                  zl.interruptFramesQueued(), zl.statisticsFramesQueued());
    return buf;
}

// The I2C faults the models offer, by device: "absent" (never acknowledges
// its address), "nak" (refuses every data byte), "endless" (the EEPROM's
// write cycles never end), "ok" (all of them off); the bus itself "stuck"
// (SDA held low), "arbitration" (another master wins the unit's next byte)
// or "ok".
std::string i2cFault(Board& board, const std::string& dev, const std::string& what, const char* usage) {
    // The bus is handled first because it is no I2cDevice and has faults of its own.
    if (dev == "bus") {
        I2cBus& bus = board.i2cBus();
        if (what == "arbitration") {
            // Sets the bus's countdown to 0: the next byte the unit sends takes it to -1 and is
            // lost, so the fault strikes once and needs no switching off.
            bus.loseArbitration();
            return "i2c bus: another master wins the next byte\n";
        }
        if (what != "stuck" && what != "ok") return usage;
        // "ok" undoes both bus faults, while "stuck" leaves a pending arbitration loss armed.
        // Releasing SDA does not itself finish a stop that was waiting for it; I2c::read resumes
        // that at the next register read.
        bus.holdSdaLow(what == "stuck");
        if (what == "ok") bus.keepArbitration();
        return what == "stuck" ? "i2c bus: SDA held low\n" : "i2c bus: ok\n";
    }
    // Stays null for an unknown name, which then gets the usage text.
    I2cDevice* device = nullptr;
    // A branch is named by "branch" and a single digit, checked before it becomes an index:
    // "branch2" gives branchDevice(2), "branch4" is refused.
    if (dev == "eeprom") device = &board.eeprom();
    else if (dev == "switch") device = &board.i2cSwitch();
    else if (dev.size() == 7 && dev.rfind("branch", 0) == 0 && dev[6] >= '0' &&
             dev[6] < '0' + I2cBusSwitch::kBranches)
        device = &board.branchDevice(dev[6] - '0');
    // Endless write cycles are a setting of the EEPROM model and not of I2cDevice, so other
    // devices cannot take it.
    if (!device || (what == "endless" && dev != "eeprom")) return usage;
    // The faults are separate flags and add up: "absent" followed by "nak" leaves both set until
    // "ok" clears them.
    if (what == "absent") device->setAbsent(true);
    else if (what == "nak") device->setNakData(true);
    else if (what == "endless") board.eeprom().setEndlessWriteCycle(true);
    else if (what == "ok") {
        device->setAbsent(false);
        device->setNakData(false);
        if (device == &board.eeprom()) board.eeprom().setEndlessWriteCycle(false);
    } else return usage;
    if (what == "absent") return "i2c " + dev + ": never acknowledges its address\n";
    if (what == "nak") return "i2c " + dev + ": refuses every data byte\n";
    if (what == "endless") return "i2c eeprom: write cycles never end\n";
    return "i2c " + dev + ": ok\n";
}

// A power cut at the flash's step N (a 16-byte line programmed or a
// 256-byte slice erased, counted from now): the step is left half done,
// the flash file written, and the program ends as the board loses power.
std::string flashCut(Board& board, const std::string& at, const char* usage) {
    if (at == "off") {
        board.flash().disarmPowerCut();
        return "flash: no power cut armed\n";
    }
    long step;
    // Step 0 is valid and means the very next program or erase step.
    if (!parseInt(at, 10, step) || step < 0) return usage;
    // The callback runs long after this function has returned, so step is captured by value. It
    // replaces the flash's default action in order to leave a message before the process ends.
    board.flash().armPowerCut(step, [step] {
        // The hook may be unset, and calling an empty one would fail.
        if (beforeFaultExit) beforeFaultExit();
        // _exit below does not flush stdio buffers, so pending output must be written out here.
        std::fflush(stdout);
        std::fprintf(stderr, "velmor-sim: power cut at flash step %ld\n", step);
        std::fflush(stderr);
        // Ends the process without exit handlers or static destructors, much as a power loss gives
        // no chance to tidy up. As it never returns, the interrupted flash command does not
        // resume.
        _exit(Flash::kPowerCutExit);
    });
    return "flash: power cut at step " + std::to_string(step) + " from now\n";
}

// The backplane line: its state, and the pulses it saw (bus writes of a 0
// in data bit 0 among them: the line is also data line 0 of the bus).
std::string backplaneLine(Board& board) {
    const BoardDevices& dev = board.devices();
    // Gives microseconds with a fraction. The callers' further division by 1e6 gives seconds:
    // 2500000 us prints as 2.500000 s.
    const auto usec = [](Time t) { return static_cast<double>(t) / static_cast<double>(kUs); };
    char line[200];
    // n is the length of this first part, where the second snprintf goes on writing over the
    // terminator. The text stays far below 200 characters, so the remaining size computed from n
    // cannot wrap.
    int n = std::snprintf(line, sizeof line, "backplane line (P0.8): %s, %llu pulses",
                          dev.backplaneAsserted() ? "asserted" : "idle",
                          static_cast<unsigned long long>(dev.backplanePulseCount()));
    // Without this test back() could be called on an empty container, which is undefined.
    if (dev.backplanePulseCount() != 0) {
        const auto& last = dev.backplanePulses().back();
        const auto widest = dev.widestBackplanePulse();
        std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n),
                      "; last %.1f us wide at %.6f s, widest %.1f us at %.6f s", usec(last.width),
                      usec(last.start) / 1e6, usec(widest.width), usec(widest.start) / 1e6);
    }
    return std::string(line) + "\n";
}

// The console's serial line, from the far end.
std::string lineCommand(Uart& uart, const std::vector<std::string>& w) {
    // Both commands default to 1, which stands when no number is given.
    long n = 1;
    // The command table sends just "break" and "line" here, so whatever is not "break" is "line".
    if (w[0] == "break") {
        if (w.size() > 2 || (w.size() == 2 && (!parseInt(w[1], 10, n) || n < 1 || n > 10000)))
            return "usage: break [MS] (1 to 10000)\n";
        // At least one character time, or the receiver sees no break.
        uart.sendBreak(std::max<Time>(static_cast<Time>(n) * kMs, uart.charTime()));
        return "break of " + std::to_string(n) + " ms queued on the console line\n";
    }
    // Also guarantees that w[1] exists for the test that follows.
    if (w.size() == 1) return uart.describe();
    if (w[1] != "noise" || w.size() > 3 || (w.size() == 3 && (!parseInt(w[2], 10, n) || n < 1 || n > 1000)))
        return "usage: line | line noise [N] (1 to 1000)\n";
    uart.addNoise(static_cast<unsigned>(n));
    return "noise on the next " + std::to_string(n) + " character" + (n == 1 ? "" : "s") + "\n";
}

using Words = std::vector<std::string>;

// The words are unnamed because they are ignored: "info x" answers like "info".
std::string infoCommand(Board& board, const Words&) {
    std::string out = board.zl().describe();
    out += "sfp cages:";
    for (int c = 0; c < kSfpCages; ++c)
        out += std::string(" ") + std::to_string(c) + (board.devices().sfpInserted(c) ? ":in" : ":empty");
    out += "\n" + backplaneLine(board);
    if (!board.pacingNote().empty()) out += board.pacingNote() + "\n";
    return out;
}

// The options may come in any order, and the last of a kind wins: "plug 3 half 10" equals "plug 3
// 10 half". They are all checked before the cable is plugged, so a bad word changes nothing.
std::string plugCommand(Board& board, const Words& w) {
    const std::size_t n = w.size();
    int port = 0;
    if (n < 2 || n > 4 || !parsePort(w[1], port)) return "usage: plug N [10|100] [half|full]\n";
    bool fast = true, full = true;
    for (std::size_t i = 2; i < n; ++i) {
        if (w[i] == "10") fast = false;
        else if (w[i] == "100") fast = true;
        else if (w[i] == "half") full = false;
        else if (w[i] == "full") full = true;
        else return "usage: plug N [10|100] [half|full]\n";
    }
    board.zl().plug(port, fast, full);
    return linkLine(board.zl(), port);
}

std::string unplugCommand(Board& board, const Words& w) {
    int port = 0;
    if (w.size() != 2 || !parsePort(w[1], port)) return "usage: unplug N\n";
    board.zl().unplug(port);
    return linkLine(board.zl(), port);
}

std::string sfpCommand(Board& board, const Words& w) {
    long cage;
    if (w.size() != 3 || (w[1] != "insert" && w[1] != "remove") || !parseInt(w[2], 10, cage) || cage < 0 ||
        cage >= kSfpCages)
        return "usage: sfp insert|remove N (cage 0-3)\n";
    const bool in = w[1] == "insert";
    const int c = static_cast<int>(cage);
    // The module is recorded in two places, the board's devices (which "info" reads for the cages)
    // and the switch chip below. Changing one alone would make them disagree.
    if (in) board.devices().insertSfp(c);
    else board.devices().removeSfp(c);
    board.zl().setModule(c, in);
    return "sfp cage " + std::to_string(c) + (in ? ": module inserted\n" : ": empty\n");
}

// Fewer ports have a PHY than parsePort accepts, hence the second limit. The reply names the PHY
// by its own number, kFirstPhy plus the port.
std::string phyCommand(Board& board, const Words& w) {
    int port = 0;
    if (w.size() != 3 || (w[1] != "jabber" && w[1] != "remote-fault") || !parsePort(w[2], port) ||
        port >= Zl50409::kPhys)
        return "usage: phy jabber|remote-fault N (port 0-5)\n";
    board.zl().phyEvent(port, w[1] == "jabber" ? Zl50409::PhyEvent::Jabber : Zl50409::PhyEvent::RemoteFault);
    return "PHY " + std::to_string(Zl50409::kFirstPhy + port) + ": " + w[1] +
           " latched in its status register until read\n";
}

std::string intbitCommand(Board& board, const Words& w) {
    Zl50409& zl = board.zl();
    long bit;
    if (w.size() != 3 || !parseInt(w[1], 10, bit) || bit < 3 || bit > 6 ||
        (w[2] != "held" && w[2] != "once" && w[2] != "off"))
        return "usage: intbit N held|once|off (bit 3-6)\n";
    // The words were checked above, so what is neither "held" nor "once" here must be "off".
    zl.setOtherSource(static_cast<int>(bit), w[2] == "held"   ? Zl50409::OtherSource::Held
                                             : w[2] == "once" ? Zl50409::OtherSource::UntilRead
                                                              : Zl50409::OtherSource::Off);
    char line[96];
    std::snprintf(line, sizeof line, "interrupt register 0x%02x, line %s\n", zl.interruptRegister(),
                  zl.interruptLineLow() ? "low" : "high");
    return line;
}

std::string resetCommand(Board& board, const Words& w) {
    // An extra word is refused, so "reset 3", perhaps meant for one port, does not reset the whole
    // chip.
    if (w.size() != 1) return "usage: reset\n";
    board.zl().resetChip();
    return "switch chip reset\n";
}

// A known keyword in the first word builds a ready-made frame; anything else is read as the
// frame's raw bytes. Errors return before the queue is touched.
std::string ctrl1Command(Board& board, const Words& w) {
    static const char* kUsage = "usage: ctrl1 B0 B1 ... | link N | lhb-detect N | lhb-timeout N | overflow N BITS\n";
    const std::size_t n = w.size();
    int port = 0;
    if (n < 2) return kUsage;
    Zl50409::Frame40 f{};
    const std::string& kind = w[1];
    if (kind == "link" || kind == "lhb-detect" || kind == "lhb-timeout") {
        if (n != 3 || !parsePort(w[2], port)) return kUsage;
        // Both heartbeat kinds share one builder, told apart by the flag: true for detected, false
        // for timeout.
        f = kind == "link" ? Zl50409::linkChangeFrame(port) : Zl50409::heartbeatFrame(port, kind == "lhb-detect");
    } else if (kind == "overflow") {
        long bits;
        // w[3] is read only if it exists; with a wrong word count b stays empty and the check
        // below answers with the usage.
        std::string b = n == 4 ? w[3] : "";
        if (b.rfind("0x", 0) == 0) b.erase(0, 2);
        // The prefix is gone by now, so the limit of eight digits matches the 32 bits of the
        // counter word: "0x80000001" passes, "123456789" does not.
        if (n != 4 || !parsePort(w[2], port) || b.size() > 8 || !parseInt(b, 16, bits)) return kUsage;
        f = Zl50409::overflowFrame(port, static_cast<std::uint32_t>(bits));
    } else {
        std::string error;
        // Parsing starts at word 1 because the word tested as a keyword is itself the first byte.
        if (!parseBytes(w, 1, f, error)) return "ctrl1: " + error + "\n";
    }
    board.zl().queueInterruptFrame(f);
    return queuedLine(board.zl());
}

std::string statsCommand(Board& board, const Words& w) {
    Zl50409::Frame40 f{};
    std::string error;
    // "stats" without bytes needs no check of its own, as parseBytes reports the missing bytes.
    if (!parseBytes(w, 1, f, error)) return "stats: " + error + "\n";
    board.zl().queueStatisticsFrame(f);
    return queuedLine(board.zl());
}

// Each block tests the word count along with the words it reads, so no index runs past the end.
// What no block accepts falls through to the usage at the bottom.
std::string faultCommand(Board& board, const Words& w) {
    static const char* kUsage =
        "usage: fault probe never|late N|ok, fault mii busy|incomplete|ok, fault tx never|ok,\n"
        "       fault rxlen odd|ok, fault rxbig on|off, fault i2c DEV absent|nak|ok,\n"
        "       fault i2c eeprom endless, fault i2c bus stuck|arbitration|ok, fault flash cut N|off\n";
    Zl50409& zl = board.zl();
    const std::size_t n = w.size();
    CpuPort& cpu = zl.cpuPort();
    if (n == 3 && w[1] == "tx" && (w[2] == "never" || w[2] == "ok")) {
        cpu.setTxNeverReady(w[2] == "never");
        return w[2] == "never" ? "tx: the CPU port never accepts transmit data\n" : "tx: ok\n";
    }
    if (n == 3 && w[1] == "rxlen" && (w[2] == "odd" || w[2] == "ok")) {
        cpu.setRxLengthOdd(w[2] == "odd");
        return w[2] == "odd" ? "rxlen: frame lengths 3 short of the data, not a multiple of 8\n" : "rxlen: ok\n";
    }
    if (n == 3 && w[1] == "rxbig" && (w[2] == "on" || w[2] == "off")) {
        cpu.setRxBig(w[2] == "on");
        return w[2] == "on" ? "rxbig: frames for the CPU port padded to 1600 bytes\n" : "rxbig: off\n";
    }
    if (n >= 3 && w[1] == "probe") {
        long nth;
        // The chip takes the number of the first read that answers: 0 for never, 1 for at once. So
        // "late 1" is the same as "ok", and "late 3" lets two reads go unanswered.
        if (n == 3 && w[2] == "never") zl.setProbeAnswerFrom(0);
        else if (n == 3 && w[2] == "ok") zl.setProbeAnswerFrom(1);
        else if (n == 4 && w[2] == "late" && parseInt(w[3], 10, nth) && nth >= 1)
            zl.setProbeAnswerFrom(static_cast<int>(nth));
        else return kUsage;
        // The reply is made from the setting read back from the chip, not from the words.
        if (zl.probeAnswerFrom() == 0) return "probe: the chip never answers 0xda\n";
        return "probe: 0xda from read " + std::to_string(zl.probeAnswerFrom()) + " after a reset\n";
    }
    if (n == 3 && w[1] == "mii") {
        if (w[2] == "busy") zl.setMiiFault(Zl50409::MiiFault::NeverFree);
        else if (w[2] == "incomplete") zl.setMiiFault(Zl50409::MiiFault::NeverCompletes);
        else if (w[2] == "ok") zl.setMiiFault(Zl50409::MiiFault::None);
        else return kUsage;
        return "mii: " + w[2] + "\n";
    }
    // The usage text is passed along so that a bad device or fault name shows the syntax of the
    // whole "fault" command.
    if (n == 4 && w[1] == "i2c") return i2cFault(board, w[2], w[3], kUsage);
    if (n == 4 && w[1] == "flash" && w[2] == "cut") return flashCut(board, w[3], kUsage);
    return kUsage;
}

std::string stormCommand(Board& board, const Words& w) {
    if (w.size() != 2 || (w[1] != "on" && w[1] != "off")) return "usage: storm on|off\n";
    board.zl().setInterruptStorm(w[1] == "on");
    return "interrupt storm " + w[1] + "\n";
}

std::string frameCommand(Board& board, const Words& w) {
    static const char* kUsage = "usage: frame inject N B0 B1 ... (port 0-9 but 8, 14 to 9216 hex bytes)\n";
    int port = 0;
    std::vector<std::uint8_t> f;
    std::string error;
    if (w.size() < 3 || w[1] != "inject" || !parsePort(w[2], port) || port == Zl50409::kCpuPort) return kUsage;
    // "frame inject 2" with no bytes parses as an empty frame and is refused by the minimum size
    // below.
    if (!parseFrame(w, 3, f, error)) return "frame: " + error + "\n";
    if (f.size() < Zl50409::kMinWireFrame || f.size() > Zl50409::kMaxWireFrame) return kUsage;
    std::vector<int> leftBy;
    // Must be taken before the call, which moves f away; its size cannot be relied on afterwards.
    const std::size_t size = f.size();
    if (!board.zl().injectFrame(port, std::move(f), &leftBy))
        return "port " + std::to_string(port) + " has no link: frame dropped\n";
    return "port " + std::to_string(port) + ": " + std::to_string(size) + " bytes in, left by " + portList(leftBy) +
           "\n";
}

std::string portsCommand(Board& board, const Words& w) {
    if (w.size() != 1) return "usage: ports\n";
    Zl50409& zl = board.zl();
    // One copy of the list serves both the count in the heading and the lines below, so the two
    // agree.
    const auto macs = zl.learnedMacs();
    std::string out = "learned addresses (" + std::to_string(macs.size()) + "; forgotten " +
                      std::to_string(Zl50409::kMacAgeing / sim::kSec) + " s after their last frame):\n";
    for (const auto& m : macs) {
        char line[96];
        // The age is the virtual clock's time minus that of the last frame, so it grows with
        // simulated and not real time.
        std::snprintf(line, sizeof line, "  %s  port %d  last seen %.3f s ago\n", macText(m.mac.data()).c_str(),
                      m.port, static_cast<double>(board.clock().now() - m.lastSeen) / sim::kSec);
        out += line;
    }
    const auto mac = zl.cpuMac();
    const auto& c = zl.switchCounters();
    char line[200];
    // The casts make the arguments match %llu exactly, as a variadic call does not convert them.
    std::snprintf(line, sizeof line, "cpu mac %s; switched %llu, refused %llu (no link) %llu (size), to no port %llu\n",
                  macText(mac.data()).c_str(), static_cast<unsigned long long>(c.entered),
                  static_cast<unsigned long long>(c.noLink), static_cast<unsigned long long>(c.badSize),
                  static_cast<unsigned long long>(c.nowhere));
    return out + line + zl.cpuPort().describe();
}

std::string trafficCommand(Board& board, const Words& w) {
    int port = 0;
    if (w.size() != 2 || !parsePort(w[1], port)) return "usage: traffic N\n";
    Zl50409& zl = board.zl();
    // Asks the chip for its forwarding decision and sends no frame, so queues and counters are not
    // what this command is about. The null argument stands for the broadcast case.
    std::string out = "a broadcast entering port " + std::to_string(port) + " leaves by " +
                      portList(zl.egressPorts(port, nullptr)) + "\n";
    // The list above is given even if the entering port is down, when a real frame would be
    // dropped, so the reply says so.
    if (!zl.linkUp(port)) out += "(port " + std::to_string(port) + " itself has no link)\n";
    return out;
}

// Fits lineCommand to the table's signature. Two entries share it because lineCommand looks at
// w[0] to tell them apart.
std::string lineOrBreakCommand(Board& board, const Words& w) { return lineCommand(board.uart0(), w); }

// Declared ahead because the table points to it while its body walks the table.
std::string helpCommand(Board&, const Words&);

// The monitor's commands: the name, what "help" says of it (in this
// order), whether it needs the switch chip, and the command itself.
struct MonitorCommand {
    // Compared with the whole first word, case included; there are no abbreviations.
    const char* name;
    // Printed as it stands, so it must bring its own newlines. An empty text, as for "?", keeps
    // the entry out of the list.
    const char* help;
    // Must be true for a handler that calls board.zl(). "fault" is one even for its I2C and flash
    // forms, since it fetches the chip before looking at the words.
    bool needsSwitch;
    // Gets all the words, the command's name as w[0], and returns the reply.
    std::string (*run)(Board&, const Words&);
};
const MonitorCommand kCommands[] = {
    {"help", "help                             this list\n", false, helpCommand},
    {"?", "", false, helpCommand},
    {"info", "info                             ports, links, masks, queues, faults\n", true, infoCommand},
    {"plug", "plug N [10|100] [half|full]      connect a cable to port N (0-9; default 100 full)\n", true,
     plugCommand},
    {"unplug", "unplug N                         pull the cable of port N\n", true, unplugCommand},
    {"sfp", "sfp insert|remove N              SFP module in cage N (0-3; the cage of switch port N)\n", true,
     sfpCommand},
    {"phy", "phy jabber|remote-fault N        the PHY of port N (0-5) sees jabber / a remote fault\n", true,
     phyCommand},
    {"intbit",
     "intbit N held|once|off           interrupt register bit N (3-6), a source the firmware\n"
     "                                 leaves alone: held / until the read that reports it / off\n",
     true, intbitCommand},
    {"reset", "reset                            hardware reset of the switch chip\n", true, resetCommand},
    {"ctrl1",
     "ctrl1 B0 B1 ...                  queue an interrupt frame (up to 40 hex bytes, rest 00)\n"
     "ctrl1 link N                     ... a link status change of port N\n"
     "ctrl1 lhb-detect N               ... a heartbeat detected on port N\n"
     "ctrl1 lhb-timeout N              ... a heartbeat timeout on port N\n"
     "ctrl1 overflow N BITS            ... counter overflow bits (hex, 32 bits) of port N\n",
     true, ctrl1Command},
    {"stats", "stats B0 B1 ...                  queue a statistics frame (up to 40 hex bytes)\n", true,
     statsCommand},
    {"fault",
     "fault probe never|late N|ok      chip id 0xfff: never answers / from read N / at once\n"
     "fault mii busy|incomplete|ok     MII never free / reads never complete / normal\n"
     "fault tx never|ok                CPU port never accepts transmit data / normal\n"
     "fault rxlen odd|ok               CPU port frame lengths not a multiple of 8 / normal\n"
     "fault rxbig on|off               every frame for the CPU port padded to 1600 bytes\n"
     "fault i2c DEV absent|nak|ok      I2C device DEV (eeprom, switch, branch0-3: the device 0x90\n"
     "                                 behind that branch) never acknowledges its address /\n"
     "                                 refuses every data byte / normal (eeprom: write cycles too)\n"
     "fault i2c eeprom endless         the EEPROM's write cycles never end (it stops acknowledging)\n"
     "fault i2c bus stuck|ok           something holds SDA low: no start or stop completes / normal\n"
     "fault i2c bus arbitration        another master wins arbitration in the unit's next byte\n"
     "fault flash cut N|off            power cut at the N-th flash program or erase step from now\n"
     "                                 (0 = the next; the flash file is written, the program ends)\n",
     true, faultCommand},
    {"frame", "frame inject N B0 B1 ...         a frame arriving from the cable of port N (hex bytes)\n", true,
     frameCommand},
    {"ports", "ports                            learned MAC addresses, the CPU port's queue and counters\n", true,
     portsCommand},
    {"storm", "storm on|off                     an endless stream of interrupt frames\n", true, stormCommand},
    {"traffic", "traffic N                        the ports a broadcast entering port N leaves by\n", true,
     trafficCommand},
    {"line",
     "line                             the console line: settings, what arrived and was lost\n"
     "line noise [N]                   noise hits the next N characters (default 1) on the line\n",
     false, lineOrBreakCommand},
    {"break", "break [MS]                       hold the console line in break for MS ms (default 1)\n", false,
     lineOrBreakCommand},
};

// Lists the whole table, including commands that a board without the switch chip will refuse.
std::string helpCommand(Board&, const Words&) {
    std::string out;
    for (const MonitorCommand& c : kCommands) out += c.help;
    return out;
}

// w must hold at least one word; monitorCommand sees to that.
std::string run(Board& board, const Words& w) {
    // The search does not stop at a match, so of two entries with one name the later would win.
    const MonitorCommand* found = nullptr;
    for (const MonitorCommand& c : kCommands)
        if (w[0] == c.name) found = &c;
    // Without the chip, only the commands that do not need it are known.
    if ((found == nullptr || found->needsSwitch) && !board.hasSwitchChip()) return "this board has no switch chip\n";
    if (found == nullptr) return "unknown command '" + w[0] + "' (help lists the commands)\n";
    return found->run(board, w);
}

}  // namespace

// Splits at white space, so repeated spaces do not matter and quotes have no special meaning. A
// blank line gives an empty reply, and the client just sees a new prompt.
std::string monitorCommand(Board& board, const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    if (words.empty()) return "";
    return run(board, words);
}

// Apply once, to text with bare newlines: "a\nb" becomes "a\r\nb", but a second pass would double
// the carriage return.
std::string toCrLf(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

std::string MonitorLine::feed(Board& board, char c) {
    // CR LF (or LF CR) from a client ends one line, not two.
    if (c == '\r' || c == '\n') {
        // lastEnd_ is the character that just ended a line, or 0. In CR LF the CR runs the command
        // and the LF, being different, is swallowed here; CR CR is two line ends.
        if (lastEnd_ && lastEnd_ != c) {
            // Forgetting the pair makes the next end count again: CR LF LF is two lines, not one.
            lastEnd_ = 0;
            return "";
        }
        lastEnd_ = c;
        std::string reply = monitorCommand(board, line_);
        line_.clear();
        // With echo on, the cursor still stands behind the typed text, so a line break must come
        // before the reply.
        return (echo_ ? "\r\n" : "") + toCrLf(reply) + kMonitorPrompt;
    }
    lastEnd_ = 0;
    if (c == 0x7F || c == 0x08) {
        // Sends nothing for an empty line, or the echo would rub out the prompt.
        if (line_.empty()) return "";
        line_.pop_back();
        // Steps back, overwrites the character with a space and steps back again, as a backspace
        // alone only moves the cursor.
        return echo_ ? "\b \b" : "";
    }
    // The cast keeps bytes from 0x80 up, which are negative where char is signed and would pass
    // for control characters. The limit of 512 bounds the memory a client can use; further
    // characters are dropped without echo, and the line end still runs what was kept.
    if (static_cast<unsigned char>(c) < 0x20 || line_.size() >= 512) return "";
    line_ += c;
    return echo_ ? std::string(1, c) : "";
}

MonitorServer::~MonitorServer() {
    for (auto& c : clients_) ::close(c.fd);
    if (fd_ >= 0) ::close(fd_);
    // Closing a Unix socket leaves its file behind. The path is set only after a successful bind
    // and listen, so nothing is removed on behalf of a failed attempt.
    if (!unixPath_.empty()) ::unlink(unixPath_.c_str());
}

bool MonitorServer::listen(const std::string& where, std::string& error) {
    int fd = -1;
    if (where.rfind("unix:", 0) == 0) {
        std::string path = where.substr(5);
        sockaddr_un a{};
        // sun_path must also hold the terminator, so a path as long as the array is already too
        // long.
        if (path.empty() || path.size() >= sizeof a.sun_path) {
            error = "--monitor unix:PATH wants a path of 1 to 107 characters";
            return false;
        }
        a.sun_family = AF_UNIX;
        // The extra byte is the terminator; the length check above makes it fit.
        std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
        fd = socket(AF_UNIX, SOCK_STREAM, 0);
        ::unlink(path.c_str());  // a socket left by an earlier run
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
            // The message is built before close, which could overwrite errno.
            error = "cannot listen on " + where + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        unixPath_ = path;
        where_ = where;
    } else if (where.rfind("tcp:", 0) == 0) {
        std::string bound;
        fd = listenTcp(where, 4, error, &bound);
        if (fd < 0) {
            error = "--monitor: " + error;
            return false;
        }
        // Keeps the address that listenTcp reports as bound, not the one asked for.
        where_ = "tcp:" + bound;
    } else {
        error = "--monitor wants tcp:HOST:PORT or unix:PATH";
        return false;
    }
    // poll calls accept until no client is waiting; on a blocking socket that last call would stop
    // the caller.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    // Set last, as poll does nothing while fd_ is negative.
    fd_ = fd;
    return true;
}

void MonitorServer::send(int fd, const std::string& text) {
    std::size_t done = 0;
    // The replies are short; a client that does not read for a second loses
    // the rest of one.
    for (int tries = 0; done < text.size() && tries < 100;) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE would by default end the process.
        ssize_t k = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (k > 0) {
            done += static_cast<std::size_t>(k);
            continue;
        }
        // A real error drops the rest of the text but leaves the client in the list; poll removes
        // it when recv reports the closed connection.
        if (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
        // Waits up to 10 ms for room, and 100 such waits make the second. Only sends without
        // progress are counted, so a slow but steady reader gets the whole text. The caller is
        // held up meanwhile.
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 10);
        ++tries;
    }
}

void MonitorServer::poll(Board& board) {
    if (fd_ < 0) return;
    for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) break;
        // On Linux an accepted socket does not inherit the listener's non-blocking mode, and the
        // recv below relies on it.
        fcntl(c, F_SETFL, fcntl(c, F_GETFL) | O_NONBLOCK);
        clients_.push_back({c, MonitorLine(false)});
        send(c, std::string("velmor-sim monitor; help lists the commands\r\n") + kMonitorPrompt);
    }
    for (std::size_t i = 0; i < clients_.size();) {
        char buf[512];
        ssize_t k = ::recv(clients_[i].fd, buf, sizeof buf, 0);
        // 0 means the client closed its side; a line it had not ended is discarded unrun. The
        // listed errors just mean no data now, so the client is kept.
        if (k == 0 || (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            ::close(clients_[i].fd);
            // The next client moves into slot i, so the loop goes on without advancing; stepping
            // on would skip it.
            clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        if (k > 0) {
            std::string out;
            // One read may hold several lines or part of one: commands run as their line ends turn
            // up, and an unfinished rest waits in the client's MonitorLine. The replies are
            // collected into a single send.
            for (ssize_t j = 0; j < k; ++j) out += clients_[i].line.feed(board, buf[j]);
            if (!out.empty()) send(clients_[i].fd, out);
            continue;  // more may wait
        }
        ++i;
    }
}

}  // namespace sim
