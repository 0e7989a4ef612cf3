// Numbers typed at the console read the same on both builds: every command
// that takes one, given huge, negative and malformed numbers, replies as the
// chip's 32-bit strtol makes it (saturated at 0x7FFFFFFF and -0x80000000,
// then cut to the command's field), on the host build as on the image.
#include <gtest/gtest.h>

#include <array>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"

namespace {

// Huge (decimal and hexadecimal), negative, hugely negative, malformed.
const std::array<const char*, 7> kInputs = {"4294967298", "123456789", "-1", "-4294967298",
                                            "0x",         "zz",        "12z"};

// One command form with the reply expected for each input, held by position: replies[i] answers
// kInputs[i], so reordering the inputs means reordering every row. An array given too few strings
// still compiles and fills up with empty ones, which read as "no reply expected".
struct Row {
    const char* form;  // N stands for the input
    // The same input differs by the base a command reads. As hexadecimal, 123456789 exceeds 32
    // bits and saturates to 7fffffff, so a 16-bit field shows ffff; as decimal it fits and "mii p"
    // shows 75bcd15. Likewise 12z stops at the z and gives 0x12 or decimal 12 (0c). -4294967298
    // saturates to 80000000, whose low bits are 0, hence the 0000 replies.
    std::array<std::string, 7> replies;
};

// This refusal is what tells saturation from wrapping: 4294967298 is 2^32 + 2, so a parser that
// wrapped would deliver 2, a valid port and a valid threshold, and the trunk would be accepted.
const std::string kNotPorts = "trunk: ports must be 0 to 7 and differ, threshold 1 to 255\r\n";
// "0x" and "zz" both read as 0, which is a valid port here, so they set the trunk up; as a
// threshold the same 0 is refused.
const std::string kTrunk0 = "trunk: trunk[0] active port[0] standby port[1] threshold 3 traffic on active\r\n";
// In the "mirror N ingress 1" row, "0x" is the first input accepted and fills mirror[0] alone;
// "zz" then repeats the command and fills mirror[1]. That is why two inputs that both read as 0
// have different replies.
const std::string kMirror0 = "mirror[0]: port[0] ingress is reflected to port[1]\r\n";
const std::string kMirrorsBoth = kMirror0 + "mirror[1]: port[0] ingress is reflected to port[1]\r\n";
// Sixteen bytes and their text column, without the offset, which each dump puts in front. The
// strings here must stay above the dumps and kRows that are built from them, since globals of one
// source file are initialised in the order they are defined.
const std::string kZeroLine = "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00  ................\r\n";
const std::string kFfLine = "ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff  ................\r\n";
// The page buffer after reading 4 bytes (the rest as the buffer held it),
// and page 0 read whole after the eewrite rows.
const std::string kDumpFf4 = "0000  ff ff ff ff 00 00 00 00 00 00 00 00 00 00 00 00  ................\r\n"
                             "0010  " + kZeroLine + "0020  " + kZeroLine + "0030  " + kZeroLine;
// Page 0 once "eewrite N 5a" has put 5a at offset 0, which three of the inputs reach. Only the
// first four bytes come from the EEPROM; 5a is Z in the text column.
const std::string kDump5a4 = "0000  5a ff ff ff 00 00 00 00 00 00 00 00 00 00 00 00  Z...............\r\n"
                             "0010  " + kZeroLine + "0020  " + kZeroLine + "0030  " + kZeroLine;
// Three bytes differ from ff, each left by an eewrite row: 5a at 0000 and at 0012 from "eewrite N
// 5a", and 12 at 0010, the last value "eewrite 10 N" writes. Changing those rows or their order
// changes this dump.
const std::string kDumpPage0 = "0000  5a ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff  Z...............\r\n"
                               "0010  12 ff 5a ff ff ff ff ff ff ff ff ff ff ff ff ff  ..Z.............\r\n"
                               "0020  " + kFfLine + "0030  " + kFfLine;

// The page is shown in decimal after being cut to 16 bits: 123456789 is 0x75bcd15, whose low half
// cd15 is 52501, and 0x7fffffff leaves 65535. The # matches what the test substitutes for the poll
// count.
std::string writepage(const char* page) {
    return std::string("AckPoll cnt #\r\nwritepage: [4] bytes written to page[") + page + "]\n";
}

// In order: the replies depend on what earlier rows did (the default PHY,
// the trunk, the mirrors, the EEPROM's bytes).
const std::vector<Row> kRows = {
    {"zl r N", {"zl reg[ffff] = 00\n", "zl reg[ffff] = 00\n", "zl reg[ffff] = 00\n", "zl reg[0000] = 00\n",
                "zl reg[0000] = 00\n", "zl reg[0000] = 00\n", "zl reg[0012] = 00\n"}},
    {"zl w N 5a", {"zl reg[ffff] <-- 5a\n", "zl reg[ffff] <-- 5a\n", "zl reg[ffff] <-- 5a\n",
                   "zl reg[0000] <-- 5a\n", "zl reg[0000] <-- 5a\n", "zl reg[0000] <-- 5a\n",
                   "zl reg[0012] <-- 5a\n"}},
    {"zl w 1ff N", {"zl reg[01ff] <-- ff\n", "zl reg[01ff] <-- ff\n", "zl reg[01ff] <-- ff\n",
                    "zl reg[01ff] <-- 00\n", "zl reg[01ff] <-- 00\n", "zl reg[01ff] <-- 00\n",
                    "zl reg[01ff] <-- 12\n"}},
    {"pup N", {"pup: forcing port [0f] up at 100MBps/FDX\r\n", "pup: forcing port [0f] up at 100MBps/FDX\r\n",
               "pup: forcing port [0f] up at 100MBps/FDX\r\n", "pup: forcing port [00] up at 100MBps/FDX\r\n",
               "pup: forcing port [00] up at 100MBps/FDX\r\n", "pup: forcing port [00] up at 100MBps/FDX\r\n",
               "pup: forcing port [02] up at 100MBps/FDX\r\n"}},
    {"pdown N", {"pdown: forcing port [0f] down\r\n", "pdown: forcing port [0f] down\r\n",
                 "pdown: forcing port [0f] down\r\n", "pdown: forcing port [00] down\r\n",
                 "pdown: forcing port [00] down\r\n", "pdown: forcing port [00] down\r\n",
                 "pdown: forcing port [02] down\r\n"}},
    {"setmac N 1 2", {"setmac: setting cpu MAC address to 02:a7:3e:ff:01:02\r\n",
                      "setmac: setting cpu MAC address to 02:a7:3e:ff:01:02\r\n",
                      "setmac: setting cpu MAC address to 02:a7:3e:ff:01:02\r\n",
                      "setmac: setting cpu MAC address to 02:a7:3e:00:01:02\r\n",
                      "setmac: setting cpu MAC address to 02:a7:3e:00:01:02\r\n",
                      "setmac: setting cpu MAC address to 02:a7:3e:00:01:02\r\n",
                      "setmac: setting cpu MAC address to 02:a7:3e:12:01:02\r\n"}},
    {"mii p N", {"mii default phy set to [7fffffff]\r\n", "mii default phy set to [75bcd15]\r\n",
                 "mii default phy set to [ffffffff]\r\n", "mii default phy set to [80000000]\r\n",
                 "mii default phy set to [00]\r\n", "mii default phy set to [00]\r\n",
                 "mii default phy set to [0c]\r\n"}},
    {"mii r N", {"mii read phy[0c] reg[ff] = 0000  OK\r\n", "mii read phy[0c] reg[ff] = 0000  OK\r\n",
                 "mii read phy[0c] reg[ff] = 0000  OK\r\n", "mii read phy[0c] reg[00] = 3100  OK\r\n",
                 "mii read phy[0c] reg[00] = 3100  OK\r\n", "mii read phy[0c] reg[00] = 3100  OK\r\n",
                 "mii read phy[0c] reg[12] = 0000  OK\r\n"}},
    {"mii w 4 N", {"mii write phy[0c] reg[04] <-- ffff  OK\r\n", "mii write phy[0c] reg[04] <-- ffff  OK\r\n",
                   "mii write phy[0c] reg[04] <-- ffff  OK\r\n", "mii write phy[0c] reg[04] <-- 0000  OK\r\n",
                   "mii write phy[0c] reg[04] <-- 0000  OK\r\n", "mii write phy[0c] reg[04] <-- 0000  OK\r\n",
                   "mii write phy[0c] reg[04] <-- 0012  OK\r\n"}},
    {"mii x N", {"mii phy[ff] has been reset\r\n", "mii phy[ff] has been reset\r\n",
                 "mii phy[ff] has been reset\r\n", "mii phy[00] has been reset\r\n",
                 "mii phy[00] has been reset\r\n", "mii phy[00] has been reset\r\n",
                 "mii phy[12] has been reset\r\n"}},
    {"phypwr N", {"phypwr: invalid PHY[2147483647] number\r\n", "phypwr: invalid PHY[123456789] number\r\n",
                  "phypwr: invalid PHY[-1] number\r\n", "phypwr: invalid PHY[-2147483648] number\r\n",
                  "phypwr: invalid PHY[0] number\r\n", "phypwr: invalid PHY[0] number\r\n",
                  "phypwr: PHY[12] has been powered down\r\n"}},
    {"trunk N 1 3", {kNotPorts, kNotPorts, kNotPorts, kNotPorts, kTrunk0, kTrunk0, kNotPorts}},
    {"trunk 0 1 N", {kNotPorts, kNotPorts, kNotPorts, kNotPorts, kNotPorts, kNotPorts,
                     "trunk: trunk[0] active port[0] standby port[1] threshold 12 traffic on active\r\n"}},
    {"mirror N ingress 1", {"", "", "", "", kMirror0 + "mirror[1] is not enabled\r\n", kMirrorsBoth, ""}},
    {"mirror 0 egress N", {"", "", "", "", kMirrorsBoth, kMirrorsBoth, ""}},
    {"rmon N", {"", "", "", "", "rmon: port[00] overflows[0] bits[00000000] stats[0]\r\n",
                "rmon: port[00] overflows[0] bits[00000000] stats[0]\r\n", ""}},
    {"eeread N", {"eeread: read [ff] from offset[ffff]\n", "eeread: read [ff] from offset[ffff]\n",
                  "eeread: read [ff] from offset[ffff]\n", "eeread: read [ff] from offset[0000]\n",
                  "eeread: read [ff] from offset[0000]\n", "eeread: read [ff] from offset[0000]\n",
                  "eeread: read [ff] from offset[0012]\n"}},
    {"eewrite 10 N", {"eewrite: writing [ff] to offset[0010]\n", "eewrite: writing [ff] to offset[0010]\n",
                      "eewrite: writing [ff] to offset[0010]\n", "eewrite: writing [00] to offset[0010]\n",
                      "eewrite: writing [00] to offset[0010]\n", "eewrite: writing [00] to offset[0010]\n",
                      "eewrite: writing [12] to offset[0010]\n"}},
    {"eewrite N 5a", {"eewrite: writing [5a] to offset[ffff]\n", "eewrite: writing [5a] to offset[ffff]\n",
                      "eewrite: writing [5a] to offset[ffff]\n", "eewrite: writing [5a] to offset[0000]\n",
                      "eewrite: writing [5a] to offset[0000]\n", "eewrite: writing [5a] to offset[0000]\n",
                      "eewrite: writing [5a] to offset[0012]\n"}},
    {"readpage N 4", {kDumpFf4, kDumpFf4, kDumpFf4, kDump5a4, kDump5a4, kDump5a4, kDumpFf4}},
    {"readpage 0 N", {kDumpPage0, kDumpPage0, kDumpPage0, kDumpPage0, kDumpPage0, kDumpPage0, kDumpPage0}},
    {"writepage N 4", {writepage("65535"), writepage("52501"), writepage("65535"), writepage("0"),
                       writepage("0"), writepage("0"), writepage("12")}},
    {"i2cbus N", {"", "", "", "", "i2cbus: bus set to [0]\n", "i2cbus: bus set to [0]\n", ""}},
};

// One transcript for both targets: each line typed and its reply.
std::string transcript(const std::vector<Row>& rows, const std::function<std::string(const std::string&)>& run) {
    std::string out;
    // Rows outside, inputs inside: the board's state carries over from line to line, and the
    // expected side counts through the table in this same order, so run must be called exactly
    // once per line.
    for (const Row& row : rows) {
        for (std::size_t i = 0; i < kInputs.size(); ++i) {
            // A fresh copy for each input, so that the placeholder is there to be replaced again.
            std::string line = row.form;
            // Only the first capital N is replaced: "eewrite 10 N" with -1 becomes "eewrite 10
            // -1". A form without one makes find return npos, and replace then throws
            // std::out_of_range.
            line.replace(line.find('N'), 1, kInputs[i]);
            // The typed line goes into both transcripts, so a mismatch shows which command caused
            // it, and a command with an empty reply still leaves a trace.
            out += "-> " + line + "\n" + run(line);
        }
    }
    return out;
}

// All rows run on one board in one process, because later replies rest on earlier commands. The
// real and the expected transcripts are built by the same function and compared once at the end,
// so a wrong reply does not stop the rows after it.
TEST(ConsoleNumbers, HugeNegativeAndMalformedNumbersReadAsThe32BitParserReadsThem) {
    FRESH_PROCESS({
        test::BootedBoard b;
        // Port news off: forcing ports up and down would print interrupt
        // frames in between the replies.
        for (const char* reg : {"310", "311", "312", "313", "314"})
            ASSERT_EQ(b.command(std::string("zl w ") + reg + " 0"), std::string("zl reg[0") + reg + "] <-- 00\n");
        const std::string got = transcript(kRows, [&](const std::string& line) {
            // How often the EEPROM was polled for its write cycle depends on
            // the build's speed, not on a number typed.
            return std::regex_replace(b.command(line), std::regex("AckPoll cnt \\d+"), "AckPoll cnt #");
        });
        const std::string want = transcript(kRows, [&, row = std::size_t{0}, col = std::size_t{0}](
                                                       const std::string&) mutable {
            // The line passed in is ignored; the position alone picks the reply. It must be taken
            // before the counters move on, and the reference stays good because kRows never
            // changes.
            const std::string& reply = kRows[row].replies[col];
            // After the seventh reply col returns to 0 and row advances. After the last one row
            // equals kRows.size(), which is never used as an index because transcript makes no
            // further call.
            if (++col == kInputs.size()) col = 0, ++row;
            return reply;
        });
        EXPECT_EQ(got, want);
    });
}

}  // namespace
