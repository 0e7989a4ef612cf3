// velmor-sim as a user runs it: console input from a pipe, output on
// standard output, exit 0 once the firmware has handled everything.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

struct SimRun {
    int status;
    std::string out;
};

SimRun runSim(const std::string& input, const std::string& args = "") {
    char dir[] = "/tmp/velmor-sim-test-XXXXXX";
    std::string d = mkdtemp(dir);
    {
        std::ofstream(d + "/in", std::ios::binary) << input;
    }
    std::string cmd = std::string(VELMOR_SIM_PATH) + " " + args + " <" + d + "/in >" + d + "/out";
    int status = std::system(cmd.c_str());
    std::stringstream ss;
    ss << std::ifstream(d + "/out", std::ios::binary).rdbuf();
    std::system(("rm -rf " + d).c_str());
    return {WEXITSTATUS(status), ss.str()};
}

}  // namespace

TEST(VelmorSim, PipedConsoleRunsToCompletionAndExitsZero) {
    SimRun r = runSim("echo 0\rbogus\r");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "\r\n-> "
              "echo 0\r\n"
              "echo: echo is off\r\n"
              "\r\n-> "
              "bogus: unknown command\r\n"
              "\r\n-> ");
}

// Far more input than the UART's FIFO and the driver's ring hold, all at
// once: the virtual UART hands characters over only as the receiver has
// room, so every line arrives whole.
TEST(VelmorSim, NoInputCharacterIsLost) {
    std::string input = "echo 0\r";
    std::string expected = "\r\n-> echo 0\r\necho: echo is off\r\n\r\n-> ";
    for (int i = 0; i < 60; ++i) {
        std::string word = "word" + std::to_string(i) + "abcdefghijklmnopqrstuvwxyz";
        input += word + "\r";
        expected += word + ": unknown command\r\n\r\n-> ";
    }
    SimRun r = runSim(input);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, expected);
}

TEST(VelmorSim, HelpOptionDescribesTheProgram) {
    std::string cmd = std::string(VELMOR_SIM_PATH) + " --help";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    EXPECT_EQ(WEXITSTATUS(pclose(p)), 0);
    EXPECT_NE(out.find("--flash"), std::string::npos);
    EXPECT_NE(out.find("--serial"), std::string::npos);
    EXPECT_NE(out.find("Ctrl-A x"), std::string::npos);
}
