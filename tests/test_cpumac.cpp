// The CPU MAC address: "setmac" and "getmac", the start-up load, and the
// address in the switch registers, in the stack and in the store (across a
// restart with the same flash file).
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "services/nvstore.h"
#include "sim/board.h"
#include "test_uip_frames.h"

namespace {

using Mac = std::array<std::uint8_t, 6>;

constexpr Mac kStartUp = {0x02, 0xA7, 0x3E, 0x01, 0x02, 0x02};
const std::string kNothingStored = "! no CPU MAC address is stored -- use setmac to set one\r\n";

// The stack's address as the wire sees it: the sender of its ARP reply to
// a request from the peer on port 0 (the boards below have a cable there).
Mac stackMac(test::BootedBoard& b) {
    Mac m{};
    int replies = 0;
    const int id = b->zl().onWireTransmit([&](int port, const std::vector<std::uint8_t>& f) {
        if (port != 0 || f.size() < 42 || uiptest::get16(f, 12) != 0x0806 || uiptest::get16(f, 20) != 2)
            return;
        ++replies;
        for (int i = 0; i < 6; ++i) {
            m[i] = f[22 + i];
            EXPECT_EQ(f[6 + i], f[22 + i]) << "Ethernet source and ARP sender differ";
        }
    });
    EXPECT_TRUE(b->zl().injectFrame(0, uiptest::arpFrame(1, uiptest::kPeerIp, uiptest::kOurIp)));
    EXPECT_TRUE(b->runUntilIdle());
    b->zl().removeWireListener(id);
    EXPECT_EQ(replies, 1) << "one ARP reply";
    return m;
}

// A board with a cable on port 0, for stackMac.
const std::function<void(sim::Board&)> kCable = [](sim::Board& board) { board.zl().plug(0); };

// "macaddr" as the flash holds it, read with the store's own layout (the
// flash model is the board's on either target); empty when it holds none.
std::vector<std::uint8_t> stored() {
    std::vector<std::uint8_t> buf(8);
    unsigned char len = static_cast<unsigned char>(buf.size());
    if (nvstoreRead("macaddr", buf.data(), &len) != 0) return {};
    buf.resize(len);
    return buf;
}

// A flash file in a folder of its own, removed at the end of the test.
struct FlashFile {
    std::string dir, path;
    FlashFile() {
        char tmpl[] = "/tmp/velmor-cpumac-XXXXXX";
        dir = mkdtemp(tmpl);
        path = dir + "/flash.bin";
    }
    ~FlashFile() {
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
    sim::BoardOptions options() const {
        sim::BoardOptions o;
        o.flashFile = path;
        return o;
    }
};

TEST(CpuMac, SetmacAndGetmacByTheirWordCount) {
    struct Case {
        const char* line;
        std::string reply;
        Mac mac;       // in the switch and the stack afterwards
        bool stored;   // and in the store
    };
    const std::vector<Case> cases = {
        {"setmac 1 2 3", "setmac: setting cpu MAC address to 02:a7:3e:01:02:03\r\n",
         {0x02, 0xA7, 0x3E, 0x01, 0x02, 0x03}, true},
        {"setmac ff 0x10 1ff", "setmac: setting cpu MAC address to 02:a7:3e:ff:10:ff\r\n",
         {0x02, 0xA7, 0x3E, 0xFF, 0x10, 0xFF}, true},
        {"setmac zz 1 2", "setmac: setting cpu MAC address to 02:a7:3e:00:01:02\r\n",
         {0x02, 0xA7, 0x3E, 0x00, 0x01, 0x02}, true},
        // One word shows what the switch holds, whichever name was typed.
        {"setmac", "setmac: cpu MAC address is 02:a7:3e:01:02:02\r\n", kStartUp, false},
        {"getmac", "getmac: cpu MAC address is 02:a7:3e:01:02:02\r\n", kStartUp, false},
        // Four words set it, whichever name was typed.
        {"getmac 1 2 3", "getmac: setting cpu MAC address to 02:a7:3e:01:02:03\r\n",
         {0x02, 0xA7, 0x3E, 0x01, 0x02, 0x03}, true},
        // Any other count: no text at all (not the last reply again).
        {"setmac 1 2", "", kStartUp, false},
        {"getmac x", "", kStartUp, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        FRESH_PROCESS({
            test::BootedBoard b({}, kCable);
            (void)b.command("help");  // something else in the output buffer
            EXPECT_EQ(b.command(c.line), c.reply);
            EXPECT_EQ(b->zl().cpuMac(), c.mac);
            EXPECT_EQ(stackMac(b), c.mac);
            EXPECT_EQ(stored(), c.stored ? std::vector<std::uint8_t>(c.mac.begin(), c.mac.end())
                                         : std::vector<std::uint8_t>{});
        });
    }
}

TEST(CpuMac, GetmacReadsTheSwitchRegisters) {
    FRESH_PROCESS({
        test::BootedBoard b;
        (void)b.command("setmac 1 2 3");
        EXPECT_EQ(b.command("getmac"), "getmac: cpu MAC address is 02:a7:3e:01:02:03\r\n");
        b->zl().setReg(0x305, 0x77);
        EXPECT_EQ(b.command("getmac"), "getmac: cpu MAC address is 02:a7:3e:01:02:77\r\n");
    });
}

TEST(CpuMac, WithNothingStoredTheStartUpAddressGoesToTheSwitchAndTheStack) {
    FRESH_PROCESS({
        test::BootedBoard b({}, kCable);
        EXPECT_NE(b.bootOutput().find(kNothingStored), std::string::npos) << b.bootOutput();
        EXPECT_EQ(b->zl().cpuMac(), kStartUp);
        EXPECT_EQ(stackMac(b), kStartUp);
    });
}

TEST(CpuMac, SetmacSurvivesARestartWithTheSameFlash) {
    FlashFile flash;
    FRESH_PROCESS({
        test::BootedBoard b(flash.options());
        EXPECT_EQ(b.command("setmac 1 2 3"), "setmac: setting cpu MAC address to 02:a7:3e:01:02:03\r\n");
    });
    FRESH_PROCESS({
        test::BootedBoard b(flash.options(), kCable);
        const Mac set = {0x02, 0xA7, 0x3E, 0x01, 0x02, 0x03};
        EXPECT_NE(b.bootOutput().find("CPU MAC address is 02:a7:3e:01:02:03\r\n"), std::string::npos)
            << b.bootOutput();
        EXPECT_EQ(b.bootOutput().find("! no CPU MAC"), std::string::npos);
        EXPECT_EQ(b->zl().cpuMac(), set);
        EXPECT_EQ(stackMac(b), set);
        EXPECT_EQ(b.command("getmac"), "getmac: cpu MAC address is 02:a7:3e:01:02:03\r\n");
    });
}

// The address is taken all the same; the operator is told that it will not
// outlive a restart, and it does not.
TEST(CpuMac, ASetmacWhoseStoreFailsSaysSo) {
    FlashFile flash;
    // A store full of other items has no room for a new one: the flash the
    // board starts with, written by the store module on a bare board.
    FRESH_PROCESS({
        sim::Board board(flash.options());
        const unsigned char value[8] = {};
        for (int i = 0; i < 15; ++i)
            ASSERT_EQ(nvstoreWrite(("item" + std::to_string(i)).c_str(), value, sizeof value), 0);
    });
    FRESH_PROCESS({
        test::BootedBoard b(flash.options(), kCable);
        EXPECT_EQ(b.command("setmac 4 5 6"),
                  "setmac: setting cpu MAC address to 02:a7:3e:04:05:06\r\n"
                  "setmac: not stored -- lost at the next start-up\r\n");
        const Mac set = {0x02, 0xA7, 0x3E, 0x04, 0x05, 0x06};
        EXPECT_EQ(b->zl().cpuMac(), set);
        EXPECT_EQ(stackMac(b), set);
    });
    FRESH_PROCESS({
        test::BootedBoard b(flash.options());
        EXPECT_NE(b.bootOutput().find(kNothingStored), std::string::npos) << b.bootOutput();
    });
}

// A stored "macaddr" of another length than six bytes (a flash this
// firmware did not write) is no address: start-up says nothing is stored
// and keeps its own address whole, in the switch and in the stack.
TEST(CpuMac, AStoredItemOfAnotherLengthIsNoAddress) {
    for (const unsigned char length : {3, 7}) {
        FlashFile flash;
        FRESH_PROCESS({
            sim::Board board(flash.options());
            const unsigned char value[8] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80};
            ASSERT_EQ(nvstoreWrite("macaddr", value, length), 0);
        });
        FRESH_PROCESS({
            test::BootedBoard b(flash.options(), kCable);
            EXPECT_NE(b.bootOutput().find(kNothingStored), std::string::npos) << int{length} << b.bootOutput();
            EXPECT_EQ(b->zl().cpuMac(), kStartUp);
            EXPECT_EQ(stackMac(b), kStartUp);
        });
    }
}

// "zlreset" puts the chip back to its power-on values; the address is
// written again, so frames for the board still reach it.
TEST(CpuMac, ZlresetKeepsTheAddressInTheSwitch) {
    FRESH_PROCESS({
        test::BootedBoard b({}, [](sim::Board& board) { board.zl().plug(0); });
        (void)b.command("setmac 1 2 3");
        (void)b.type("zlreset\r");
        EXPECT_EQ(b->zl().cpuMac(), (Mac{0x02, 0xA7, 0x3E, 0x01, 0x02, 0x03}));
        int replies = 0;
        b->zl().onWireTransmit([&](int port, const std::vector<std::uint8_t>&) { replies += port == 0; });
        const auto request = uiptest::arpFrame(1, uiptest::kPeerIp, uiptest::kOurIp);
        ASSERT_TRUE(b->zl().injectFrame(0, request));
        ASSERT_TRUE(b->runUntilIdle());
        EXPECT_EQ(replies, 1);
    });
}

// The address the chip gets back after a reset is the one set, not what
// its registers happened to hold: "getmac" shows the chip's registers and
// leaves the address alone.
TEST(CpuMac, AResetRestoresTheAddressSetNotTheChipsRegisters) {
    FRESH_PROCESS({
        test::BootedBoard b;
        (void)b.command("setmac 1 2 3");
        EXPECT_EQ(b.command("zl w 305 ff"), "zl reg[0305] <-- ff\n");
        EXPECT_EQ(b.command("getmac"), "getmac: cpu MAC address is 02:a7:3e:01:02:ff\r\n");
        (void)b.command("zlreset");
        EXPECT_EQ(b->zl().cpuMac(), (Mac{0x02, 0xA7, 0x3E, 0x01, 0x02, 0x03}));
        EXPECT_EQ(b.command("getmac"), "getmac: cpu MAC address is 02:a7:3e:01:02:03\r\n");
    });
}

// The program a user runs, twice with the same --flash file.
TEST(CpuMac, VelmorSimKeepsTheAddressInItsFlashFile) {
    FlashFile flash;
    auto run = [&](const std::string& input) {
        const std::string in = flash.dir + "/in", out = flash.dir + "/out";
        std::ofstream(in, std::ios::binary) << input;
        const std::string cmd = test::simCommand() + " --flash " + flash.path + " <" + in + " >" + out;
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        std::stringstream ss;
        ss << std::ifstream(out, std::ios::binary).rdbuf();
        unlink(in.c_str());
        unlink(out.c_str());
        return ss.str();
    };
    const std::string first = run("setmac 1 2 3\r");
    EXPECT_NE(first.find(kNothingStored), std::string::npos) << first;
    EXPECT_NE(first.find("setmac: setting cpu MAC address to 02:a7:3e:01:02:03\r\n"), std::string::npos) << first;
    const std::string second = run("getmac\r");
    EXPECT_NE(second.find("\r\n-> CPU MAC address is 02:a7:3e:01:02:03\r\n"), std::string::npos) << second;
    EXPECT_NE(second.find("getmac: cpu MAC address is 02:a7:3e:01:02:03\r\n"), std::string::npos) << second;
}

}  // namespace
