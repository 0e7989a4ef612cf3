// velmor-sim: the board's firmware, built for this machine (or its ARM
// image on the emulated core), running on the virtual board. The console is
// on the terminal, a pipe, a TCP port or a pseudo-terminal.
//
// One loop runs every kind of session: each turn runs the board (as far as
// the wall clock allows, when people or peers watch; until it is idle, for
// a script), hands the console's output to its end, serves the monitor,
// the network and gdb, and waits for the next input.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "board/seam.h"
#include "services/uart0.h"
#include "sim/board.h"
#include "sim/emu/arm7.h"
#include "sim/emu/gdbstub.h"
#include "sim/monitor.h"
#include "sim/net.h"
#include "sim/pacer.h"
#include "sim/pcap.h"
#include "sim/serialport.h"
#include "sim/vcd.h"

namespace {

// --- options -------------------------------------------------------------------

struct Options {
    std::string flash, serial, paste, vcd, monitor, eeprom, net, pcap, image, gdb;
    bool trace = false, vcdLinesOnly = false, noEeprom = false, irqExact = false;
    std::uint64_t seed = 0;
};

struct OptionEntry {
    const char* name;
    std::variant<std::string Options::*, bool Options::*, std::uint64_t Options::*> field;
    const char* help;
    bool existingFile = false;
};

const OptionEntry kOptions[] = {
    {"--flash", &Options::flash, "file behind the non-volatile store (created if missing)"},
    {"--serial", &Options::serial,
     "serve the console on tcp:HOST:PORT (telnet and RFC 2217 clients, or raw TCP) or on a "
     "pseudo-terminal: pty, or pty:LINK with a symbolic link LINK to it; what the client sends "
     "goes on the wire as it comes (pasted)"},
    {"--paste", &Options::paste,
     "once the board is up, send FILE's bytes to the console at the line rate, without waiting "
     "for replies (as a paste on a line without flow control)",
     true},
    {"--trace", &Options::trace, "print every register access to stderr (after the seed)"},
    {"--seed", &Options::seed,
     "seed of the timing jitter of the board's world (a character's phase on the serial line, the "
     "switch chip's forwarding time): the same seed repeats a run exactly; 0: no jitter; default: "
     "a random one"},
    {"--vcd", &Options::vcd, "write the switch bus pins to FILE as a VCD waveform"},
    {"--vcd-lines-only", &Options::vcdLinesOnly,
     "leave the addr and data vectors out of the VCD (each line is there alone too): sigrok-cli "
     "reads 1-bit signals only"},
    {"--monitor", &Options::monitor, "serve the monitor on tcp:HOST:PORT or unix:PATH"},
    {"--eeprom", &Options::eeprom, "file behind the 24LC256 EEPROM (created if missing)"},
    {"--no-eeprom", &Options::noEeprom, "no EEPROM fitted on the I2C bus"},
    {"--net", &Options::net,
     "Ethernet on switch port 0: user[,hostfwd=tcp:HOSTADDR:HOSTPORT-GUESTADDR:GUESTPORT]... "
     "(user-mode networking, as QEMU's; the board is 10.0.2.15, the host 10.0.2.2) or unix:PATH "
     "(a SOCK_SEQPACKET socket, one frame a message)"},
    {"--pcap", &Options::pcap, "record every frame entering the switch chip to FILE (pcap)"},
    {"--image", &Options::image,
     "run this cross-compiled image (firmware.elf, debug.elf) on an emulated ARM7 instead of the "
     "firmware built for this machine"},
    {"--gdb", &Options::gdb,
     "with --image: serve gdb's remote protocol on tcp:HOST:PORT (port 0 takes a free one); the "
     "core waits at reset for gdb to connect, and the board's time stands still while gdb has the "
     "core stopped"},
    {"--irq-exact", &Options::irqExact,
     "with --image: take each interrupt right after the instruction at which it becomes pending, "
     "not where the emulator's block ends (slower)"},
};

constexpr const char* kFooter =
    "On a terminal, Ctrl-A x quits, Ctrl-A h shows the keys, Ctrl-A Ctrl-A sends Ctrl-A.\n"
    "Ctrl-A c switches between the console and the monitor (prompt \"(velmor) \"),\n"
    "also in piped input, where the lines after it go to the monitor.\n"
    "Input from the terminal, a pipe or a file is typed: each line once the board\n"
    "has answered the one before. With input from a pipe or file, the program\n"
    "exits 0 once the firmware has handled all of it.";

void addOptions(CLI::App& app, Options& o) {
    for (const OptionEntry& entry : kOptions) {
        std::visit(
            [&](auto field) {
                using T = std::remove_reference_t<decltype(o.*field)>;
                if constexpr (std::is_same_v<T, bool>) {
                    app.add_flag(entry.name, o.*field, entry.help);
                } else {
                    CLI::Option* opt = app.add_option(entry.name, o.*field, entry.help);
                    if (entry.existingFile) opt->check(CLI::ExistingFile);
                }
            },
            entry.field);
    }
    app.footer(kFooter);
}

// --- the terminal, and what must happen on the way out ---------------------------

constexpr char kEscape = 0x01;  // Ctrl-A, as in QEMU

termios savedTermios;
volatile sig_atomic_t rawMode = 0;

void restoreTerminal() {
    if (rawMode) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTermios);
        rawMode = 0;
    }
}

void enterRawMode() {
    if (tcgetattr(STDIN_FILENO, &savedTermios) != 0) return;
    termios raw = savedTermios;
    cfmakeraw(&raw);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw);
    rawMode = 1;
}

// A signal that ends the program leaves the terminal and the file system
// as they were (both calls are safe in a handler).
void onEndingSignal(int sig) {
    restoreTerminal();
    sim::removeSerialLink();
    signal(sig, SIG_DFL);
    raise(sig);
}

void writeAll(int fd, const std::string& s) {
    std::size_t done = 0;
    while (done < s.size()) {
        const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

void say(const std::string& what) { std::fprintf(stderr, "velmor-sim: %s\n", what.c_str()); }

// On the chip, the firmware's standard output is UART0 (newlib's write
// hook sends each byte with uart0TxOne). The host build gets the same path,
// so a printf lands in the console stream in order with everything else.
// An emulated image has its own: the program's stdout stays its own then.
ssize_t firmwareStdoutWrite(void*, const char* buf, size_t len) {
    for (size_t i = 0; i < len; ++i)
        while (uart0TxOne(buf[i]) != 0) cpu::spin();
    return static_cast<ssize_t>(len);
}

void routeStdoutToFirmwareConsole() {
    cookie_io_functions_t io{};
    io.write = firmwareStdoutWrite;
    FILE* f = fopencookie(nullptr, "w", io);
    if (!f) return;
    setvbuf(f, nullptr, _IONBF, 0);
    stdout = f;
}

// The wall clock the pacer keeps virtual time behind: steady time without
// the time gdb held the core stopped (the board's time stands still then).
sim::Pacer::WallClock wallClock(const sim::GdbStub& gdb) {
    return [&gdb] {
        const auto t = std::chrono::steady_clock::now().time_since_epoch() - gdb.stoppedTime();
        return static_cast<sim::Time>(std::chrono::duration_cast<std::chrono::nanoseconds>(t).count());
    };
}

// --- the console's far end ---------------------------------------------------------

// Where the console's input comes from and its output goes.
class ConsoleEnd {
public:
    virtual ~ConsoleEnd() = default;
    // Someone watches: the board's time follows the wall clock.
    virtual bool paced() const = 0;
    // Input is waiting for the board to answer what went before, or the
    // input's end for the board to finish: run until idle.
    virtual bool waiting() const { return false; }
    // After the board ran; `idle`: it is idle now.
    virtual void feed(sim::Board&, bool /*idle*/) {}
    // Everything is handled: the program ends with status 0.
    virtual bool finished() const { return false; }
    virtual void prepare(std::vector<pollfd>& fds, int& timeoutMs) = 0;
    // After poll(); false ends the program (with status 0).
    virtual bool dispatch(sim::Board& board, const std::vector<pollfd>& fds) = 0;
    virtual void output(const std::string& text) = 0;
};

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

// The terminal in raw mode: typed input, Ctrl-A keys, and the monitor on
// Ctrl-A c (the console's output waits meanwhile).
class TerminalEnd final : public ConsoleEnd {
public:
    TerminalEnd() {
        enterRawMode();
        std::fprintf(stderr, "velmor-sim: Ctrl-A x quits, Ctrl-A h for help\r\n");
    }
    bool paced() const override { return true; }
    bool waiting() const override { return typed_.waiting(); }
    void feed(sim::Board& board, bool idle) override { typed_.feed(board, idle); }
    void prepare(std::vector<pollfd>& fds, int&) override {
        at_ = fds.size();
        fds.push_back({STDIN_FILENO, POLLIN, 0});
    }
    bool dispatch(sim::Board& board, const std::vector<pollfd>& fds) override;
    void output(const std::string& text) override {
        if (!monitor_) return writeAll(STDOUT_FILENO, text);
        held_ += text;
        if (held_.size() > 65536) held_.erase(0, held_.size() - 65536);
    }

private:
    bool key(sim::Board& board, char c, std::string& in);

    std::size_t at_ = 0;
    TypedInput typed_;
    bool escape_ = false, monitor_ = false;
    std::string held_;
    sim::MonitorLine line_{true};
};

bool TerminalEnd::dispatch(sim::Board& board, const std::vector<pollfd>& fds) {
    if (!fds[at_].revents) return true;
    char buf[512];
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) return false;
    std::string in;
    for (ssize_t i = 0; i < n; ++i)
        if (!key(board, buf[i], in)) return false;
    typed_.add(in);
    return true;
}

// One key: Ctrl-A and the key after it are the program's, the rest the
// console's or, while it has the terminal, the monitor's.
bool TerminalEnd::key(sim::Board& board, char c, std::string& in) {
    if (escape_) {
        escape_ = false;
        switch (c) {
            case 'x': case 'X': return false;
            case 'h': case 'H':
                std::fprintf(stderr, "\r\nvelmor-sim keys: Ctrl-A x quit, Ctrl-A c console/monitor, "
                                     "Ctrl-A Ctrl-A send Ctrl-A\r\n");
                break;
            case 'c': case 'C':
                monitor_ = !monitor_;
                writeAll(STDOUT_FILENO, monitor_ ? std::string("\r\n") + sim::kMonitorPrompt : "\r\n");
                if (!monitor_) {
                    std::string h;
                    h.swap(held_);
                    writeAll(STDOUT_FILENO, h);
                }
                break;
            case kEscape:
                if (!monitor_) in.push_back(c);
                break;
        }
        return true;
    }
    if (c == kEscape) escape_ = true;
    else if (monitor_) writeAll(STDOUT_FILENO, line_.feed(board, c));
    else in.push_back(c);
    return true;
}

// Scripted input from a pipe or file, as a person at a terminal would type
// it: a line at a time, each once the firmware is idle after the one
// before, so no echo is lost to a transmitter still busy with a reply.
// Ctrl-A c at the start of a line: the lines after it go to the monitor,
// until the next one. Console output is not held, so a script reads as a
// log of what happened in order. Done once the firmware is idle after the
// last line.
class ScriptEnd final : public ConsoleEnd {
public:
    bool paced() const override { return false; }
    bool waiting() const override { return sent_ || eof_ || nextLine() != std::string::npos; }
    void feed(sim::Board& board, bool idle) override;
    bool finished() const override { return eof_ && pending_.empty() && !sent_; }
    void prepare(std::vector<pollfd>& fds, int&) override {
        at_ = fds.size();
        fds.push_back({eof_ ? -1 : STDIN_FILENO, POLLIN, 0});
    }
    bool dispatch(sim::Board&, const std::vector<pollfd>& fds) override {
        if (!fds[at_].revents) return true;
        char buf[4096];
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) eof_ = true;
        else pending_.append(buf, static_cast<std::size_t>(n));
        return true;
    }
    void output(const std::string& text) override { writeAll(STDOUT_FILENO, text); }

private:
    // The end of the next whole line (the rest, at the input's end).
    std::size_t nextLine() const {
        const std::size_t end = pending_.find_first_of("\r\n");
        if (end != std::string::npos || !eof_ || pending_.empty()) return end;
        return pending_.size() - 1;
    }

    std::size_t at_ = 0;
    std::string pending_;
    bool eof_ = false, sent_ = false, monitor_ = false;
    sim::MonitorLine line_{true};
};

void ScriptEnd::feed(sim::Board& board, bool idle) {
    if (!idle) return;
    sent_ = false;
    std::size_t end = nextLine();
    if (end == std::string::npos) return;
    if (pending_[end] == '\r' && end + 1 < pending_.size() && pending_[end + 1] == '\n') ++end;
    std::string line = pending_.substr(0, end + 1);
    pending_.erase(0, end + 1);
    if (line.size() >= 2 && line[0] == kEscape && (line[1] == 'c' || line[1] == 'C')) {
        monitor_ = !monitor_;
        line.erase(0, 2);
        writeAll(STDOUT_FILENO, monitor_ ? std::string("\r\n") + sim::kMonitorPrompt : "\r\n");
        if (line.find_first_not_of("\r\n") == std::string::npos) return;
    }
    if (monitor_) {
        for (char c : line) writeAll(STDOUT_FILENO, line_.feed(board, c));
    } else {
        board.uart0().type(line);
    }
    sent_ = true;
}

// A --serial client: what it sends is pasted, as it comes.
class SerialEnd final : public ConsoleEnd {
public:
    explicit SerialEnd(std::unique_ptr<sim::SerialServer> server) : server_(std::move(server)) {}
    bool paced() const override { return true; }
    void prepare(std::vector<pollfd>& fds, int& timeoutMs) override { server_->prepare(fds, timeoutMs); }
    bool dispatch(sim::Board&, const std::vector<pollfd>& fds) override {
        server_->dispatch(fds);
        return true;
    }
    void output(const std::string& text) override { server_->send(text); }

private:
    std::unique_ptr<sim::SerialServer> server_;
};

// --- the loop ----------------------------------------------------------------------

struct World {
    sim::Board& board;
    ConsoleEnd& console;
    sim::MonitorServer& monitor;
    sim::GdbStub& gdb;
    sim::NetLink* net;
    sim::VcdWriter* vcd;
    bool trace;
};

int run(World& w) {
    sim::Board& board = w.board;
    // With people or peers watching (a terminal, a serial client, the
    // network), virtual time follows the wall clock; a script alone runs
    // as fast as the board goes.
    const bool paced = w.console.paced() || w.net;
    // Said once, with the register accesses: a board too slow for the
    // wall clock lets its virtual time fall behind.
    sim::Pacer pacer(board, wallClock(w.gdb), [&w](const std::string& what) {
        if (w.trace) say(what);
    });
    for (;;) {
        bool idle = true;
        if (!paced) board.runUntilIdle();
        else if (w.console.waiting()) idle = pacer.settle();
        else {
            pacer.catchUp();
            idle = false;
        }
        w.console.output(board.uart0().takeOutput());
        w.console.feed(board, idle);
        if (w.net) w.net->flush();
        if (w.vcd) w.vcd->flush();
        w.monitor.poll(board);
        if (w.console.finished()) return 0;

        std::vector<pollfd> fds;
        int timeout = 10;
        if (!paced) timeout = w.console.waiting() ? 0 : w.monitor.listening() ? 10 : -1;
        w.console.prepare(fds, timeout);
        // While a script waits for its next line, gdb's Ctrl-C (or a new
        // gdb) is seen: the core's next run serves it.
        if (!paced && w.gdb.fd() >= 0) fds.push_back({w.gdb.fd(), POLLIN, 0});
        if (w.net) w.net->prepare(fds, timeout);
        if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return 1;
        if (w.net) w.net->dispatch(fds);
        if (!w.console.dispatch(board, fds)) return 0;
    }
}

// Set with --vcd: the waveform is flushed before a fault ends the program.
// What the console printed up to a fault (or a power cut) still reaches
// its reader.
sim::VcdWriter* vcdWriter = nullptr;
ConsoleEnd* console = nullptr;

void leaveHost() {
    restoreTerminal();
    sim::removeSerialLink();
}

void flushBeforeFault() {
    if (console) console->output(sim::Board::current().uart0().takeOutput());
    if (vcdWriter) vcdWriter->flush();
    leaveHost();
}

// The board writes what the firmware stores through to these files: one
// it cannot write would lose it (setmac would claim an address that
// nothing saves).
bool storeFilesWritable(const Options& o) {
    for (const auto& [option, path] : {std::pair{"--flash", o.flash}, {"--eeprom", o.eeprom}}) {
        if (path.empty()) continue;
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0666);
        if (fd < 0) {
            std::fprintf(stderr, "velmor-sim: %s: cannot write %s: %s\n", option, path.c_str(), std::strerror(errno));
            return false;
        }
        ::close(fd);
    }
    return true;
}

sim::BoardOptions boardOptions(const Options& o, bool seedGiven) {
    sim::BoardOptions b;
    b.flashFile = o.flash;
    b.trace = o.trace;
    b.seed = o.seed;
    if (!seedGiven) {
        std::random_device entropy;
        b.seed = (std::uint64_t{entropy()} << 32 | entropy()) | 1;
    }
    b.strict = false;
    b.eepromFile = o.eeprom;
    b.eepromFitted = !o.noEeprom;
    return b;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"velmor-sim: the Velmor board firmware on the virtual board"};
    Options o;
    addOptions(app, o);
    CLI11_PARSE(app, argc, argv);
    if ((!o.gdb.empty() || o.irqExact) && o.image.empty()) {
        std::fprintf(stderr, "velmor-sim: %s needs --image\n", o.irqExact ? "--irq-exact" : "--gdb");
        return 2;
    }
    if (!storeFilesWritable(o)) return 2;

    signal(SIGPIPE, SIG_IGN);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) signal(sig, onEndingSignal);
    std::atexit(leaveHost);
    sim::beforeFaultExit = flushBeforeFault;
    const sim::BoardOptions bo = boardOptions(o, app.count("--seed") != 0);
    if (o.trace) std::fprintf(stderr, "velmor-sim: seed %llu\n", static_cast<unsigned long long>(bo.seed));
    sim::Board board(bo);

    auto fail = [](const std::string& why) {
        say(why);
        return 2;
    };
    std::unique_ptr<sim::VcdWriter> vcd;
    if (!o.vcd.empty()) {
        vcd = std::make_unique<sim::VcdWriter>(board, o.vcd, !o.vcdLinesOnly);
        if (!vcd->ok()) return fail("cannot write " + o.vcd + ": " + std::strerror(errno));
        vcdWriter = vcd.get();
    }
    std::unique_ptr<sim::PcapWriter> pcap;
    if (!o.pcap.empty()) {
        pcap = std::make_unique<sim::PcapWriter>(board.zl(), o.pcap);
        if (!pcap->ok()) return fail("cannot write " + o.pcap + ": " + std::strerror(errno));
    }
    std::string err;
    std::unique_ptr<sim::NetLink> net;
    if (!o.net.empty()) {
        if (!(net = sim::NetLink::open(board, o.net, err))) return fail(err);
        const std::string about = net->describe();
        for (std::size_t at = 0, end; (end = about.find('\n', at)) != std::string::npos; at = end + 1)
            say(about.substr(at, end - at));
    }
    sim::MonitorServer monitor;
    if (!o.monitor.empty()) {
        if (!monitor.listen(o.monitor, err)) return fail(err);
        say("monitor on " + monitor.where());
    }
    // Listening before the console waits for its client: either may
    // connect first.
    sim::GdbStub gdb;
    if (!o.gdb.empty() && !gdb.listen(o.gdb, err)) return fail(err);

    std::unique_ptr<ConsoleEnd> end;
    if (!o.serial.empty()) {
        auto server = sim::SerialServer::open(board, o.serial, err);
        if (!server) return fail(err);
        say("console on " + server->where() + ", waiting for a connection");
        // The client sees the board start.
        server->waitForClient();
        end = std::make_unique<SerialEnd>(std::move(server));
    } else if (isatty(STDIN_FILENO)) {
        end = std::make_unique<TerminalEnd>();
    } else {
        end = std::make_unique<ScriptEnd>();
    }
    console = end.get();

    std::unique_ptr<sim::Arm7> arm;
    if (!o.image.empty()) {
        arm = std::make_unique<sim::Arm7>(board);
        if (!arm->load(o.image, err)) return fail(err);
        arm->exactInterrupts(o.irqExact);
        if (!o.gdb.empty()) arm->attachGdb(gdb);
    } else {
        routeStdoutToFirmwareConsole();
        board.boot(sim::firmwareReset);
    }
    if (!o.paste.empty()) {
        std::ifstream in(o.paste, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        board.runUntilIdle();
        board.uart0().type(bytes);
    }
    World world{board, *end, monitor, gdb, net.get(), vcd.get(), o.trace};
    const int status = run(world);
    console = nullptr;
    vcdWriter = nullptr;
    return status;
}
