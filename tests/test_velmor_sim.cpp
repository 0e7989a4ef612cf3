// velmor-sim as a user runs it: console input from a pipe, output on
// standard output, exit 0 once the firmware has handled everything.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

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

SimRun runSim(const std::string& input, const std::string& args = "") {
    char dir[] = "/tmp/velmor-sim-test-XXXXXX";
    std::string d = mkdtemp(dir);
    {
        std::ofstream(d + "/in", std::ios::binary) << input;
    }
    std::string cmd = test::simCommand() + " " + args + " <" + d + "/in >" + d + "/out 2>" + d + "/err";
    int status = std::system(cmd.c_str());
    SimRun run{WEXITSTATUS(status), slurp(d + "/out"), slurp(d + "/err")};
    std::system(("rm -rf " + d).c_str());
    return run;
}

// Boot: the console's first prompt, then the CPU MAC address module's word
// on a fresh flash.
const std::string kBoot = "\r\n-> ! no CPU MAC address is stored -- use setmac to set one\r\n\r\n-> ";

}  // namespace

TEST(VelmorSim, PipedConsoleRunsToCompletionAndExitsZero) {
    SimRun r = runSim("echo 0\rbogus\r");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              kBoot +
              "echo 0\r\n"
              "echo: echo is off\r\n"
              "\r\n-> "
              "bogus: unknown command\r\n"
              "\r\n-> ");
}

// Far more input than the UART's FIFO and the driver's ring hold, from a
// pipe: that is typed input, a line once the board has answered the one
// before, so every line arrives whole.
TEST(VelmorSim, NoInputCharacterIsLost) {
    std::string input = "echo 0\r";
    std::string expected = kBoot + "echo 0\r\necho: echo is off\r\n\r\n-> ";
    for (int i = 0; i < 60; ++i) {
        std::string word = "word" + std::to_string(i) + "abcdefghijklmnopqrstuvwxyz";
        input += word + "\r";
        expected += word + ": unknown command\r\n\r\n-> ";
    }
    SimRun r = runSim(input);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, expected);
}

// --paste sends a file as a paste does, every byte at the line rate with
// no waiting: more than the console can keep up with is lost, counted and
// reported; what comes from the pipe after it is typed again.
TEST(VelmorSim, PasteSendsAFileWithoutWaitingForReplies) {
    char dir[] = "/tmp/velmor-sim-paste-XXXXXX";
    const std::string d = mkdtemp(dir);
    std::string lines;
    for (int i = 0; i < 80; ++i) lines += "zl r 306\r";
    std::ofstream(d + "/paste", std::ios::binary) << lines;
    const SimRun typed = runSim(lines);
    const SimRun pasted = runSim("echo 0\r", "--paste " + d + "/paste");
    std::system(("rm -rf " + d).c_str());
    auto replies = [](const std::string& out) {
        std::size_t n = 0;
        for (std::size_t at = out.find("zl reg[0306]"); at != std::string::npos; at = out.find("zl reg[0306]", at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(typed.status, 0);
    EXPECT_EQ(replies(typed.out), 80u);
    EXPECT_EQ(typed.out.find("lost"), std::string::npos);
    EXPECT_EQ(pasted.status, 0);
    EXPECT_LT(replies(pasted.out), 80u);
    const std::size_t lost = pasted.out.find(" characters lost on the console\r\n");
    ASSERT_NE(lost, std::string::npos) << pasted.out;
    EXPECT_NE(pasted.out.find("echo 0\r\necho: echo is off\r\n", lost), std::string::npos) << pasted.out;
}

// The monitor's "line noise" from a script: the next character typed
// arrives damaged, so its line does not run and the loss is reported.
TEST(VelmorSim, LineNoiseFromTheMonitorBreaksTheNextLine) {
    const SimRun r = runSim("\x01" "cline noise\n\x01" "cecho 0\recho 1\r");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("line noise\r\nnoise on the next 1 character\r\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("cho 0\r\n! 1 character lost on the console\r\n\r\n-> echo 1\r\n"
                         "echo: echo is on\r\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("echo is off"), std::string::npos) << r.out;
}

// The program as the tests run it repeats a run exactly: the same input
// gives the same register accesses at the same times, characters and
// frames included.
TEST(VelmorSim, ARunAsTheTestsMakeItRepeatsExactly) {
    const std::string input = "echo 0\rzl r 306\r";
    SimRun first = runSim(input, "--trace"), second = runSim(input, "--trace");
    // A sanitized build's runtime notes the board's context switches once,
    // with its process id: its line, not the program's.
    for (SimRun* r : {&first, &second})
        r->err = std::regex_replace(r->err, std::regex("==[0-9]+==WARNING: ASan doesn't fully support [^\n]*\n"), "");
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(second.status, 0);
    EXPECT_NE(first.out.find("echo: echo is off"), std::string::npos) << first.out;
    EXPECT_EQ(first.out, second.out);
    ASSERT_NE(first.err.find(" W32 "), std::string::npos) << "a trace";
    std::size_t at = 0;
    while (at < first.err.size() && at < second.err.size() && first.err[at] == second.err[at]) ++at;
    const std::size_t line = first.err.rfind('\n', at) == std::string::npos ? 0 : first.err.rfind('\n', at) + 1;
    EXPECT_TRUE(first.err == second.err) << "the traces part at:\n"
                                        << first.err.substr(line, first.err.find('\n', at) - line) << "\n"
                                        << second.err.substr(line, second.err.find('\n', at) - line);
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
    EXPECT_NE(out.find("--paste"), std::string::npos);
    EXPECT_NE(out.find("Ctrl-A x"), std::string::npos);
}

// velmor-sim serving its console (and monitor) on TCP ports of its own
// choice, and clients on them. Every read waits at most 30 s (a loaded
// machine).
class Served {
public:
    explicit Served(std::vector<std::string> extra) {
        int err[2];
        EXPECT_EQ(pipe(err), 0);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(err[1], 2);
            close(err[0]);
            std::vector<std::string> args = test::simArgv();
            args.insert(args.end(), extra.begin(), extra.end());
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(err[1]);
        // "velmor-sim: monitor on tcp:127.0.0.1:N" and "... console on ...".
        std::string line;
        char c;
        while (console_ == 0 && read(err[0], &c, 1) == 1) {
            if (c != '\n') {
                line += c;
                continue;
            }
            const auto at = line.find("127.0.0.1:");
            const int port = at == std::string::npos ? 0 : std::atoi(line.c_str() + at + 10);
            (line.find("monitor on") != std::string::npos ? monitor_ : console_) = port;
            line.clear();
        }
        close(err[0]);
    }
    ~Served() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    static int connectTo(int port) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        timeval tv{30, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        return fd;
    }
    // What arrives until `end` has (or the wait runs out).
    static std::string readUntil(int fd, const std::string& end) {
        std::string got;
        char buf[256];
        while (got.find(end) == std::string::npos) {
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got;
    }
    static void sendAll(int fd, const std::string& s) { send(fd, s.data(), s.size(), MSG_NOSIGNAL); }
    // One monitor command's reply.
    std::string monitor(const std::string& command) {
        const int fd = connectTo(monitor_);
        readUntil(fd, "(velmor) ");
        sendAll(fd, command + "\n");
        std::string reply = readUntil(fd, "(velmor) ");
        close(fd);
        return reply;
    }
    int console() const { return console_; }

private:
    pid_t pid_ = -1;
    int console_ = 0, monitor_ = 0;
};

// --serial tcp:HOST:PORT serves the console to a telnet-style client: the
// server offers to echo and to suppress go-ahead, then it is the console.
TEST(VelmorSim, SerialConsoleOverTcp) {
    Served sim({"--serial", "tcp:127.0.0.1:0"});
    const int fd = Served::connectTo(sim.console());
    EXPECT_EQ(Served::readUntil(fd, "set one\r\n\r\n-> "), "\xff\xfb\x01\xff\xfb\x03" + kBoot);
    // A telnet client ends a line with CR NUL and may negotiate on the way.
    Served::sendAll(fd, std::string("\xff\xfd\x01" "echo 0\r\0", 11));
    EXPECT_EQ(Served::readUntil(fd, "is off\r\n\r\n-> "), "echo 0\r\necho: echo is off\r\n\r\n-> ");
    close(fd);
}

// A client that does not start with telnet negotiation is a raw byte
// stream: its 0xFF bytes (and what would be telnet commands) reach the line.
TEST(VelmorSim, RawTcpClientsBytesReachTheLineAsSent) {
    Served sim({"--serial", "tcp:127.0.0.1:0", "--monitor", "tcp:127.0.0.1:0"});
    const int fd = Served::connectTo(sim.console());
    Served::readUntil(fd, "set one\r\n\r\n-> ");
    const std::string bytes("ab\xff\xfb\x01\xff\xff\r", 8);
    Served::sendAll(fd, bytes);
    EXPECT_NE(Served::readUntil(fd, ": unknown command\r\n\r\n-> ").find("ab\xff\xfb\x01\xff\xff"), std::string::npos);
    const std::string line = sim.monitor("line");
    EXPECT_NE(line.find("received 8, lost to a full FIFO 0, with errors 0"), std::string::npos) << line;
    close(fd);
}

// RFC 2217's com port control: settings answered with what the far end
// now has (a value's 0xFF doubled, as telnet escapes it), reaching the
// UART; the modem state reported at once, the line state as masked; a
// mismatch with the firmware's settings arrives as framing errors.
TEST(VelmorSim, ComPortControlSetsTheFarEndAndReportsTheLineState) {
    Served sim({"--serial", "tcp:127.0.0.1:0", "--monitor", "tcp:127.0.0.1:0"});
    const int fd = Served::connectTo(sim.console());
    Served::readUntil(fd, "set one\r\n\r\n-> ");
    auto sb = [](const std::string& body) { return "\xff\xfa\x2c" + body + "\xff\xf0"; };
    // WILL COM-PORT-OPTION; SET-BAUDRATE 65535; SET-LINESTATE-MASK THRE, TSRE, FE.
    Served::sendAll(fd, "\xff\xfb\x2c" + sb(std::string("\x01\0\0\xff\xff\xff\xff", 7)) + sb("\x0a\x68"));
    const std::string answers = std::string("\xff\xfd\x2c") + sb(std::string("\x6b\0", 2)) +
                                sb(std::string("\x65\0\0\xff\xff\xff\xff", 7)) + sb("\x6e\x68") + sb("\x6a\x60");
    EXPECT_EQ(Served::readUntil(fd, sb("\x6a\x60")), answers);
    EXPECT_NE(sim.monitor("line").find("far end 65535 8N1"), std::string::npos);
    // SET-DATASIZE 5: what the client sends, and what it hears, has
    // framing errors.
    Served::sendAll(fd, sb("\x02\x05") + "\r");
    EXPECT_NE(Served::readUntil(fd, sb("\x6a\x68")).find(sb("\x66\x05")), std::string::npos);
    const std::string line = sim.monitor("line");
    EXPECT_NE(line.find("far end 65535 5N1"), std::string::npos) << line;
    EXPECT_NE(line.find("with errors 1,"), std::string::npos) << line;
    close(fd);
}
