// Fuzz target: what the board keeps, at start-up. Every input is the flash
// of the non-volatile store and the EEPROM's contents the board boots
// with, and what happens after: a base image (byte 0: erased; a store the
// firmware wrote, with an address and two trunks; one after many writes;
// one with items of unusual lengths), then steps:
//
//   0 patch   offset (16 bits, in the store's two sectors), length, bytes
//   1 patch   the same anywhere in the modelled flash (sectors 22-26)
//   2 eeprom  offset (16 bits), length, bytes
//   3 fill    byte: the whole EEPROM (else it is erased)
//   4 i2c     kind: the EEPROM does not answer, refuses data bytes, is in
//             write cycles that never end, or the I2C bus is stuck
//   5 command which, two numbers: a console command after start-up
//   6 cut     n: the power fails at the n-th flash program or erase step
//             of the next write
//   7 mac     three bytes: the address the next write stores
//
// Oracles: the firmware starts (settles, the board works); a store read
// never hands back a value of another length than the item's, or more than
// the buffer takes, and what the firmware takes from the store at start-up
// has the length it needs (else it starts as if nothing was stored); then
// the next write ("setmac") is stored, and after a restart the store holds
// it (after a power cut in it: the old value or the new one), and takes
// the write after that. A flash line is never programmed twice between
// erases (it would spoil its ECC on the chip).
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "services/nvstore.h"
#include "session.h"
#include "sim/flash.h"
#include "snapshot.h"

namespace {

using Image = std::array<std::uint8_t, sim::Flash::kSize>;
using Eeprom = std::array<std::uint8_t, sim::Eeprom24lc256::kSize>;
constexpr std::uint32_t kStoreOffset = 0x7B000 - sim::Flash::kBase;  // sectors 25 and 26
constexpr std::uint32_t kStoreSize = 2 * sim::Flash::kSectorSize;

// Plain static data: it outlives the restarts of an input.
std::array<Image, 4> bases;
Image image, atCut;
Eeprom eeprom;
std::string flashFile;  // made outside the arena, at start
bool cut = false;
char before[24];  // the address before the write

struct Item {
    const char* name;
    unsigned length;  // what the firmware takes from it
};
constexpr Item kItems[] = {{"macaddr", 6}, {"trunk0", 8}, {"trunk1", 8}, {"trkthr0", 1}, {"trkthr1", 1}};

void saveImage(Image& to) { std::memcpy(to.data(), fuzz::board().flash().bytes(), to.size()); }

enum class I2cFault { None, Absent, Nak, Endless, Stuck };

// The board before start-up with this flash and EEPROM, then started.
void bootWith(sim::Board& b, const Image& flash, I2cFault fault) {
    fuzz::restart();
    FILE* f = std::fopen(flashFile.c_str(), "wb");
    if (!f || std::fwrite(flash.data(), 1, flash.size(), f) != flash.size() || std::fclose(f) != 0)
        fuzz::fail("cannot write " + flashFile);
    b.flash().attachFile(flashFile);
    std::memcpy(b.eeprom().bytes(), eeprom.data(), eeprom.size());
    b.eeprom().setAbsent(fault == I2cFault::Absent);
    b.eeprom().setNakData(fault == I2cFault::Nak);
    b.eeprom().setEndlessWriteCycle(fault == I2cFault::Endless);
    b.i2cBus().holdSdaLow(fault == I2cFault::Stuck);
    b.boot(sim::firmwareReset);
    fuzz::settle(b);
}

std::string typed(sim::Board& b, const std::string& line) {
    (void)b.uart0().takeOutput();
    b.uart0().type(line + "\r");
    fuzz::settle(b);
    return b.uart0().takeOutput();
}

std::string macOf(const std::string& getmac) {
    const std::string key = "cpu MAC address is ";
    const std::size_t at = getmac.find(key);
    return at == std::string::npos ? "" : getmac.substr(at + key.size(), 17);
}

// The item's length as the store reports it (-1: none), after checking
// that a read gives no more than the buffer takes and touches nothing
// beyond the value.
int storedLength(const char* name) {
    std::uint8_t buf[80];
    std::memset(buf, 0xA5, sizeof buf);
    unsigned char len = kNvstoreMaxLen;
    if (nvstoreRead(name, buf, &len) != 0) {
        if (len != kNvstoreMaxLen) fuzz::fail(std::string("a failed read of ") + name + " changed the length");
        return -1;
    }
    if (len > kNvstoreMaxLen) fuzz::fail(std::string("a read of ") + name + " returned more than the buffer takes");
    for (std::size_t i = len; i < sizeof buf; ++i)
        if (buf[i] != 0xA5) fuzz::fail(std::string("a read of ") + name + " wrote past its value");
    if (len > 0) {
        std::uint8_t small[80];
        std::memset(small, 0x5A, sizeof small);
        unsigned char shortLen = static_cast<unsigned char>(len - 1);
        if (nvstoreRead(name, small, &shortLen) == 0 || shortLen != len - 1 || small[0] != 0x5A)
            fuzz::fail(std::string("a read of ") + name + " into a buffer one byte short did not fail cleanly");
    }
    return len;
}

// What start-up printed agrees with the lengths in the store: an item of
// another length than the firmware needs counts as not stored.
void startupTookRightLengths(const std::string& boot) {
    const int mac = storedLength("macaddr");
    if (mac != 6 && boot.find("! no CPU MAC address is stored") == std::string::npos)
        fuzz::fail("start-up took a stored CPU MAC address of " + std::to_string(mac) + " bytes");
    for (int t = 0; t < 2; ++t) {
        const int len = storedLength(kItems[1 + t].name);
        if (len != 8 && boot.find("trunk[" + std::to_string(t) + "] restored") != std::string::npos)
            fuzz::fail("start-up restored trunk " + std::to_string(t) + " from a record of " + std::to_string(len) +
                       " bytes");
    }
    for (const Item& i : kItems) (void)storedLength(i.name);
}

std::string command(fuzz::Reader& in) {
    const std::uint8_t which = in.u8();
    const unsigned a = in.u8(), c = in.u8();
    char line[48];
    switch (which % 8) {
        case 0: std::snprintf(line, sizeof line, "readpage %u %u", a * 2, c); break;
        case 1: std::snprintf(line, sizeof line, "eeread %x", a << 7 | c); break;
        case 2: std::snprintf(line, sizeof line, "writepage %u %u", a * 2, c % 70); break;
        case 3: std::snprintf(line, sizeof line, "eewrite %x %x", a << 7 | c, a); break;
        case 4: std::snprintf(line, sizeof line, "trunk %u %u %u", a % 9, c % 9, a ^ c); break;
        case 5: return "portmgr";
        case 6: return "eeprobe";
        default: return "zeropage";
    }
    return line;
}

void noLineProgrammedTwice(sim::Board& b) {
    if (b.flash().linesReprogrammed() != 0) fuzz::fail("a flash line was programmed twice without an erase");
}

fuzz::Seeds seeds() {
    return {
        {"erased", {0}},
        {"written", {1, 7, 4, 5, 6}},
        {"rotated", {2}},
        {"odd-lengths", {3}},
        // A torn header, a torn record, and power cuts in the next write.
        {"torn", {1, 0, 0x10, 0x00, 4, 0, 0, 0, 0, 0, 0x11, 0x10, 2, 0xFF, 0x00}},
        {"cut", {1, 6, 3}},
        {"cut-compact", {2, 6, 20}},
        {"eeprom", {0, 3, 0x5A, 2, 0, 64, 8, 1, 2, 3, 4, 5, 6, 7, 8, 5, 0, 1, 16, 5, 1, 0, 64, 5, 2, 3, 9}},
        {"eeprom-absent", {0, 4, 0, 5, 6, 0, 0}},
        {"eeprom-nak", {0, 4, 1, 5, 2, 1, 4, 5, 1, 0, 9}},
        {"eeprom-endless", {0, 4, 2, 5, 6, 0, 0, 5, 1, 1, 4}},
        {"i2c-stuck", {1, 4, 3, 5, 6, 0, 0, 5, 0, 2, 2}},
    };
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::writeSeedsIfAsked(seeds());
    flashFile = "/tmp/velmor-fuzz-store-" + std::to_string(getpid()) + ".flash";
    fuzz::BootPlan plan;
    plan.snapshotBeforeBoot = true;
    fuzz::boot("store", plan);
    sim::Board& b = fuzz::board();
    // The base images, from the firmware's own writes.
    bases[0].fill(0xFF);
    eeprom.fill(0xFF);
    {
        fuzz::ArenaScope inArena;
        bootWith(b, bases[0], I2cFault::None);
        (void)typed(b, "setmac 1 2 3");
        (void)typed(b, "trunk 2 3 4");
        (void)typed(b, "trunk 4 5 1");
        saveImage(bases[1]);
        bootWith(b, bases[0], I2cFault::None);
        for (int i = 0; i < 40; ++i) (void)typed(b, "setmac 9 9 " + std::to_string(i));
        saveImage(bases[2]);
        // Items of other lengths than the firmware's, through the store alone.
        fuzz::restart();
        const std::uint8_t value[64] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
        (void)nvstoreWrite("macaddr", value, 3);
        (void)nvstoreWrite("trunk1", value, 7);
        (void)nvstoreWrite("trkthr0", value, 2);
        (void)nvstoreWrite("big", value, 64);
        (void)nvstoreWrite("empty", nullptr, 0);
        saveImage(bases[3]);
    }
    std::remove(flashFile.c_str());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4096) return -1;
    fuzz::run(data, size, [&](sim::Board& b) {
        fuzz::Reader in(data, size);
        image = bases[in.u8() % bases.size()];
        eeprom.fill(0xFF);
        I2cFault i2c = I2cFault::None;
        long cutAt = -1;
        char mac[3] = {0x11, 0x22, 0x33};
        // Commands for after start-up, as typed lines; plain static text.
        static std::array<char, 8 * 48> commands;
        std::size_t nCommands = 0;
        while (!in.empty()) {
            switch (in.u8() % 8) {
                case 0: {
                    const std::uint32_t at = kStoreOffset + in.u16() % kStoreSize;
                    const fuzz::Bytes bytes = in.take(in.u8());
                    for (std::size_t i = 0; i < bytes.size() && at + i < image.size(); ++i) image[at + i] = bytes[i];
                    break;
                }
                case 1: {
                    const std::uint32_t at = in.u16() % sim::Flash::kSize;
                    const fuzz::Bytes bytes = in.take(in.u8());
                    for (std::size_t i = 0; i < bytes.size() && at + i < image.size(); ++i) image[at + i] = bytes[i];
                    break;
                }
                case 2: {
                    const std::uint32_t at = in.u16() % eeprom.size();
                    const fuzz::Bytes bytes = in.take(in.u8());
                    for (std::size_t i = 0; i < bytes.size(); ++i) eeprom[(at + i) % eeprom.size()] = bytes[i];
                    break;
                }
                case 3: eeprom.fill(in.u8()); break;
                case 4: i2c = static_cast<I2cFault>(1 + in.u8() % 4); break;
                case 5:
                    if (nCommands < 8) {
                        const std::string line = command(in);
                        std::snprintf(&commands[48 * nCommands++], 48, "%s", line.c_str());
                    }
                    break;
                case 6: cutAt = in.u8(); break;
                default:
                    for (char& m : mac) m = static_cast<char>(in.u8());
                    break;
            }
        }

        // Each start-up is a restart of the board: nothing made in the
        // arena lives from one block into the next.
        char line[32], wanted[24];
        const unsigned m0 = static_cast<std::uint8_t>(mac[0]), m1 = static_cast<std::uint8_t>(mac[1]),
                       m2 = static_cast<std::uint8_t>(mac[2]);
        std::snprintf(line, sizeof line, "setmac %x %x %x", m0, m1, m2);
        std::snprintf(wanted, sizeof wanted, "02:a7:3e:%02x:%02x:%02x", m0, m1, m2);
        {
            // Start-up from what the input gave.
            bootWith(b, image, i2c);
            startupTookRightLengths(b.uart0().takeOutput());
            fuzz::boardWorks(b);
            for (std::size_t i = 0; i < nCommands; ++i)
                if (typed(b, &commands[48 * i]).find("\r\n-> ") == std::string::npos)
                    fuzz::fail(std::string("no prompt after \"") + &commands[48 * i] + "\"");
            std::snprintf(before, sizeof before, "%s", macOf(typed(b, "getmac")).c_str());

            // The next write, perhaps cut short by a power failure.
            cut = false;
            if (cutAt >= 0)
                b.flash().armPowerCut(cutAt, [] {
                    saveImage(atCut);
                    cut = true;
                });
            const std::string reply = typed(b, line);
            noLineProgrammedTwice(b);
            if (!cut && reply.find("not stored") != std::string::npos)
                fuzz::fail("the store did not take the write: \"" + reply + "\"");
            if (!cut) saveImage(atCut);
        }
        {
            // After a restart it holds the new value (or, cut, one of the two).
            bootWith(b, atCut, i2c);
            (void)b.uart0().takeOutput();
            const std::string after = macOf(typed(b, "getmac"));
            if (after != wanted && !(cut && after == before))
                fuzz::fail("after the write of " + std::string(wanted) + (cut ? " (cut short)" : "") +
                           " and a restart the store gives " + after + " (before: " + before + ")");
            if (typed(b, "setmac 1 2 4").find("not stored") != std::string::npos)
                fuzz::fail("the store takes no write after a restart");
            noLineProgrammedTwice(b);
            fuzz::boardWorks(b);
        }
    });
    return 0;
}
