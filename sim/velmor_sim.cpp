// velmor-sim: the board's firmware, built for this machine, running on the
// virtual board. The console is on the terminal (or a TCP port).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "services/uart0.h"
#include "sim/board.h"
#include "sim/emu/arm7.h"
#include "sim/emu/gdbstub.h"
#include "sim/monitor.h"
#include "sim/net.h"
#include "sim/pacer.h"
#include "sim/pcap.h"
#include "sim/tcplisten.h"
#include "sim/vcd.h"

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

// Set with --vcd: the waveform is flushed before a fault ends the program.
sim::VcdWriter* vcdWriter = nullptr;
// What the console printed up to a fault (or a power cut) still reaches
// its reader.
std::function<void()> flushConsole;

void beforeExit() {
    if (flushConsole) flushConsole();
    if (vcdWriter) vcdWriter->flush();
    restoreTerminal();
}

void enterRawMode() {
    if (tcgetattr(STDIN_FILENO, &savedTermios) != 0) return;
    termios raw = savedTermios;
    cfmakeraw(&raw);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw);
    rawMode = true;
    std::atexit(restoreTerminal);
    sim::beforeFaultExit = beforeExit;
}

void writeAll(int fd, const std::string& s) {
    std::size_t done = 0;
    while (done < s.size()) {
        ssize_t n = ::write(fd, s.data() + done, s.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// The wall clock the pacer keeps virtual time behind: steady time without
// the time gdb held the core stopped (the board's time stands still then).
sim::Pacer::WallClock wallClock(const sim::GdbStub& gdb) {
    return [&gdb] {
        const auto t = std::chrono::steady_clock::now().time_since_epoch() - gdb.stoppedTime();
        return static_cast<sim::Time>(std::chrono::duration_cast<std::chrono::nanoseconds>(t).count());
    };
}

// Typed input, as a person at the terminal or `expect` gives it: the
// characters of a line go on the wire as they come, but after a line end
// the rest waits until the board has answered (it is idle again: the reply
// and the prompt are out). A paste into the terminal is typed this way.
class TypedInput {
public:
    void add(const std::string& s) { pending_ += s; }
    bool waiting() const { return !pending_.empty(); }
    // `idle`: the board has been idle since the last line went out.
    void feed(sim::Board& board, bool idle) {
        if (pending_.empty() || (sent_ && !idle)) return;
        std::size_t end = pending_.find_first_of("\r\n");
        sent_ = end != std::string::npos;
        // CR LF ends one line, not two.
        if (sent_ && pending_[end] == '\r' && end + 1 < pending_.size() && pending_[end + 1] == '\n') ++end;
        const std::size_t n = sent_ ? end + 1 : pending_.size();
        board.uart0().type(pending_.substr(0, n));
        pending_.erase(0, n);
    }

private:
    std::string pending_;
    bool sent_ = false;  // a line end went out: wait for the answer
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

// On the chip, the firmware's standard output is UART0 (newlib's write hook
// sends each byte with uart0TxOne). Give the host build the same path, so a
// printf lands in the console stream in order with everything else.
ssize_t firmwareStdoutWrite(void*, const char* buf, size_t len) {
    for (size_t i = 0; i < len; ++i)
        while (uart0TxOne(buf[i]) != 0) {
        }
    return static_cast<ssize_t>(len);
}

void routeStdoutToConsole() {
    cookie_io_functions_t io{};
    io.write = firmwareStdoutWrite;
    FILE* f = fopencookie(nullptr, "w", io);
    if (!f) return;
    setvbuf(f, nullptr, _IONBF, 0);
    stdout = f;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"velmor-sim: the Velmor board firmware on the virtual board"};
    std::string flashFile, serial;
    bool trace = false;
    app.add_option("--flash", flashFile, "file behind the non-volatile store (created if missing)");
    app.add_option("--serial", serial,
                   "serve the console on tcp:HOST:PORT instead of the terminal; what the client "
                   "sends goes on the wire as it comes (pasted)");
    std::string pasteFile;
    app.add_option("--paste", pasteFile,
                   "once the board is up, send FILE's bytes to the console at the line rate, "
                   "without waiting for replies (as a paste on a line without flow control)")
        ->check(CLI::ExistingFile);
    app.add_flag("--trace", trace, "print every register access to stderr (after the seed)");
    std::uint64_t seed = 0;
    app.add_option("--seed", seed,
                   "seed of the timing jitter of the board's world (a character's phase on the serial "
                   "line, the switch chip's forwarding time): the same seed repeats a run exactly; "
                   "0: no jitter; default: a random one");
    std::string vcdFile, monitorAt;
    app.add_option("--vcd", vcdFile, "write the switch bus pins to FILE as a VCD waveform");
    bool vcdLinesOnly = false;
    app.add_flag("--vcd-lines-only", vcdLinesOnly,
                 "leave the addr and data vectors out of the VCD (each line is there alone too): "
                 "sigrok-cli reads 1-bit signals only");
    app.add_option("--monitor", monitorAt, "serve the monitor on tcp:HOST:PORT or unix:PATH");
    std::string eepromFile;
    bool noEeprom = false;
    app.add_option("--eeprom", eepromFile, "file behind the 24LC256 EEPROM (created if missing)");
    app.add_flag("--no-eeprom", noEeprom, "no EEPROM fitted on the I2C bus");
    std::string netSpec, pcapFile;
    app.add_option("--net", netSpec,
                   "Ethernet on switch port 0: user[,hostfwd=tcp:HOSTADDR:HOSTPORT-GUESTADDR:GUESTPORT]... "
                   "(user-mode networking, as QEMU's; the board is 10.0.2.15, the host 10.0.2.2) or "
                   "unix:PATH (a SOCK_SEQPACKET socket, one frame a message)");
    app.add_option("--pcap", pcapFile, "record every frame entering the switch chip to FILE (pcap)");
    app.footer("On a terminal, Ctrl-A x quits, Ctrl-A h shows the keys, Ctrl-A Ctrl-A sends Ctrl-A.\n"
               "Ctrl-A c switches between the console and the monitor (prompt \"(velmor) \"),\n"
               "also in piped input, where the lines after it go to the monitor.\n"
               "Input from the terminal, a pipe or a file is typed: each line once the board\n"
               "has answered the one before. With input from a pipe or file, the program\n"
               "exits 0 once the firmware has handled all of it.");
    std::string imageFile;
    app.add_option("--image", imageFile,
                   "run this cross-compiled image (firmware.elf, debug.elf) on an emulated ARM7 "
                   "instead of the firmware built for this machine");
    std::string gdbAt;
    app.add_option("--gdb", gdbAt,
                   "with --image: serve gdb's remote protocol on tcp:HOST:PORT (port 0 takes a free "
                   "one); the core waits at reset for gdb to connect, and the board's time stands "
                   "still while gdb has the core stopped");
    CLI11_PARSE(app, argc, argv);
    if (!gdbAt.empty() && imageFile.empty()) {
        std::fprintf(stderr, "velmor-sim: --gdb needs --image\n");
        return 2;
    }

    // The board writes what the firmware stores through to these files: one
    // it cannot write would lose it (setmac would claim an address that
    // nothing saves).
    for (const auto& [option, path] : {std::pair{"--flash", flashFile}, {"--eeprom", eepromFile}}) {
        if (path.empty()) continue;
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0666);
        if (fd < 0) {
            std::fprintf(stderr, "velmor-sim: %s: cannot write %s: %s\n", option, path.c_str(),
                         std::strerror(errno));
            return 2;
        }
        ::close(fd);
    }

    signal(SIGPIPE, SIG_IGN);
    sim::BoardOptions opt;
    opt.flashFile = flashFile;
    opt.trace = trace;
    if (app.count("--seed") == 0) {
        std::random_device entropy;
        seed = (std::uint64_t{entropy()} << 32 | entropy()) | 1;
    }
    opt.seed = seed;
    if (trace) std::fprintf(stderr, "velmor-sim: seed %llu\n", static_cast<unsigned long long>(seed));
    opt.strict = false;
    opt.eepromFile = eepromFile;
    opt.eepromFitted = !noEeprom;
    sim::Board board(opt);
    std::unique_ptr<sim::VcdWriter> vcd;
    if (!vcdFile.empty()) {
        vcd = std::make_unique<sim::VcdWriter>(board, vcdFile, !vcdLinesOnly);
        if (!vcd->ok()) {
            std::fprintf(stderr, "velmor-sim: cannot write %s: %s\n", vcdFile.c_str(), std::strerror(errno));
            return 2;
        }
        vcdWriter = vcd.get();
    }
    std::unique_ptr<sim::PcapWriter> pcap;
    if (!pcapFile.empty()) {
        pcap = std::make_unique<sim::PcapWriter>(board.zl(), pcapFile);
        if (!pcap->ok()) {
            std::fprintf(stderr, "velmor-sim: cannot write %s: %s\n", pcapFile.c_str(), std::strerror(errno));
            return 2;
        }
    }
    std::unique_ptr<sim::NetLink> net;
    if (!netSpec.empty()) {
        std::string err;
        net = sim::NetLink::open(board, netSpec, err);
        if (!net) {
            std::fprintf(stderr, "velmor-sim: %s\n", err.c_str());
            return 2;
        }
        const std::string about = net->describe();
        for (std::size_t at = 0, end; (end = about.find('\n', at)) != std::string::npos; at = end + 1)
            std::fprintf(stderr, "velmor-sim: %s\n", about.substr(at, end - at).c_str());
    }
    sim::MonitorServer monitor;
    if (!monitorAt.empty()) {
        std::string err;
        if (!monitor.listen(monitorAt, err)) {
            std::fprintf(stderr, "velmor-sim: %s\n", err.c_str());
            return 2;
        }
        std::fprintf(stderr, "velmor-sim: monitor on %s\n", monitor.where().c_str());
    }
    // Ctrl-A c: the monitor has the terminal; the console's output waits.
    bool termMonitor = false;
    std::string held;
    sim::MonitorLine termLine(true);

    // Listening before the console waits for its client: either may
    // connect first.
    sim::GdbStub gdb;
    if (!gdbAt.empty()) {
        std::string err;
        if (!gdb.listen(gdbAt, err)) {
            std::fprintf(stderr, "velmor-sim: %s\n", err.c_str());
            return 2;
        }
    }

    int outFd = STDOUT_FILENO;
    int listenFd = -1, client = -1;
    TelnetFilter telnet;
    if (!serial.empty()) {
        std::string err;
        std::string bound;
        listenFd = sim::listenTcp(serial, 1, err, &bound);
        if (listenFd < 0) {
            std::fprintf(stderr, "velmor-sim: --serial: %s\n", err.c_str());
            return 2;
        }
        std::fprintf(stderr, "velmor-sim: console on tcp:%s, waiting for a connection\n", bound.c_str());
    }
    auto acceptClient = [&] {
        client = accept(listenFd, nullptr, nullptr);
        const unsigned char hello[] = {255, 251, 1, 255, 251, 3};  // WILL ECHO, WILL SGA
        (void)!::write(client, hello, sizeof hello);
        outFd = client;
    };
    if (listenFd >= 0) acceptClient();

    auto flushOutput = [&] {
        std::string s = board.uart0().takeOutput();
        if (termMonitor) {
            held += s;
            if (held.size() > 65536) held.erase(0, held.size() - 65536);
            return;
        }
        if (outFd >= 0) writeAll(outFd, s);
    };
    routeStdoutToConsole();
    flushConsole = flushOutput;
    sim::beforeFaultExit = beforeExit;

    std::unique_ptr<sim::Arm7> arm;
    if (!imageFile.empty()) {
        arm = std::make_unique<sim::Arm7>(board);
        std::string err;
        if (!arm->load(imageFile, err)) {
            std::fprintf(stderr, "velmor-sim: %s\n", err.c_str());
            return 2;
        }
        if (!gdbAt.empty()) arm->attachGdb(gdb);
    } else {
        board.boot(sim::firmwareReset);
    }
    if (!pasteFile.empty()) {
        std::ifstream in(pasteFile, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        board.runUntilIdle();
        board.uart0().type(bytes);
    }

    // Said once, with the register accesses: a board too slow for the wall
    // clock lets its virtual time fall behind.
    auto say = [trace](const std::string& what) {
        if (trace) std::fprintf(stderr, "velmor-sim: %s\n", what.c_str());
    };
    const bool tty = listenFd < 0 && isatty(STDIN_FILENO);
    if (listenFd < 0 && !tty) {
        // Scripted input, as a person at a terminal would type it: a line at
        // a time, each once the firmware is idle after the one before, so
        // no echo is lost to a transmitter still busy with a reply. Stop
        // once the firmware is idle after the last line.
        char buf[4096];
        std::string pending;
        bool eof = false;
        // Ctrl-A c at the start of a line: the lines after it go to the
        // monitor, until the next one. Console output is not held here, so
        // a script reads as a log of what happened in order.
        bool scriptMonitor = false;
        sim::MonitorLine scriptLine(true);
        // With a network, the board keeps serving it (paced to real time)
        // while the next line is awaited.
        std::unique_ptr<sim::Pacer> netPacer;
        if (net) netPacer = std::make_unique<sim::Pacer>(board, wallClock(gdb), say);
        // The network served for a while (or until input is waiting, if
        // asked); true when input is waiting.
        auto serveNet = [&](bool input) {
            flushOutput();
            net->flush();
            std::vector<pollfd> fds{{input ? STDIN_FILENO : -1, POLLIN, 0}};
            int timeout = 10;
            net->prepare(fds, timeout);
            ::poll(fds.data(), fds.size(), timeout);
            net->dispatch(fds);
            return fds[0].revents != 0;
        };
        auto awaitInput = [&] {
            do netPacer->catchUp();
            while (!serveNet(true));
        };
        // With gdb, its Ctrl-C (or a new connection) is seen while the
        // firmware waits for the next line.
        auto awaitInputOrGdb = [&] {
            for (;;) {
                std::vector<pollfd> fds{{STDIN_FILENO, POLLIN, 0}, {gdb.fd(), POLLIN, 0}};
                if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
                if (fds[0].revents || fds[1].revents & (POLLERR | POLLNVAL)) return;
                if (fds[1].revents) {
                    board.runUntilIdle();
                    flushOutput();
                }
            }
        };
        for (;;) {
            if (netPacer) {
                while (!netPacer->settle()) serveNet(false);
            } else {
                board.runUntilIdle();
            }
            flushOutput();
            if (net) net->flush();
            std::size_t end = pending.find_first_of("\r\n");
            if (end == std::string::npos && !eof) {
                if (net) awaitInput();
                else if (gdb.fd() >= 0) awaitInputOrGdb();
                ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
                if (n <= 0) eof = true;
                else pending.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            if (pending.empty()) break;
            if (end == std::string::npos) end = pending.size() - 1;
            if (pending[end] == '\r' && end + 1 < pending.size() && pending[end + 1] == '\n') ++end;
            std::string line = pending.substr(0, end + 1);
            pending.erase(0, end + 1);
            if (line.size() >= 2 && line[0] == kEscape && (line[1] == 'c' || line[1] == 'C')) {
                scriptMonitor = !scriptMonitor;
                line.erase(0, 2);
                writeAll(outFd, scriptMonitor ? std::string("\r\n") + sim::kMonitorPrompt : "\r\n");
                if (line.find_first_not_of("\r\n") == std::string::npos) continue;
            }
            if (scriptMonitor) {
                for (char c : line) writeAll(outFd, scriptLine.feed(board, c));
                continue;
            }
            board.uart0().type(line);
        }
        return 0;
    }

    if (tty) {
        enterRawMode();
        std::fprintf(stderr, "velmor-sim: Ctrl-A x quits, Ctrl-A h for help\r\n");
    }
    sim::Pacer pacer(board, wallClock(gdb), say);
    bool escape = false;
    TypedInput typed;
    for (;;) {
        // With typed input waiting, run until the board has answered.
        bool idle = false;
        if (typed.waiting()) idle = pacer.settle();
        else pacer.catchUp();
        if (tty) typed.feed(board, idle);
        flushOutput();
        monitor.poll(board);
        if (vcd) vcd->flush();
        // With the console client gone, wait for the next one without
        // stopping the board (or its network).
        const int consoleFd = tty ? STDIN_FILENO : (client >= 0 ? client : listenFd);
        std::vector<pollfd> fds{{consoleFd, POLLIN, 0}};
        int timeout = 10;
        if (net) {
            net->flush();
            net->prepare(fds, timeout);
        }
        const int ready = poll(fds.data(), fds.size(), timeout);
        if (net) net->dispatch(fds);
        if (ready <= 0 || !fds[0].revents) continue;
        if (!tty && client < 0) {
            telnet = TelnetFilter{};
            acceptClient();
            continue;
        }
        char buf[512];
        ssize_t n = ::read(fds[0].fd, buf, sizeof buf);
        if (n <= 0) {
            if (tty) return 0;
            close(client);
            client = -1;
            outFd = -1;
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
                        std::fprintf(stderr, "\r\nvelmor-sim keys: Ctrl-A x quit, Ctrl-A c console/monitor, "
                                             "Ctrl-A Ctrl-A send Ctrl-A\r\n");
                    if (c == 'c' || c == 'C') {
                        termMonitor = !termMonitor;
                        if (termMonitor) {
                            writeAll(STDOUT_FILENO, std::string("\r\n") + sim::kMonitorPrompt);
                        } else {
                            writeAll(STDOUT_FILENO, "\r\n");
                            std::string h;
                            h.swap(held);
                            writeAll(outFd, h);
                        }
                    }
                    if (c == kEscape && !termMonitor) in.push_back(c);
                    continue;
                }
                if (c == kEscape) { escape = true; continue; }
                if (termMonitor) {
                    writeAll(STDOUT_FILENO, termLine.feed(board, c));
                    continue;
                }
                in.push_back(c);
            }
        }
        if (tty) {
            typed.add(in);
            typed.feed(board, false);
        } else {
            board.uart0().type(in);
        }
    }
}
