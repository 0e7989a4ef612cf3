// gdb-multiarch against velmor-sim's --gdb stub, with the ARM image on the
// emulated core: breakpoints, single steps, registers and memory of the
// stopped core, and the board going on once gdb detaches.
#include <elf.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"

namespace {

const std::string kFirmware = std::string(VELMOR_ARM_BUILD_DIR) + "/firmware.elf";
const std::string kGdb = "/usr/bin/gdb-multiarch";

bool exists(const std::string& path) { return access(path.c_str(), R_OK) == 0; }

#define REQUIRE_GDB_AND_IMAGE()                                                              \
    do {                                                                                     \
        if (!exists(kGdb)) GTEST_SKIP() << kGdb << " is missing (Debian package gdb-multiarch)"; \
        if (!exists(kFirmware))                                                              \
            GTEST_SKIP() << kFirmware << " is missing: build the ARM images first "          \
                                         "(cmake --preset arm && cmake --build --preset arm)"; \
    } while (0)

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// velmor-sim with the image under --gdb on a free port, console input
// from `input` (then end of input, or held open until closeInput()), under
// a timeout: a stub that hangs fails the test instead of stopping the suite.
class DebuggedSim {
public:
    DebuggedSim(const std::string& input, bool holdInput) {
        char dir[] = "/tmp/velmor-gdb-test-XXXXXX";
        dir_ = mkdtemp(dir);
        int in[2], err[2];
        if (pipe(in) != 0 || pipe(err) != 0) return;
        const std::string cmd = "exec timeout 60 " + test::simHostCommand() + " --image " + kFirmware +
                                " --gdb tcp:127.0.0.1:0 >" + dir_ + "/out";
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], STDIN_FILENO);
            dup2(err[1], STDERR_FILENO);
            for (int fd : {in[0], in[1], err[0], err[1]}) close(fd);
            execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(err[1]);
        input_ = in[1];
        err_ = err[0];
        if (!input.empty() && write(input_, input.data(), input.size()) < 0) return;
        if (!holdInput) closeInput();
        // The port, from the line the stub prints before it waits.
        static const std::regex kListening("gdb on tcp:127\\.0\\.0\\.1:([0-9]+)");
        std::smatch m;
        while (!std::regex_search(stderr_, m, kListening) && readErr(30000)) {
        }
        if (!m.empty()) port = std::stoi(m[1].str());
    }
    ~DebuggedSim() {
        if (pid_ > 0 && status_ < -1) finish();
        std::system(("rm -rf " + dir_).c_str());
    }

    void closeInput() {
        if (input_ >= 0) close(input_);
        input_ = -1;
    }

    // gdb in batch mode: `commands` after connecting, the image's symbols
    // loaded. Its output.
    std::string gdb(const std::vector<std::string>& commands) {
        std::string cmd = "timeout 60 " + kGdb + " -batch -nx -ex 'set architecture armv4t' -ex 'target remote 127.0.0.1:" +
                          std::to_string(port) + "'";
        for (const auto& c : commands) cmd += " -ex '" + c + "'";
        cmd += " " + kFirmware + " >" + dir_ + "/gdb 2>&1 </dev/null";
        std::system(cmd.c_str());
        return readFile(dir_ + "/gdb");
    }

    // Waits for velmor-sim to end: its exit status.
    int finish() {
        closeInput();
        while (readErr(-1)) {
        }
        close(err_);
        int status = 0;
        waitpid(pid_, &status, 0);
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return status_;
    }
    std::string console() const { return readFile(dir_ + "/out"); }
    const std::string& errors() const { return stderr_; }

    int port = 0;

private:
    bool readErr(int timeoutMs) {
        pollfd p{err_, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0) return false;
        char buf[4096];
        const ssize_t n = read(err_, buf, sizeof buf);
        if (n <= 0) return false;
        stderr_.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    std::string dir_;
    pid_t pid_ = -1;
    int input_ = -1, err_ = -1;
    int status_ = -2;
    std::string stderr_;
};

// The value of gdb's `$n = 0x...` (p/x), -1 if it printed none.
long long printed(const std::string& out, int n) {
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("\\$" + std::to_string(n) + " = (0x[0-9a-f]+)"))) return -1;
    return std::stoll(m[1].str(), nullptr, 16);
}

// A register's value in `info registers` (the first listing from `from`).
long long shownRegister(const std::string& out, const std::string& name, std::size_t from = 0) {
    std::smatch m;
    const std::string tail = out.substr(std::min(from, out.size()));
    if (!std::regex_search(tail, m, std::regex("\n" + name + " +0x([0-9a-f]+)"))) return -1;
    return std::stoll(m[1].str(), nullptr, 16);
}

// The image's word at `addr` in flash, from the segment that loads it.
std::uint32_t imageWord(std::uint32_t addr) {
    const std::string f = readFile(kFirmware);
    Elf32_Ehdr eh;
    std::memcpy(&eh, f.data(), sizeof eh);
    for (unsigned i = 0; i < eh.e_phnum; ++i) {
        Elf32_Phdr ph;
        std::memcpy(&ph, f.data() + eh.e_phoff + i * eh.e_phentsize, sizeof ph);
        if (ph.p_type == PT_LOAD && addr >= ph.p_paddr && addr + 4 <= ph.p_paddr + ph.p_filesz) {
            std::uint32_t w;
            std::memcpy(&w, f.data() + ph.p_offset + (addr - ph.p_paddr), 4);
            return w;
        }
    }
    ADD_FAILURE() << "no segment loads 0x" << std::hex << addr;
    return 0;
}

// The remote protocol by hand, as a client other than gdb speaks it.
class RemoteClient {
public:
    explicit RemoteClient(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // as gdb does
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~RemoteClient() {
        if (fd_ >= 0) close(fd_);
    }
    bool connected() const { return fd_ >= 0; }

    // "$data#cs" with the checksum given, or the right one.
    void send(const std::string& data, int checksum = -1) {
        unsigned sum = 0;
        for (unsigned char c : data) sum += c;
        char tail[4];
        std::snprintf(tail, sizeof tail, "#%02x", (checksum < 0 ? sum : static_cast<unsigned>(checksum)) & 0xFF);
        raw("$" + data + tail);
    }
    void raw(const std::string& bytes) { ASSERT_EQ(write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
    // The next byte ('+' or '-' for an ack), '?' after 30 s or at the end.
    char byte() {
        pollfd p{fd_, POLLIN, 0};
        char c = '?';
        if (poll(&p, 1, 30000) <= 0 || read(fd_, &c, 1) != 1) return '?';
        return c;
    }
    // The next packet's data, acknowledged; checks its checksum.
    std::string packet() {
        char c;
        while ((c = byte()) != '$')
            if (c == '?') return "<none>";
        std::string data;
        while ((c = byte()) != '#') {
            if (c == '?') return "<none>";
            data += c;
        }
        const std::string cs{byte(), byte()};
        unsigned sum = 0;
        for (unsigned char d : data) sum += d;
        EXPECT_EQ(std::stoul(cs, nullptr, 16), sum & 0xFF) << data;
        raw("+");
        return data;
    }
    // A command and its reply, after the ack.
    std::string ask(const std::string& data) {
        send(data);
        EXPECT_EQ(byte(), '+') << data;
        return packet();
    }

private:
    int fd_ = -1;
};

std::string littleEndianHex(std::uint32_t v) {
    char s[9];
    std::snprintf(s, sizeof s, "%02x%02x%02x%02x", v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF, v >> 24);
    return s;
}

// The address of the image's function whose (mangled) name has `name` in
// it, from its symbol table; -1 if none.
long long imageFunction(const std::string& name) {
    const std::string f = readFile(kFirmware);
    Elf32_Ehdr eh;
    std::memcpy(&eh, f.data(), sizeof eh);
    auto section = [&](unsigned i) {
        Elf32_Shdr sh;
        std::memcpy(&sh, f.data() + eh.e_shoff + i * eh.e_shentsize, sizeof sh);
        return sh;
    };
    for (unsigned i = 0; i < eh.e_shnum; ++i) {
        const Elf32_Shdr sh = section(i);
        if (sh.sh_type != SHT_SYMTAB) continue;
        const Elf32_Shdr str = section(sh.sh_link);
        for (std::size_t at = sh.sh_offset; at + sizeof(Elf32_Sym) <= sh.sh_offset + sh.sh_size;
             at += sizeof(Elf32_Sym)) {
            Elf32_Sym sym;
            std::memcpy(&sym, f.data() + at, sizeof sym);
            if (ELF32_ST_TYPE(sym.st_info) == STT_FUNC &&
                std::strstr(f.c_str() + str.sh_offset + sym.st_name, name.c_str()))
                return sym.st_value & ~1u;
        }
    }
    return -1;
}

}  // namespace

// What gdb-multiarch does not send for an ARM core (it steps with
// breakpoints of its own): a single step of the core, here the reset
// vector's load of pc; a Ctrl-C while the firmware runs and waits for
// console input; a packet with a bad checksum; one the stub does not know;
// and kill, which ends the run.
TEST(GdbStub, RawProtocolStepsInterruptsAndKills) {
    REQUIRE_GDB_AND_IMAGE();
    ASSERT_EQ(imageWord(0), 0xE59FF018u) << "the reset vector is ldr pc, [pc, #24]";
    const std::uint32_t resetHandler = imageWord(0x20);
    DebuggedSim sim("", true);
    ASSERT_NE(sim.port, 0) << sim.errors();
    RemoteClient gdb(sim.port);
    ASSERT_TRUE(gdb.connected());
    EXPECT_NE(gdb.ask("qSupported:multiprocess+;swbreak+").find("PacketSize="), std::string::npos);
    gdb.send("?", 0x00);
    EXPECT_EQ(gdb.byte(), '-') << "bad checksum";
    EXPECT_EQ(gdb.ask("?"), "T05");
    EXPECT_EQ(gdb.ask("qNoSuchThing"), "");
    EXPECT_EQ(gdb.ask("p10"), littleEndianHex(0xD3)) << "cpsr at reset";
    gdb.send("s");
    EXPECT_EQ(gdb.byte(), '+');
    EXPECT_EQ(gdb.packet(), "T05");
    EXPECT_EQ(gdb.ask("pf"), littleEndianHex(resetHandler));
    // The whole register file: r0-r15, cpsr.
    const std::string regs = gdb.ask("g");
    ASSERT_EQ(regs.size(), 17u * 8);
    EXPECT_EQ(regs.substr(15 * 8, 8), littleEndianHex(resetHandler));
    EXPECT_EQ(regs.substr(16 * 8, 8), littleEndianHex(0xD3));
    gdb.send("c");
    EXPECT_EQ(gdb.byte(), '+');
    gdb.raw("\x03");
    EXPECT_EQ(gdb.packet(), "T02");
    EXPECT_NE(gdb.ask("pf"), littleEndianHex(resetHandler)) << "the core ran";
    gdb.send("k");
    EXPECT_EQ(gdb.byte(), '+');
    EXPECT_EQ(sim.finish(), 0) << sim.errors();
    EXPECT_NE(sim.errors().find("killed from gdb"), std::string::npos) << sim.errors();
}

// The switch chip's interrupt (a link change frame queued from the monitor)
// runs the routine: gdb stops at its first instruction in IRQ mode. Once
// gdb detaches the routine goes on and the console shows the event.
TEST(GdbStub, BreakpointStopsTheSwitchInterruptRoutine) {
    REQUIRE_GDB_AND_IMAGE();
    DebuggedSim sim("\x01" "c\rctrl1 link 2\r", false);
    ASSERT_NE(sim.port, 0) << sim.errors();
    const std::string out = sim.gdb({"break zarlinkIsr", "continue", "info registers", "info symbol $pc"});
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("Breakpoint 1 at 0x([0-9a-f]+)"))) << out << sim.errors();
    const long long at = std::stoll(m[1].str(), nullptr, 16);
    EXPECT_TRUE(std::regex_search(out, std::regex("\nBreakpoint 1, .*zarlinkIsr \\(\\)"))) << out;
    EXPECT_EQ(shownRegister(out, "pc"), at) << out;
    // At the routine's entry (or where gdb's prologue analysis puts the
    // breakpoint, an instruction or so on).
    const long long entry = imageFunction("zarlinkIsr");
    EXPECT_GE(at, entry);
    EXPECT_LT(at, entry + 16);
    EXPECT_TRUE(std::regex_search(out, std::regex("\nzarlinkIsr\\(\\)( \\+ [0-9]+)? in section \\.text|"
                                                  "\n\\(anonymous namespace\\)::zarlinkIsr\\(\\)( \\+ [0-9]+)? in section \\.text")))
        << out;
    const long long cpsr = shownRegister(out, "cpsr");
    EXPECT_EQ(cpsr & 0x1F, 0x12) << "IRQ mode: " << out;
    EXPECT_EQ(cpsr & 0x80, 0x80) << "IRQ masked in the routine: " << out;
    const long long sp = shownRegister(out, "sp");
    EXPECT_GE(sp, 0x40000000);
    EXPECT_LT(sp, 0x40008000);
    EXPECT_EQ(sim.finish(), 0) << sim.errors();
    EXPECT_NE(sim.console().find("IRQ CTRL1: port[02]"), std::string::npos) << sim.console();
}

// From reset to main, one single step (main is Thumb code), then on to the
// CPSR guard that main calls before its loop, ARM code entered through the
// linker's interworking stub with lr just past the call in main; flash read
// against the image's bytes, a register and an SRAM word written and read
// back; after gdb detaches the firmware boots to its prompt.
TEST(GdbStub, StepsAndAccessesTheStoppedCore) {
    REQUIRE_GDB_AND_IMAGE();
    DebuggedSim sim("", false);
    ASSERT_NE(sim.port, 0) << sim.errors();
    const std::string out = sim.gdb({"info registers", "break main", "continue", "stepi", "p/x $pc", "p/x $cpsr",
                                     "break enableIRQ", "continue", "info symbol $pc", "p/x $lr", "x/x 0",
                                     "set $r0 = 0x12345678", "p/x $r0", "set {unsigned int}0x40007000 = 0xcafef00d",
                                     "p/x *(unsigned int*)0x40007000", "x/x 0x80000000"});
    // At reset: pc 0, Supervisor mode with IRQ and FIQ masked.
    EXPECT_EQ(shownRegister(out, "pc"), 0) << out << sim.errors();
    EXPECT_EQ(shownRegister(out, "cpsr"), 0xD3) << out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("Breakpoint 1 at 0x([0-9a-f]+)"))) << out;
    const auto at = static_cast<std::uint32_t>(std::stoll(m[1].str(), nullptr, 16));
    EXPECT_TRUE(std::regex_search(out, std::regex("\nBreakpoint 1, main \\(\\)"))) << out;
    // A Thumb instruction is a halfword; a call (BL) is a pair of them.
    auto halfword = [](std::uint32_t addr) { return (imageWord(addr & ~3u) >> (addr & 2) * 8) & 0xFFFF; };
    auto isCallPrefix = [](std::uint32_t h) { return (h & 0xF800) == 0xF000; };
    EXPECT_EQ(printed(out, 1), at + (isCallPrefix(halfword(at)) ? 4 : 2)) << out;
    EXPECT_EQ(printed(out, 2) & 0x20, 0x20) << "Thumb state in main: " << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("\nBreakpoint 2, (0x[0-9a-f]+ in )?enableIRQ \\(\\)"))) << out;
    EXPECT_NE(out.find("enableIRQ() in section .text"), std::string::npos) << out;
    const long long lr = printed(out, 3);
    ASSERT_GT(lr, 4) << out;
    const auto ret = static_cast<std::uint32_t>(lr);
    EXPECT_EQ(ret & 1, 1u) << "returns to Thumb state: " << out;
    EXPECT_TRUE(ret - 1 > at && isCallPrefix(halfword(ret - 5)) && (halfword(ret - 3) & 0xF800) == 0xF800)
        << "lr just past a call in main: " << out;
    char word[16];
    std::snprintf(word, sizeof word, "0x%08x", imageWord(0));
    EXPECT_TRUE(std::regex_search(out, std::regex(std::string("\n0x0( <[^>]*>)?:\t") + word)))
        << "the reset vector " << word << ": " << out;
    EXPECT_EQ(printed(out, 4), 0x12345678) << out;
    EXPECT_EQ(printed(out, 5), 0xcafef00d) << out;
    EXPECT_NE(out.find("Cannot access memory at address 0x80000000"), std::string::npos) << out;
    EXPECT_EQ(sim.finish(), 0) << sim.errors();
    EXPECT_EQ(sim.console().substr(0, std::strlen(test::kPrompt)), test::kPrompt) << sim.console();
}
