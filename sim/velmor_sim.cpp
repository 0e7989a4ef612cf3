// velmor-sim: the board's firmware, built for this machine, running on the
// virtual board. The console is on the terminal (or a TCP port).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "sim/board.h"

namespace {

constexpr char kEscape = 0x01;  // Ctrl-A, as in QEMU

termios savedTermios;
bool rawMode = false;

void restoreTerminal() {
    if (rawMode) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTermios);
        rawMode = false;
    }
}

void enterRawMode() {
    if (tcgetattr(STDIN_FILENO, &savedTermios) != 0) return;
    termios raw = savedTermios;
    cfmakeraw(&raw);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw);
    rawMode = true;
    std::atexit(restoreTerminal);
    sim::beforeFaultExit = restoreTerminal;
}

void writeAll(int fd, const std::string& s) {
    std::size_t done = 0;
    while (done < s.size()) {
        ssize_t n = ::write(fd, s.data() + done, s.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// Keeps virtual time in step with the wall clock while a person watches.
class Pacer {
public:
    explicit Pacer(sim::Board& b) : board_(b), start_(std::chrono::steady_clock::now()), v0_(b.clock().now()) {}
    void catchUp() {
        board_.runUntilIdle(sim::kSec);
        auto real = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now() - start_).count();
        sim::Time target = v0_ + static_cast<sim::Time>(real);
        if (target > board_.clock().now()) board_.runFor(target - board_.clock().now());
        else { start_ = std::chrono::steady_clock::now(); v0_ = board_.clock().now(); }
    }

private:
    sim::Board& board_;
    std::chrono::steady_clock::time_point start_;
    sim::Time v0_;
};

// Telnet clients negotiate; answer so they go to character mode and strip
// their commands from the input.
class TelnetFilter {
public:
    std::string feed(const char* data, std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) {
            unsigned char c = static_cast<unsigned char>(data[i]);
            switch (state_) {
                case 0:
                    if (c == 255) state_ = 1;
                    else out.push_back(static_cast<char>(c));
                    break;
                case 1:
                    if (c == 255) { out.push_back(static_cast<char>(255)); state_ = 0; }
                    else if (c >= 251 && c <= 254) state_ = 2;  // WILL WONT DO DONT + option
                    else if (c == 250) state_ = 3;              // SB ... IAC SE
                    else state_ = 0;
                    break;
                case 2: state_ = 0; break;
                case 3: if (c == 255) state_ = 4; break;
                case 4: state_ = (c == 240) ? 0 : 3; break;
            }
        }
        return out;
    }

private:
    int state_ = 0;
};

int listenTcp(const std::string& spec, std::string& error) {
    // tcp:HOST:PORT
    auto colon = spec.rfind(':');
    if (spec.rfind("tcp:", 0) != 0 || colon == std::string::npos || colon < 4) {
        error = "--serial wants tcp:HOST:PORT";
        return -1;
    }
    std::string host = spec.substr(4, colon - 4);
    int port = std::atoi(spec.c_str() + colon + 1);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (host.empty()) host = "127.0.0.1";
    if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) {
        error = "bad address " + host;
        return -1;
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0) {
        error = "cannot listen on " + spec + ": " + std::strerror(errno);
        return -1;
    }
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"velmor-sim: the Velmor board firmware on the virtual board"};
    std::string flashFile, serial;
    bool trace = false;
    app.add_option("--flash", flashFile, "file behind the non-volatile store (created if missing)");
    app.add_option("--serial", serial, "serve the console on tcp:HOST:PORT instead of the terminal");
    app.add_flag("--trace", trace, "print every register access to stderr");
    app.footer("On a terminal, Ctrl-A x quits, Ctrl-A h shows the keys, Ctrl-A Ctrl-A sends Ctrl-A.\n"
               "With input from a pipe or file, the program exits 0 once the firmware has\n"
               "handled all of it.");
    CLI11_PARSE(app, argc, argv);

    signal(SIGPIPE, SIG_IGN);
    sim::BoardOptions opt;
    opt.flashFile = flashFile;
    opt.trace = trace;
    opt.strict = false;
    sim::Board board(opt);

    int outFd = STDOUT_FILENO;
    int listenFd = -1, client = -1;
    TelnetFilter telnet;
    if (!serial.empty()) {
        std::string err;
        listenFd = listenTcp(serial, err);
        if (listenFd < 0) {
            std::fprintf(stderr, "velmor-sim: %s\n", err.c_str());
            return 2;
        }
        std::fprintf(stderr, "velmor-sim: console on %s, waiting for a connection\n", serial.c_str());
    }
    auto acceptClient = [&] {
        client = accept(listenFd, nullptr, nullptr);
        const unsigned char hello[] = {255, 251, 1, 255, 251, 3};  // WILL ECHO, WILL SGA
        (void)!::write(client, hello, sizeof hello);
        outFd = client;
    };
    if (listenFd >= 0) acceptClient();

    board.uart0().onTransmit([&](char c) {
        if (outFd == STDOUT_FILENO) std::fputc(c, stdout);
    });
    auto flushOutput = [&] {
        std::string s = board.uart0().takeOutput();
        if (outFd == STDOUT_FILENO) std::fflush(stdout);
        else if (outFd >= 0) writeAll(outFd, s);
    };

    board.boot(sim::firmwareReset);

    const bool tty = listenFd < 0 && isatty(STDIN_FILENO);
    if (listenFd < 0 && !tty) {
        // Scripted input: take it as it comes, let the firmware handle
        // every character, and stop once it is idle after the last one.
        char buf[4096];
        for (;;) {
            board.runUntilIdle();
            flushOutput();
            ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
            if (n <= 0) break;
            board.uart0().type(std::string(buf, static_cast<std::size_t>(n)));
        }
        board.runUntilIdle();
        flushOutput();
        return 0;
    }

    if (tty) {
        enterRawMode();
        std::fprintf(stderr, "velmor-sim: Ctrl-A x quits, Ctrl-A h for help\r\n");
    }
    Pacer pacer(board);
    bool escape = false;
    for (;;) {
        pacer.catchUp();
        flushOutput();
        pollfd p{tty ? STDIN_FILENO : client, POLLIN, 0};
        if (poll(&p, 1, 10) <= 0) continue;
        char buf[512];
        ssize_t n = ::read(p.fd, buf, sizeof buf);
        if (n <= 0) {
            if (tty) return 0;
            close(client);
            outFd = -1;
            acceptClient();
            continue;
        }
        std::string in;
        if (!tty) {
            in = telnet.feed(buf, static_cast<std::size_t>(n));
        } else {
            for (ssize_t i = 0; i < n; ++i) {
                char c = buf[i];
                if (escape) {
                    escape = false;
                    if (c == 'x' || c == 'X') return 0;
                    if (c == 'h' || c == 'H')
                        std::fprintf(stderr, "\r\nvelmor-sim keys: Ctrl-A x quit, Ctrl-A Ctrl-A send Ctrl-A\r\n");
                    if (c == kEscape) in.push_back(c);
                    continue;
                }
                if (c == kEscape) { escape = true; continue; }
                in.push_back(c);
            }
        }
        board.uart0().type(in);
    }
}
