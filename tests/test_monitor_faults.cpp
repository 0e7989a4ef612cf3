// The I2C and flash faults of the models, as a person injects them from
// the monitor, and velmor-sim refusing store files it cannot write.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "harness.h"
#include "sim/board.h"
#include "sim/monitor.h"

namespace {

struct SimRun {
    int status;
    std::string out, err;
};

std::string slurp(const std::string& path) {
    std::stringstream ss;
    ss << std::ifstream(path, std::ios::binary).rdbuf();
    return ss.str();
}

class MonitorFaults : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/velmor-faults-XXXXXX";
        dir_ = mkdtemp(tmpl);
    }
    void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

    // velmor-sim with piped input; "\x01c" at a line's start switches
    // between console and monitor.
    SimRun run(const std::string& input, const std::string& args = "", bool onTarget = true) {
        std::ofstream(dir_ + "/in", std::ios::binary) << input;
        const std::string sim = onTarget ? test::simCommand() : test::simHostCommand();
        const std::string cmd = sim + " " + args + " <" + dir_ + "/in >" + dir_ + "/out 2>" + dir_ + "/err";
        const int status = std::system(cmd.c_str());
        return {WEXITSTATUS(status), slurp(dir_ + "/out"), slurp(dir_ + "/err")};
    }
    std::string dir_;
};

const std::string kMonitor = "\x01" "c\n";
const std::string kConsole = "\x01" "c\r";

}  // namespace

// Each command sets the fault of the model it names and says so; "ok"
// clears what it set.
TEST(MonitorFaultCommands, SetAndClearTheModelsFaults) {
    FRESH_PROCESS({
        sim::Board board;
        struct Case {
            const char* line;
            const char* reply;
            std::function<bool()> holds;
        };
        const Case cases[] = {
            {"fault i2c eeprom absent", "i2c eeprom: never acknowledges its address",
             [&] { return board.eeprom().absent() && !board.i2cBus().find(sim::Board::kEepromAddr); }},
            {"fault i2c eeprom nak", "i2c eeprom: refuses every data byte", [&] { return board.eeprom().nakData(); }},
            {"fault i2c eeprom ok", "i2c eeprom: ok",
             [&] { return !board.eeprom().absent() && !board.eeprom().nakData(); }},
            {"fault i2c switch absent", "i2c switch: never", [&] { return board.i2cSwitch().absent(); }},
            {"fault i2c switch ok", "i2c switch: ok", [&] { return !board.i2cSwitch().absent(); }},
            {"fault i2c branch3 nak", "i2c branch3: refuses", [&] { return board.branchDevice(3).nakData(); }},
            {"fault i2c branch3 ok", "i2c branch3: ok", [&] { return !board.branchDevice(3).nakData(); }},
            {"fault i2c branch4 absent", "usage: fault", [&] { return true; }},
            {"fault i2c switch endless", "usage: fault", [&] { return true; }},
            {"fault i2c bus stuck", "i2c bus: SDA held low", [&] { return board.i2cBus().sdaHeldLow(); }},
            {"fault i2c bus ok", "i2c bus: ok", [&] { return !board.i2cBus().sdaHeldLow(); }},
            {"fault i2c bus nak", "usage: fault", [&] { return !board.i2cBus().sdaHeldLow(); }},
            {"fault flash cut 7", "flash: power cut at step 7 from now", [&] { return board.flash().stepsTaken() == 0; }},
            {"fault flash cut -1", "usage: fault", [&] { return true; }},
            {"fault flash cut x", "usage: fault", [&] { return true; }},
            {"fault flash cut off", "flash: no power cut armed", [&] { return true; }},
            {"help", "fault i2c DEV absent|nak|ok", [&] { return true; }},
            {"help", "fault flash cut N|off", [&] { return true; }},
        };
        for (const auto& k : cases) {
            const std::string reply = sim::monitorCommand(board, k.line);
            EXPECT_NE(reply.find(k.reply), std::string::npos) << k.line << " -> " << reply;
            EXPECT_TRUE(k.holds()) << k.line;
        }
    });
}

// The EEPROM's faults reach the firmware as the part would show them:
// absent and a stuck bus lose it, refused data makes reads fail, an
// endless write cycle leaves it silent after the first write; "ok" brings
// it back.
TEST_F(MonitorFaults, I2cFaultsFromTheMonitorReachTheFirmware) {
    const SimRun r = run("eeprobe\r" + kMonitor + "fault i2c eeprom absent\n" + kConsole + "eeprobe\r" + kMonitor +
                         "fault i2c eeprom ok\nfault i2c bus stuck\n" + kConsole + "eeprobe\r" + kMonitor +
                         "fault i2c bus ok\nfault i2c eeprom nak\n" + kConsole + "eeread 10\r" + kMonitor +
                         "fault i2c eeprom ok\nfault i2c eeprom endless\n" + kConsole + "eewrite 10 5\reeprobe\r" +
                         kMonitor + "fault i2c eeprom ok\n" + kConsole + "eeprobe\r" + kMonitor +
                         "fault i2c bus arbitration\n" + kConsole + "eeread 10\reeprobe\r");
    ASSERT_EQ(r.status, 0) << r.err;
    const char* expected[] = {
        "eeprobe: eeprom found at [a0]",  "eeprobe: eeprom not found at [a0]",
        "eeprobe: eeprom not found at [a0]", "eeread: read ERROR from offset[0010]",
        "eewrite: writing [05] to offset[0010]", "eeprobe: eeprom not found at [a0]",
        "eeprobe: eeprom found at [a0]", "i2c bus: another master wins the next byte",
        "eeread: read ERROR from offset[0010]", "eeprobe: eeprom found at [a0]",
    };
    std::size_t at = 0;
    for (const char* line : expected) {
        at = r.out.find(line, at);
        ASSERT_NE(at, std::string::npos) << "missing, in order: " << line << "\n" << r.out;
        at += std::string(line).size();
    }
}

// A power cut armed from the monitor ends the program as the board loses
// power (the flash file written as far as the cut step got): with few
// steps the new address never became the store's, with enough it did; the
// store starts either way.
TEST_F(MonitorFaults, FlashPowerCutFromTheMonitorEndsTheRun) {
    const std::string flash = "--flash " + dir_ + "/board.flash";
    struct Case {
        int step;
        const char* after;
    };
    // The store holds the boot counter from start-up on, so the address is
    // one record page more: cut after its first line, the record is torn.
    for (const Case& k : {Case{1, "02:a7:3e:01:02:02"}, Case{1000, "02:a7:3e:01:02:03"}}) {
        std::remove((dir_ + "/board.flash").c_str());
        const std::string cut = "fault flash cut " + std::to_string(k.step);
        const SimRun r = run(kMonitor + cut + "\n" + kConsole + "setmac 1 2 3\r", flash);
        EXPECT_NE(r.out.find("flash: power cut at step " + std::to_string(k.step) + " from now"), std::string::npos);
        if (k.step < 1000) {
            EXPECT_EQ(r.status, 86) << r.out << r.err;
            EXPECT_NE(r.err.find("velmor-sim: power cut at flash step " + std::to_string(k.step)), std::string::npos)
                << r.err;
            EXPECT_NE(r.out.find("setmac 1 2 3"), std::string::npos) << "the console's output up to the cut";
        } else {
            EXPECT_EQ(r.status, 0) << "the store's write takes fewer steps: no cut";
        }
        const SimRun next = run("getmac\r", flash);
        EXPECT_EQ(next.status, 0);
        EXPECT_NE(next.out.find(std::string("getmac: cpu MAC address is ") + k.after), std::string::npos)
            << "step " << k.step << ": " << next.out;
    }
}

// A store file that cannot be written is refused before the board starts,
// as an unwritable --vcd or --pcap file is.
TEST_F(MonitorFaults, UnwritableStoreFilesAreRefusedAtStart) {
    for (const std::string option : {"--flash", "--eeprom"}) {
        for (const std::string& path : {dir_ + "/no/such/dir/file", dir_}) {
            const SimRun r = run("help\r", option + " " + path, false);
            EXPECT_EQ(r.status, 2) << option << " " << path;
            EXPECT_EQ(r.out, "") << "nothing booted";
            EXPECT_NE(r.err.find("velmor-sim: " + option + ": cannot write " + path + ": "), std::string::npos)
                << r.err;
        }
    }
}
