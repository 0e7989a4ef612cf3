// The operator's switch commands ("zl", "quick", "pup", "pdown") and the
// byte helpers, on console text, results and what the chip saw.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "board/armvic.h"
#include "board/velmor_rev2.h"
#include "firmware_context.h"
#include "harness.h"
#include "services/cli.h"
#include "services/uart0.h"
#include "sim/board.h"
#include "switch/zl_util.h"
#include "test_switch_helpers.h"

namespace {

using sim::Zl50409;
using swtest::R;
using swtest::RegOp;
using swtest::W;

// One console line and everything it must produce. All outcomes are compared exactly, so an empty
// reply or an empty ops list is a demand too: "zl x" must print nothing and leave the chip's
// registers alone.
struct Typed {
    const char* line;
    int result;
    std::string reply;
    std::vector<RegOp> ops;  // register operations the chip saw
};

// Each line through the registry, with the utilities registered by `init`.
void runTable(const std::vector<Typed>& lines, int (*init)() = zarlinkUtilInit) {
    for (const auto& t : lines) {
        SCOPED_TRACE(t.line);
        // The board is built and the firmware brought up anew for each line, so a register written
        // by one row cannot show up in the next.
        FRESH_PROCESS({
            sim::Board board;
            Zl50409& zl = board.zl();
            int result = 99;
            test::runAsFirmware(board, [&] {
                velmorInit();
                armvicInit();
                uart0Init();
                // Has to come before the line is run: a name that is not registered gets "unknown
                // command" and -1.
                init();
                // Drops the register traffic of start-up, so that ops holds just what the typed
                // line caused.
                zl.clearCycles();
                // A zeroed buffer and a copy of at most 255 characters keep the line terminated.
                char line[256] = {};
                std::strncpy(line, t.line, sizeof line - 1);
                // The result starts as 99, which no row expects, so a line that never ran cannot
                // pass.
                result = cliDoCommand(line, sizeof line);
            });
            EXPECT_EQ(result, t.result);
            EXPECT_EQ(board.uart0().takeOutput(), t.reply);
            EXPECT_EQ(swtest::regOps(zl), t.ops);
        });
    }
}

// Case and a leading dash do not matter, and the rest of the word is ignored, so "rubbish" reads.
// Numbers are hex and lose their excess high digits: address 123456 becomes 3456, value 1ff
// becomes ff. A missing argument gives -1 without a message.
TEST(SwitchZlCommand, SubCommandsByTheirFirstLetter) {
    runTable({
        {"zl r fff", 0, "zl reg[0fff] = da\n", {R(0xFFF, 0xDA)}},
        {"zl -R fff", 0, "zl reg[0fff] = da\n", {R(0xFFF, 0xDA)}},
        {"zl Read 0xfff", 0, "zl reg[0fff] = da\n", {R(0xFFF, 0xDA)}},
        {"zl rubbish fff", 0, "zl reg[0fff] = da\n", {R(0xFFF, 0xDA)}},
        {"zl q fff", 0, "0xda\n", {R(0xFFF, 0xDA)}},
        {"zl w 1ff 1ff", 0, "zl reg[01ff] <-- ff\n", {W(0x1FF, 0xFF)}},
        {"zl -w 123456 7", 0, "zl reg[3456] <-- 07\n", {W(0x3456, 0x07)}},
        {"zl i", 0, "0x00\n", {}},
        {"zl s", 0, "zl status[10]\r\n", {}},
        {"zl x", -1, "", {}},
        {"zl -", -1, "", {}},
        {"zl", -1, "", {}},
        {"zl r", -1, "", {}},
        {"zl w 10", -1, "", {}},
    });
}

TEST(SwitchZlCommand, MinimalInitRegistersZlAlone) {
    runTable({{"zl q fff", 0, "0xda\n", {R(0xFFF, 0xDA)}},
              {"quick", -1, "quick: unknown command\r\n", {}},
              {"zlreset", -1, "zlreset: unknown command\r\n", {}}},
             zarlinkUtilMinInit);
}

// The port is hex and keeps its low four bits: 1F gives 0f, 112 gives 02. The register written is
// twice the port, so port 0f lands in 1E and port 02 in 04.
TEST(SwitchPortCommands, PupAndPdownForceThePortTheyName) {
    runTable({
        {"pup 1F", 0, "pup: forcing port [0f] up at 100MBps/FDX\r\n", {W(0x1E, 0xD8)}},
        {"pup 3 junk", 0, "pup: forcing port [03] up at 100MBps/FDX\r\n", {W(0x06, 0xD8)}},
        {"pdown 0x2", 0, "pdown: forcing port [02] down\r\n", {W(0x04, 0xD0)}},
        {"pdown 112", 0, "pdown: forcing port [02] down\r\n", {W(0x04, 0xD0)}},
        {"pup", -1, "", {}},
        {"pdown", -1, "", {}},
    });
}

// The legend's letters for a status byte, bit 0 first.
std::string letters(std::uint8_t status) {
    // Both strings are indexed by bit number. Bit 3 means link down when set, hence D there and U
    // in the other string; bits 5 and 6 print a dot either way. Status 0x17 gives "F D S U A . . m
    // ".
    const char* yes = "FDSDA..M";
    const char* no = "fdsUa..m";
    std::string out;
    for (int bit = 0; bit < 8; ++bit) {
        out += (status >> bit) & 1 ? yes[bit] : no[bit];
        out += ' ';
    }
    return out;
}

// Port 0's line is written out by hand, the others are built from the model's status. Each port
// costs one write of its number to F03 and one read of F04, in port order.
TEST(SwitchQuickCommand, HeaderThenTenLinesFromStatusReadFirst) {
    FRESH_PROCESS({
        test::BootedBoard b;
        Zl50409& zl = b->zl();
        zl.plug(0);
        zl.plug(1, false, false);
        zl.setModule(2, true);
        ASSERT_TRUE(b->runUntilIdle());
        b.output();
        ASSERT_EQ(zl.quickStatus(0), 0x17);

        zl.clearCycles();
        const std::string out = b.command("quick any words");
        std::string expected =
            "quick: Flow Ctrl[f]  FDX[d]  Fast[s]  Link Down/Up[U,D]  Autoneg[a]  Module[m]\r\n"
            "port[00]  F D S U A . . m \r\n";
        for (int port = 1; port < 10; ++port) {
            char label[16];
            std::snprintf(label, sizeof label, "%s[%02x]  ", port == 8 ? "_cpu" : port == 9 ? "mmac" : "port",
                          port);
            expected += label + letters(zl.quickStatus(port)) + "\r\n";
        }
        EXPECT_EQ(out, expected);
        std::vector<RegOp> ops;
        for (int port = 0; port < 10; ++port)
            ops.insert(ops.end(), {W(0xF03, port), R(0xF04, zl.quickStatus(port))});
        EXPECT_EQ(swtest::regOps(zl), ops);
        EXPECT_NE(out.find("port[02]  f d s D A . . M \r\n"), std::string::npos) << "module, no link";
        EXPECT_NE(out.find("port[01]  f d s U A . . m \r\n"), std::string::npos) << "10 Mbit/s half";
    });
}

// ---------------------------------------------------------------- helpers

TEST(SwitchByteHelpers, DottedQuadSwapMacByteSwap) {
    struct Case {
        const char* text;
        int result;
        std::array<unsigned char, 4> ip;
    };
    // Each part keeps its low byte, so 300 becomes 300 - 256 = 44. An empty part counts as 0 and a
    // fifth is ignored, but fewer than four are refused.
    const std::vector<Case> cases = {
        {"10.0.0.1", 0, {10, 0, 0, 1}},   {"10.0.1", -1, {0xEE, 0xEE, 0xEE, 0xEE}},
        {"1.2.3.4.5", 0, {1, 2, 3, 4}},   {"300.1.2.3", 0, {44, 1, 2, 3}},
        {"1..2.3", 0, {1, 0, 2, 3}},      {"", -1, {0xEE, 0xEE, 0xEE, 0xEE}},
    };
    FRESH_PROCESS({
        for (const auto& c : cases) {
            SCOPED_TRACE(c.text);
            // The parser overwrites the dots it passes with NULs, so it needs a writable copy of
            // the literal.
            char text[32];
            std::snprintf(text, sizeof text, "%s", c.text);
            std::array<unsigned char, 4> ip;
            // The filler shows that a refused text leaves the whole output untouched, even when
            // some parts were readable, as in "10.0.1".
            ip.fill(0xEE);
            EXPECT_EQ(parseDottedQuadV4(text, ip.data()), c.result);
            EXPECT_EQ(ip, c.ip);
        }
        char text[] = "10.0.1";
        unsigned char ip[4];
        EXPECT_EQ(parseDottedQuadV4(text, nullptr), -1);
        EXPECT_EQ(parseDottedQuadV4(nullptr, ip), -1);
        EXPECT_EQ(std::string(text), "10.0.1") << "untouched when refused for a null pointer";
        EXPECT_EQ(parseDottedQuadV4(text, ip), -1);
        EXPECT_EQ(std::memcmp(text, "10\0" "0\0" "1", 7), 0) << "the dots passed are NULs now";

        unsigned char mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
        swapMac(mac);
        const unsigned char swapped[6] = {0x55, 0x44, 0x33, 0x22, 0x11, 0x00};
        EXPECT_EQ(std::memcmp(mac, swapped, 6), 0);
        swapMac(nullptr);
        EXPECT_EQ(byteSwap16(0x1234), 0x3412);
        EXPECT_EQ(byteSwap16(0x00FF), 0xFF00);
    });
}

}  // namespace
