// The board on a network as a user reaches it: velmor-sim with user-mode
// networking and a forwarded port, and the stock telnet client talking to
// the board's shell through it. Real processes and sockets: every wait is
// bounded by a deadline.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using Clock = std::chrono::steady_clock;

// What fd gives until `pattern` matches what came, EOF (*sawEof set), or
// the deadline.
std::string readFd(int fd, const std::string& pattern, int seconds, bool* sawEof = nullptr) {
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    const std::regex re(pattern);
    std::string got;
    while (!std::regex_search(got, re)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buf[512];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) {
            if (sawEof) *sawEof = true;
            break;
        }
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

// A child process with its standard input and output on pipes (stderr to
// a file).
struct Child {
    pid_t pid = -1;
    int in = -1, out = -1;

    Child(const std::vector<std::string>& argv, const std::string& errFile) {
        int toChild[2], fromChild[2];
        if (pipe(toChild) != 0 || pipe(fromChild) != 0) return;
        pid = fork();
        if (pid == 0) {
            dup2(toChild[0], 0);
            dup2(fromChild[1], 1);
            const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (err >= 0) dup2(err, 2);
            for (int fd = 3; fd < 256; ++fd) close(fd);
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        close(toChild[0]);
        close(fromChild[1]);
        in = toChild[1];
        out = fromChild[0];
    }
    ~Child() {
        if (in >= 0) close(in);
        if (out >= 0) close(out);
        if (pid > 0) {
            kill(pid, SIGTERM);
            for (int i = 0; i < 100 && waitpid(pid, nullptr, WNOHANG) == 0; ++i) usleep(50000);
            if (waitpid(pid, nullptr, WNOHANG) == 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
    }
    void send(const std::string& s) const { (void)!write(in, s.data(), s.size()); }

    // Output until `pattern` matches what came, EOF, or the deadline.
    std::string readUntil(const std::string& pattern, int seconds, bool* sawEof = nullptr) {
        return readFd(out, pattern, seconds, sawEof);
    }
};

std::string fileText(const std::string& path) {
    std::stringstream ss;
    ss << std::ifstream(path).rdbuf();
    return ss.str();
}

// The port velmor-sim says it forwards (it picks a free one), 0 if none
// within the deadline.
int forwardedPort(const std::string& errFile, int seconds) {
    const std::regex re("forwarding tcp 127\\.0\\.0\\.1:([0-9]+) to");
    for (int i = 0; i < seconds * 20; ++i) {
        std::smatch m;
        const std::string err = fileText(errFile);
        if (std::regex_search(err, m, re)) return std::stoi(m[1]);
        usleep(50000);
    }
    return 0;
}

TEST(NetE2e, TelnetClientGetsTheGreetingStatisticsAndTheClose) {
    char dir[] = "/tmp/velmor-telnet-XXXXXX";
    const std::string work = mkdtemp(dir);
    const std::string simErr = work + "/sim.err", telnetErr = work + "/telnet.err";
    {
        // Console input on a pipe that stays open keeps the board running.
        std::vector<std::string> simArgs = test::simArgv();
        simArgs.insert(simArgs.end(), {"--net", "user,hostfwd=tcp:127.0.0.1:0-:23"});
        Child sim(simArgs, simErr);
        const int port = forwardedPort(simErr, 20);
        ASSERT_NE(port, 0) << fileText(simErr);

        Child telnet({"telnet", "127.0.0.1", std::to_string(port)}, telnetErr);
        const std::string greeting = telnet.readUntil("uIP-0\\.9> ", 20);
        EXPECT_NE(greeting.find("Connected to 127.0.0.1."), std::string::npos) << greeting;
        EXPECT_TRUE(std::regex_search(greeting, std::regex("uIP command shell\r?\nuIP-0\\.9> $")))
            << greeting;

        telnet.send("s\r\n");
        const std::string stats = telnet.readUntil("tcp: rst [0-9]+ rexmit [0-9]+[^\n]*\n[^>]*uIP-0\\.9> ", 20);
        EXPECT_TRUE(std::regex_search(
            stats, std::regex("ip: recv [1-9][0-9]* sent [1-9][0-9]* drop 0 vhlerr 0 hblenerr 0\r?\n"
                              "ip: lblenerr 0 fragerr 0 chkerr 0 protoerr 0\r?\n"
                              "icmp: recv 0 sent 0 drop 0 typeerr 0\r?\n"
                              "tcp: recv [1-9][0-9]* sent [1-9][0-9]* drop 0 chkerr 0 ackerr 0\r?\n"
                              "tcp: rst 0 rexmit [0-9]+ syndrop 0 synrst 0\r?\n")))
            << stats;

        // The board closes the connection: telnet says so and ends.
        telnet.send("e\r\n");
        bool eof = false;
        const std::string bye = telnet.readUntil("(?!)", 20, &eof);
        EXPECT_TRUE(eof) << bye;
        EXPECT_NE(fileText(telnetErr).find("Connection closed by foreign host."), std::string::npos)
            << bye << fileText(telnetErr);
    }
    std::system(("rm -rf " + work).c_str());
}

// A client that sends a command and shuts its sending side at once (as
// `printf 's\r\n' | nc -N` does): the board's FIN waits until the whole
// reply is out.
TEST(NetE2e, AClientThatShutsItsSideAfterACommandGetsTheWholeReply) {
    char dir[] = "/tmp/velmor-halfclose-XXXXXX";
    const std::string work = mkdtemp(dir);
    const std::string simErr = work + "/sim.err";
    {
        std::vector<std::string> simArgs = test::simArgv();
        simArgs.insert(simArgs.end(), {"--net", "user,hostfwd=tcp:127.0.0.1:0-:23"});
        Child sim(simArgs, simErr);
        const int port = forwardedPort(simErr, 20);
        ASSERT_NE(port, 0) << fileText(simErr);
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        bool eof = false;
        const std::string greeting = readFd(fd, "uIP-0\\.9> $", 20, &eof);
        EXPECT_EQ(greeting, "uIP command shell\r\nuIP-0.9> ");
        ASSERT_EQ(write(fd, "s\r\n", 3), 3);
        shutdown(fd, SHUT_WR);
        const std::string reply = readFd(fd, "(?!)", 20, &eof);
        EXPECT_TRUE(eof) << "the board closed its side too";
        EXPECT_TRUE(std::regex_match(reply, std::regex("ip: recv [0-9]+ sent [0-9]+ drop 0 [^\r]*\r\n"
                                                       "ip: lblenerr [^\r]*\r\n"
                                                       "icmp: [^\r]*\r\n"
                                                       "tcp: recv [^\r]*\r\n"
                                                       "tcp: rst [^\r]*\r\n"
                                                       "uIP-0\\.9> ")))
            << reply;
        close(fd);
    }
    std::system(("rm -rf " + work).c_str());
}

}  // namespace
