// Fuzz target: the console. Every input is what an operator types on
// UART0, through the UART model at its line rate: lines, each ended by CR
// (a LF ends one too). A line whose first byte has bit 7 set starts with a
// command's name instead of that byte (the names are those "help" lists at
// start-up), so every command is one byte away and the rest of the line is
// its fuzzed arguments. A line that starts with 0xFF is no line but a
// fault, chosen by the next byte (low three bits) and the one after: a
// break of 1-8 character times on the wire, noise on the next 1-4
// characters, a far end with settings of its own (a rate from 9600 to
// 230400, some near the UART's, parity, 7 data bits, 2 stop bits: the
// byte's bits), the far end matching the UART again; an I2C device (the
// EEPROM, the bus switch, a branch's device) absent, refusing data, in
// endless write cycles or well again; the I2C bus stuck or free. The first byte of the input chooses how it
// is typed: bit 0 clear, a line at a time, each once the firmware is idle
// after the one before (as a person types); set, everything at once; bits
// 1-7, the seed of the board's timing jitter (a character's phase on the
// wire; 0: none).
//
// Oracles: the prompt comes back after every line (a line at a time, on a
// clean wire); the
// sanitizers watch every buffer (a reply written past the console's output
// buffer is an overflow of a global); and after the input the board still
// works: a known command answers, a ping is answered, no switch interrupt
// source stays masked.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "session.h"
#include "sim/uart.h"

namespace {

std::vector<std::string> commands;

// The first word of each line of "help": the commands the console offers.
std::vector<std::string> commandNames(const std::string& help) {
    std::vector<std::string> names;
    std::size_t at = 0;
    for (std::size_t end; (end = help.find("\r\n", at)) != std::string::npos; at = end + 2) {
        const std::string line = help.substr(at, end - at);
        const std::size_t blank = line.find(' ');
        if (blank != std::string::npos && blank > 0 && line.compare(0, 4, "help") != 0 && line != "-> ")
            names.push_back(line.substr(0, blank));
    }
    return names;
}

// What the wire does besides carrying the operator's characters; the
// number of characters noise will hit.
std::size_t wire(sim::Uart& u, std::uint8_t what, std::uint8_t arg) {
    static constexpr std::uint32_t kRates[8] = {115200, 9600, 57600, 111500, 118900, 230400, 38400, 112800};
    static constexpr char kParity[4] = {'N', 'E', 'O', 'N'};
    switch (what & 7) {
        case 0: u.sendBreak((arg % 8 + 1u) * u.charTime()); break;
        case 1: u.addNoise(arg % 4 + 1u); return arg % 4 + 1u;
        case 2: {
            sim::LineSettings far;
            far.baud = kRates[arg & 7];
            far.parity = kParity[arg >> 3 & 3];
            far.dataBits = (arg & 0x20) ? 7 : 8;
            far.stopHalfBits = (arg & 0x40) ? 4 : 2;
            u.setPeer(far);
            break;
        }
        case 3: u.setPeer({}); break;
        case 4: {
            sim::Board& b = fuzz::board();
            sim::I2cDevice* devices[] = {&b.eeprom(), &b.i2cSwitch(), &b.branchDevice(arg >> 2 & 3)};
            sim::I2cDevice& d = *devices[(arg >> 4) % 3];
            d.setAbsent((arg & 3) == 0);
            d.setNakData((arg & 3) == 1);
            b.eeprom().setEndlessWriteCycle((arg & 3) == 2 && &d == &b.eeprom());
            break;
        }
        case 5: fuzz::board().i2cBus().holdSdaLow(arg & 1); break;
        default: break;
    }
    return 0;
}

// The I2C parts well again, for the checks at the end.
void i2cWell(sim::Board& b) {
    b.i2cBus().holdSdaLow(false);
    b.eeprom().setEndlessWriteCycle(false);
    for (sim::I2cDevice* d : {static_cast<sim::I2cDevice*>(&b.eeprom()), static_cast<sim::I2cDevice*>(&b.i2cSwitch())}) {
        d->setAbsent(false);
        d->setNakData(false);
    }
    for (int n = 0; n < sim::I2cBusSwitch::kBranches; ++n) {
        b.branchDevice(n).setAbsent(false);
        b.branchDevice(n).setNakData(false);
    }
}

// Control characters as \xNN, for a person reading a verbose run.
std::string visible(const std::string& s) {
    std::string v;
    for (unsigned char c : s) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02x", c);
        v += (c >= 0x20 && c < 0x7F) ? std::string(1, static_cast<char>(c)) : hex;
    }
    return v;
}

bool promptIn(const std::string& out) { return out.find("\r\n-> ") != std::string::npos; }

fuzz::Bytes typed(const std::string& text, bool flood = false) {
    fuzz::Bytes b{static_cast<std::uint8_t>(flood)};
    b.insert(b.end(), text.begin(), text.end());
    return b;
}

fuzz::Seeds seeds() {
    using namespace std::string_literals;
    return {
        {"help-echo", typed("help\recho\recho 0\rbogus\recho 1\r")},
        {"zl", typed("zl read 306\rzl write 700 5\rzl status\rzl\rzlreset\r")},
        {"ports", typed("quick 3\rpup 4\rpdown 4\rquick\rpup 12\r")},
        {"mii", typed("mii p 8\rmii r 1\rmii w 0 1200\rmii a\rmii d\rmii x\rphypwr 9\r")},
        {"trunk-mirror", typed("trunk 2 3 2\rmirror 1 ingress 2\rmirror 1 egress 3\rmirror 1 d\rportmgr\r")},
        {"mirror-off", typed("mirror 1 ingress 2\rmirror 1 i d\rmirror 1 e d\rmirror 3 E 4\rmirror 3 e D\rmirror\r")},
        {"trunk-forms", typed("trunk 1 2 3\rtrunk 1 2 5\rtrunk 2 1 5\rtrunk 4 5 1\rtrunk 1 2 d\rtrunk 6 7 9\rportmgr\r")},
        {"mac", typed("setmac 1 2 3\rgetmac\rsetmac 1 2\r")},
        {"eeprom", typed("eeprobe\reeread 10\reewrite 10 5\rreadpage 1 16\rwritepage 1 8\rzeropage\r")},
        {"i2cbus", typed("i2cbus 1\ri2cbus d\ri2cbus 7\r")},
        {"events", typed("vicstat\rbpirq\revent\rpoll\rclearint\ruipstat\rframes\rrmon 2\r")},
        {"varadd", typed("varadd x -i 5\rvaradd y -s abc\rvaradd z -f 1.5\rvaradd\r")},
        {"editing", typed("abc\b\b\bzl\x7f\x7fhelp\r" + std::string(300, 'x') + "\r\x03\x1b[A\r")},
        {"flood", typed("getmac\rquick 1\rhelp\reeread 1\rgetmac\r", true)},
        // (Literals with a NUL in them: std::string's own, "..."s.)
        {"i2c-faults", typed("\xff\x04\x00" "eeprobe\reeread 10\r\xff\x04\x01" "eewrite 10 5\rwritepage 1 4\r"
                             "\xff\x04\x02" "eeprobe\reeread 10\r\xff\x04\x03\xff\x05\x01" "eeprobe\r"
                             "readpage 1 4\ri2cbus 1\r\xff\x05\x00\xff\x04\x10i2cbus 2\r\xff\x04\x23i2cbus 0\r"s)},
        {"wire", typed("\xff\x00\x03getmac\r\xff\x01\x02help\r\xff\x02\x01getmac\r\xff\x02\x23getmac\r"
                       "\xff\x02\x04getmac\r\xff\x03\x00getmac\r"s)},
    };
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::writeSeedsIfAsked(seeds());
    fuzz::BootPlan plan;
    // As for an operator at velmor-sim: a write of PHY bits the model does
    // not have (mii w 0 4000, loopback) is the operator's to make.
    plan.options.strict = false;
    // Cables on ports 0-3, so that port commands find links.
    plan.prepare = [](sim::Board& b) {
        for (int p = 0; p < 4; ++p) b.zl().plug(p);
        fuzz::settle(b);
        (void)b.uart0().takeOutput();
        b.uart0().type("help\r");
        fuzz::settle(b);
        commands = commandNames(b.uart0().takeOutput());
        if (commands.size() < 20) fuzz::fail("help lists fewer commands than the console has");
    };
    fuzz::boot("console", plan);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4096) return -1;
    fuzz::run(data, size, [&](sim::Board& b) {
        fuzz::Reader in(data, size);
        const std::uint8_t how = in.u8();
        const bool flood = how & 1;
        b.clock().seedJitter(how >> 1);
        std::string line, all;
        bool clean = true;   // the far end matches the UART
        bool broken = false;  // a break since the last line
        std::size_t noise = 0;  // characters still to be hit by noise
        auto type = [&](char end) {
            line += end;
            const bool hit = broken || noise > 0;  // the wire spoilt the line
            noise = noise > line.size() ? noise - line.size() : 0;
            if (flood) {
                all += line;
            } else {
                b.uart0().type(line);
                fuzz::settle(b);
                const std::string out = b.uart0().takeOutput();
                if (fuzz::verbose()) std::fprintf(stderr, "typed %s\nprinted %s\n", visible(line).c_str(), visible(out).c_str());
                if (!promptIn(out) && clean && !hit)
                    fuzz::fail("no prompt came back after the line \"" + line + "\"");
                broken = false;
            }
            line.clear();
        };
        while (!in.empty()) {
            const std::uint8_t c = in.u8();
            if (line.empty() && c == 0xFF) {
                if (flood) b.uart0().type(all);
                all.clear();
                const std::uint8_t what = in.u8(), arg = in.u8();
                if (fuzz::verbose()) std::fprintf(stderr, "fault %u %u\n", what & 7u, arg);
                noise += wire(b.uart0(), what, arg);
                clean = !b.uart0().peer().has_value();
                broken = broken || (what & 7) == 0;
            } else if (line.empty() && (c & 0x80)) {
                line = commands[(c & 0x7F) % commands.size()] + " ";
            } else if (c == '\r' || c == '\n') {
                type(static_cast<char>(c));
            } else {
                line += static_cast<char>(c);
            }
        }
        if (!line.empty()) type('\r');
        if (flood) {
            b.uart0().type(all);
            fuzz::settle(b);
        }
        // Characters for the noise still owed: the oracle's are clean.
        b.uart0().setPeer({});
        b.uart0().type(std::string(noise, ' '));
        i2cWell(b);
        // A line left unfinished (its CR lost to the wire) ends here.
        b.uart0().type("\r");
        fuzz::settle(b);
        if (!promptIn(b.uart0().takeOutput())) fuzz::fail("the console's prompt did not come back after a line end");
        fuzz::boardWorks(b);
    });
    return 0;
}
