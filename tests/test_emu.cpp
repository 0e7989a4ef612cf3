// The cross-compiled images on the emulated ARM7 against the virtual board:
// the same console as the host build, the boot loader's checksum rule, the
// pin test image's pins, and faults that stop the run loudly.
#include <elf.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "emu_image.h"
#include "harness.h"
#include "sim/emu/arm7.h"

namespace {

using test::tinyImage;

const std::string kArmDir = test::armBuildDir();
const std::string kFirmware = kArmDir + "/firmware.elf";
const std::string kDebug = kArmDir + "/debug.elf";

bool exists(const std::string& path) { return access(path.c_str(), R_OK) == 0; }

#define REQUIRE_HOST_MATCHING_ARM()                                                   \
    do {                                                                              \
        if (!VELMOR_HOST_MATCHES_ARM)                                                 \
            GTEST_SKIP() << "this host build's modules differ from the ARM images'";  \
    } while (0)

#define REQUIRE_IMAGE(path)                                                              \
    do {                                                                                 \
        if (!exists(path)) GTEST_SKIP() << path << " is missing: build the ARM images first " \
                                                   "(cmake --preset arm && cmake --build --preset arm)"; \
    } while (0)

std::vector<char> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const std::string& path, const std::vector<char>& bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

struct SimResult {
    int status;
    std::string out, err;
};

// velmor-sim as a user runs it, console input from a file.
SimResult runSim(const std::string& input, const std::string& args) {
    char dir[] = "/tmp/velmor-emu-test-XXXXXX";
    const std::string d = mkdtemp(dir);
    writeFile(d + "/in", std::vector<char>(input.begin(), input.end()));
    const std::string cmd = test::simHostCommand() + " " + args + " <" + d + "/in >" + d +
                            "/out 2>" + d + "/err";
    const int status = std::system(cmd.c_str());
    const auto out = readFile(d + "/out"), err = readFile(d + "/err");
    std::system(("rm -rf " + d).c_str());
    return {WEXITSTATUS(status), {out.begin(), out.end()}, {err.begin(), err.end()}};
}

// ARM encodings used by the tiny images.
constexpr std::uint32_t branch(std::uint32_t from, std::uint32_t to) {
    return 0xEA000000u | (((to - from - 8) >> 2) & 0x00FFFFFFu);
}
constexpr std::uint32_t kSelf = 0xEAFFFFFE;  // b .
// Vectors: reset to 0x40, SWI to 0x60, the rest spin.
std::vector<std::uint32_t> vectors() {
    std::vector<std::uint32_t> w(0x80 / 4, kSelf);
    w[0] = branch(0x00, 0x40);
    w[2] = branch(0x08, 0x60);
    return w;
}
std::vector<std::uint32_t> withCode(std::vector<std::uint32_t> code, std::vector<std::uint32_t> swi = {kSelf}) {
    auto w = vectors();
    for (std::size_t i = 0; i < code.size(); ++i) w[0x40 / 4 + i] = code[i];
    for (std::size_t i = 0; i < swi.size(); ++i) w[0x60 / 4 + i] = swi[i];
    return w;
}

void runImage(const std::string& path) {
    sim::Board board;
    sim::Arm7 arm(board);
    std::string err;
    if (!arm.load(path, err)) {
        std::fprintf(stderr, "%s\n", err.c_str());
        std::exit(2);
    }
    board.runUntilIdle(sim::kSec);
    std::exit(0);
}

}  // namespace

TEST(EmulatedImage, BootsToTheFirstPrompt) {
    REQUIRE_IMAGE(kFirmware);
    FRESH_PROCESS({
        sim::Board board;
        sim::Arm7 arm(board);
        std::string err;
        ASSERT_TRUE(arm.load(kFirmware, err)) << err;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(board.runUntilIdle());
        const std::chrono::duration<double, std::milli> wall = std::chrono::steady_clock::now() - start;
        const std::string out = board.uart0().takeOutput();
        EXPECT_EQ(out.substr(0, std::strlen(test::kPrompt)), test::kPrompt);
        EXPECT_GT(arm.instructions(), 0u);
        // A figure for the record, not a check: wall time depends on the host.
        std::printf("[ figures  ] reset to idle after the first prompt: %llu instructions, "
                    "%.3f ms virtual, %.1f ms wall\n",
                    static_cast<unsigned long long>(arm.instructions()), board.clock().now() / 1e6,
                    wall.count());
        // What the host build's start-up drives too: the switch chip was
        // brought up through the bus pins.
        EXPECT_GT(board.accessCount(), 1000u);
    });
}

// The same keystrokes give the same console, byte for byte, whether the
// firmware runs as a host program or as the ARM image: plain commands, and
// the switch's interrupt (EINT0) with an interrupt frame, a link change and
// an ARP request for the board, driven from the monitor (Ctrl-A c).
TEST(EmulatedImage, ConsoleTranscriptMatchesTheHostBuild) {
    REQUIRE_IMAGE(kFirmware);
    REQUIRE_HOST_MATCHING_ARM();
    const std::vector<std::string> inputs = {
        "help\recho 0\rzl read fff\rquick\rbogus\r",
        "\x01" "c\rplug 0\rplug 2\rctrl1 link 2\r"
        "frame inject 0 ff ff ff ff ff ff 00 11 22 33 44 55 08 06 00 01 08 00 06 04 00 01 "
        "00 11 22 33 44 55 0a 00 02 02 00 00 00 00 00 00 0a 00 02 0f\rports\r"
        "\x01" "c\revent\rframes\rquick 2\r",
    };
    for (const auto& input : inputs) {
        const SimResult host = runSim(input, "");
        const SimResult emu = runSim(input, "--image " + kFirmware);
        EXPECT_EQ(host.status, 0) << host.err;
        EXPECT_EQ(emu.status, 0) << emu.err;
        EXPECT_GT(host.out.size(), 200u);
        EXPECT_EQ(emu.out, host.out) << "input: " << input;
    }
}

// The chip's boot loader starts an image only when its eight vector words
// sum to zero; so does the emulator, with a message that says why.
TEST(EmulatedImage, RefusesAnImageWithABadVectorChecksum) {
    REQUIRE_IMAGE(kFirmware);
    auto f = readFile(kFirmware);
    Elf32_Ehdr eh;
    std::memcpy(&eh, f.data(), sizeof eh);
    std::size_t vecOffset = 0;
    for (unsigned i = 0; i < eh.e_phnum; ++i) {
        Elf32_Phdr ph;
        std::memcpy(&ph, f.data() + eh.e_phoff + i * eh.e_phentsize, sizeof ph);
        if (ph.p_type == PT_LOAD && ph.p_paddr == 0 && ph.p_filesz >= 32) vecOffset = ph.p_offset;
    }
    ASSERT_NE(vecOffset, 0u) << "no segment loads the vectors";
    f[vecOffset + 0x14] = static_cast<char>(f[vecOffset + 0x14] ^ 0x01);
    const std::string bad = "/tmp/velmor-emu-badsum-" + std::to_string(getpid()) + ".elf";
    writeFile(bad, f);
    const SimResult r = runSim("help\r", "--image " + bad);
    std::remove(bad.c_str());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "") << "the firmware must not run at all";
    EXPECT_NE(r.err.find("the eight vector words sum to 0x"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("the boot loader would not start it"), std::string::npos) << r.err;
}

TEST(EmulatedImage, DebugImageLeavesEveryPinAHighOutput) {
    REQUIRE_IMAGE(kDebug);
    FRESH_PROCESS({
        sim::Board board;
        sim::Arm7 arm(board);
        std::string err;
        ASSERT_TRUE(arm.load(kDebug, err)) << err;
        EXPECT_TRUE(board.runUntilIdle()) << "the image ends in its loop";
        for (int port = 0; port < 2; ++port) {
            EXPECT_EQ(board.gpio().direction(port), 0xFFFFFFFFu) << "port " << port;
            EXPECT_EQ(board.gpio().levels(port), 0xFFFFFFFFu) << "port " << port;
        }
        for (int pin = 0; pin < 32; ++pin) EXPECT_EQ(board.gpio().function(0, pin), 0u);
    });
}

// Faults stop the run with the cause, the pc and the registers.
struct FaultCase {
    const char* name;
    std::vector<std::uint32_t> code;
    const char* message;  // regex on stderr
};

TEST(EmulatedImage, FaultsStopLoudly) {
    const std::vector<FaultCase> cases = {
        {"unaligned", {0xE3A00101 /* mov r0, #0x40000000 */, 0xE5901001 /* ldr r1, [r0, #1] */, kSelf},
         "unaligned 4-byte read of 0x40000001 .* at pc 0x00000044, in the block at 0x00000040.*"
         "r0  0x40000000.*pc  0x00000044"},
        // The store is found among the block's accesses: the only one that writes.
        // A register read that is not aligned reaches no device.
        {"registerunaligned", {0xE3A0020E /* mov r0, #0xE0000000 */, 0xE2800A28 /* add r0, r0, #0x28000 */,
                               0xE5901002 /* ldr r1, [r0, #2] */, kSelf},
         "unaligned 4-byte read of 0xE0028002 .* at pc 0x00000048"},
        {"flashwrite", {0xE3A00C01 /* mov r0, #0x100 */, 0xE5901000 /* ldr r1, [r0] */,
                        0xE5800000 /* str r0, [r0] */, kSelf},
         "write to flash outside the IAP call: 4 bytes at 0x00000100 at pc 0x00000048"},
        {"fetch", {0xE3A00102 /* mov r0, #0x80000000 */, 0xE12FFF10 /* bx r0 */},
         "instruction fetch .*0x80000000"},
        {"undef", {0xE321F0DF /* msr cpsr_c, #0xDF */, 0xE7F000F0 /* udf */},
         "spins in its Undefined-mode exception handler.*lr  0x00000048.*spsr 0x000000DF"},
    };
    for (const auto& c : cases) {
        const std::string path = tinyImage(c.name, withCode(c.code));
        EXPECT_EXIT(runImage(path), testing::ExitedWithCode(70), c.message) << c.name;
        std::remove(path.c_str());
    }
}

// Runs a tiny image until it waits, then checks the low bytes of what it
// left on the GPIO direction registers, IO1DIR and IO0DIR. Removes the
// image.
void expectDirections(const std::string& path, std::uint32_t io1, const char* io1What, std::uint32_t io0,
                      const char* io0What) {
    FRESH_PROCESS({
        sim::Board board;
        sim::Arm7 arm(board);
        std::string err;
        ASSERT_TRUE(arm.load(path, err)) << err;
        EXPECT_TRUE(board.runUntilIdle());
        EXPECT_EQ(board.gpio().direction(1) & 0xFF, io1) << io1What;
        EXPECT_EQ(board.gpio().direction(0) & 0xFF, io0) << io0What;
    });
    std::remove(path.c_str());
}

// The CPSRs an image leaves there: IO1DIR written in an exception handler,
// IO0DIR after the return.
void expectCpsrs(const std::string& path, std::uint32_t inHandler, std::uint32_t afterReturn) {
    expectDirections(path, inHandler, "CPSR in the handler", afterReturn, "CPSR after the return");
}

// A software interrupt enters Supervisor mode at 0x08 and its handler's
// movs pc, lr returns to the caller's mode: the image shows both CPSRs on
// the GPIO direction registers.
TEST(EmulatedImage, SoftwareInterruptEntersAndReturns) {
    const std::string path = tinyImage(
        "swi", withCode({0xE321F0DF,  // msr cpsr_c, #0xDF (System, IRQ and FIQ off)
                         0xE3A0120E,  // mov r1, #0xE0000000
                         0xE2811A28,  // add r1, r1, #0x28000 (GPIO)
                         0xEF000000,  // swi 0
                         0xE10F2000,  // mrs r2, cpsr
                         0xE5812008,  // str r2, [r1, #8] (IO0DIR)
                         kSelf},
                        {0xE10F3000,  // mrs r3, cpsr
                         0xE5813018,  // str r3, [r1, #0x18] (IO1DIR)
                         0xE1B0F00E}));  // movs pc, lr
    // Supervisor mode in the handler, I and F kept set; System mode again
    // after the return.
    expectCpsrs(path, 0xD3, 0xDF);
}

// A source selected as FIQ enters FIQ mode at 0x1C with IRQ and FIQ
// masked, and subs pc, lr, #4 returns: the image shows the
// CPSR in the handler and after it on the GPIO direction registers.
TEST(EmulatedImage, FiqEntersAndReturns) {
    auto w = vectors();
    w.resize(0x100 / 4, kSelf);
    w[7] = branch(0x1C, 0xA0);
    const std::vector<std::uint32_t> code = {
        0xE3A0120E,  // mov r1, #0xE0000000
        0xE2811A28,  // add r1, r1, #0x28000 (GPIO)
        0xE3E04EFF,  // mvn r4, #0xFF0
        0xE3C4400F,  // bic r4, r4, #0xF (VIC, 0xFFFFF000)
        0xE3A05010,  // mov r5, #0x10 (source 4)
        0xE584500C,  // str r5, [r4, #0x0C] (VICIntSelect: FIQ)
        0xE5845010,  // str r5, [r4, #0x10] (VICIntEnable)
        0xE321F01F,  // msr cpsr_c, #0x1F (System, IRQ and FIQ let in)
        0xE5845018,  // str r5, [r4, #0x18] (VICSoftInt)
        0xE10F2000,  // mrs r2, cpsr
        0xE5812008,  // str r2, [r1, #8] (IO0DIR)
        kSelf};
    const std::vector<std::uint32_t> handler = {
        0xE10F3000,  // mrs r3, cpsr
        0xE5813018,  // str r3, [r1, #0x18] (IO1DIR)
        0xE584501C,  // str r5, [r4, #0x1C] (VICSoftIntClear)
        0xE25EF004};  // subs pc, lr, #4
    for (std::size_t i = 0; i < code.size(); ++i) w[0x40 / 4 + i] = code[i];
    for (std::size_t i = 0; i < handler.size(); ++i) w[0xA0 / 4 + i] = handler[i];
    const std::string path = tinyImage("fiq", w);
    // FIQ mode in the handler, I and F set; System mode again, both clear.
    expectCpsrs(path, 0xD1, 0x1F);
}

// Code copied to SRAM runs there, and runs as changed when the program
// writes it again: a routine (mov r2, #5; bx lr) is called, then its first
// instruction becomes mov r2, #9 and it is called again; the image leaves
// both results on the GPIO direction registers, the first with a word of
// another SRAM page written before any code ran from SRAM (7, in bits 4-7).
TEST(EmulatedImage, CodeRunsFromSramAndAsItWasLastWritten) {
    auto w = vectors();
    w.resize(0x100 / 4, kSelf);
    w[0] = branch(0x00, 0x80);
    const std::vector<std::uint32_t> code = {
        0xE321F0DF,  // msr cpsr_c, #0xDF (System)
        0xE3A00101,  // mov r0, #0x40000000
        0xE3A04007,  // mov r4, #7
        0xE5804800,  // str r4, [r0, #0x800]
        0xE59F103C,  // ldr r1, =mov r2, #5
        0xE5801000,  // str r1, [r0]
        0xE59F1038,  // ldr r1, =bx lr
        0xE5801004,  // str r1, [r0, #4]
        0xE3A0320E,  // mov r3, #0xE0000000
        0xE2833A28,  // add r3, r3, #0x28000 (GPIO)
        0xE1A0E00F,  // mov lr, pc
        0xE12FFF10,  // bx r0
        0xE5904800,  // ldr r4, [r0, #0x800]
        0xE1822204,  // orr r2, r2, r4, lsl #4
        0xE5832008,  // str r2, [r3, #8] (IO0DIR)
        0xE59F1018,  // ldr r1, =mov r2, #9
        0xE5801000,  // str r1, [r0]
        0xE1A0E00F,  // mov lr, pc
        0xE12FFF10,  // bx r0
        0xE5832018,  // str r2, [r3, #0x18] (IO1DIR)
        kSelf,
        0xE3A02005,  // mov r2, #5
        0xE12FFF1E,  // bx lr
        0xE3A02009,  // mov r2, #9
    };
    for (std::size_t i = 0; i < code.size(); ++i) w[0x80 / 4 + i] = code[i];
    expectDirections(tinyImage("sramcode", w), 9, "the call after the routine changed", 0x75,
                     "the first call, and the word of another page");
}

// The non-volatile store through the emulated boot ROM: "setmac" leaves the
// same flash contents as on the host build, and the next boot of the image
// finds the address there.
TEST(EmulatedImage, FlashStoreThroughTheIapEntryMatchesTheHostBuild) {
    REQUIRE_IMAGE(kFirmware);
    REQUIRE_HOST_MATCHING_ARM();
    const std::string base = "/tmp/velmor-emu-flash-" + std::to_string(getpid());
    const std::string input = "setmac 1 2 3\rgetmac\r";
    const SimResult host = runSim(input, "--flash " + base + ".host");
    const SimResult emu = runSim(input, "--image " + kFirmware + " --flash " + base + ".emu");
    EXPECT_EQ(emu.status, 0) << emu.err;
    EXPECT_EQ(emu.out, host.out);
    const auto hostFlash = readFile(base + ".host"), emuFlash = readFile(base + ".emu");
    EXPECT_FALSE(emuFlash.empty());
    EXPECT_TRUE(emuFlash == hostFlash) << "flash files differ";
    const SimResult again = runSim("getmac\r", "--image " + kFirmware + " --flash " + base + ".emu");
    EXPECT_NE(again.out.find("getmac: cpu MAC address is 02:a7:3e:01:02:03\r\n"), std::string::npos)
        << again.out;
    std::remove((base + ".host").c_str());
    std::remove((base + ".emu").c_str());
}

// A stack that runs below its region stops the run at the next block, with
// the mode, the region and the sp. The stacks as a linker script lays them
// out: 16 bytes for System mode, none for the others.
TEST(EmulatedImage, StackRunningPastItsRegionStopsLoudly) {
    const std::vector<std::pair<std::string, std::uint32_t>> stacks = {
        {"__stacks_start", 0x400000F0}, {"__stack_usr_top", 0x40000100}, {"__stack_irq_top", 0x40000100},
        {"__stack_fiq_top", 0x40000100}, {"__stack_svc_top", 0x40000100}, {"__stack_abt_top", 0x40000100},
        {"__stack_und_top", 0x40000100}};
    const std::vector<std::uint32_t> setUp = {
        0xE321F0DF,  // msr cpsr_c, #0xDF (System)
        0xE3A0D101,  // mov sp, #0x40000000
        0xE28DDC01,  // add sp, sp, #0x100
        0xEAFFFFFF,  // b next (a block with sp in its region)
    };
    auto code = [&](std::uint32_t push) {
        auto c = setUp;
        c.push_back(push);
        c.push_back(kSelf);
        return c;
    };
    const std::string deep = tinyImage("stack-deep", withCode(code(0xE92D00FF /* push {r0-r7} */)), stacks);
    EXPECT_EXIT(runImage(deep), testing::ExitedWithCode(70),
                "System-mode stack ran past its region 0x400000F0-0x40000100: sp 0x400000E0");
    std::remove(deep.c_str());
    // Four words fit exactly: the run ends in its loop.
    const std::string fits = tinyImage("stack-fits", withCode(code(0xE92D000F /* push {r0-r3} */)), stacks);
    EXPECT_EXIT(runImage(fits), testing::ExitedWithCode(0), "");
    std::remove(fits.c_str());
}

// The switch's interrupt raised at points spread over a register read on
// the bus: the routine (which uses the bus too) runs only once the read is
// over, the read still returns the chip's id and the interrupt frame is
// still served.
TEST(EmulatedImage, InterruptDuringABusReadLeavesTheReadCorrect) {
    REQUIRE_IMAGE(kFirmware);
    constexpr std::uint32_t kGpioBase = 0xE0028000, kGpioEnd = 0xE0028020;
    struct Outcome {
        std::string out;
        std::vector<sim::Time> irqTimes;  // the routine's register accesses
        sim::Time first = 0, last = 0;
    };
    // Boots a fresh board (the image's state lives in its emulated RAM),
    // types the read and, if `at` is set, raises the interrupt then.
    auto runOnce = [&](sim::Time at, bool raise) {
        Outcome o;
        sim::Board board;
        sim::Arm7 arm(board);
        std::string err;
        EXPECT_TRUE(arm.load(kFirmware, err)) << err;
        board.runUntilIdle();
        board.uart0().takeOutput();
        board.recorder().start();
        if (raise)
            board.clock().schedule(at, [&board] {
                board.zl().queueInterruptFrame(sim::Zl50409::linkChangeFrame(2));
            });
        board.uart0().type("zl read fff\r");
        board.runUntilIdle();
        o.out = board.uart0().takeOutput();
        // The read's bus cycles: the task's GPIO accesses after the CR.
        bool seen = false;
        for (const auto& a : board.recorder().accesses()) {
            if (a.addr >= kGpioBase && a.addr < kGpioEnd && !a.inIrq) {
                if (!seen) o.first = a.time;
                o.last = a.time;
                seen = true;
            }
        }
        for (const auto& a : board.recorder().accesses())
            if (a.inIrq) o.irqTimes.push_back(a.time);
        return o;
    };
    FRESH_PROCESS({
        const Outcome plain = runOnce(0, false);
        ASSERT_NE(plain.out.find("zl reg[0fff] = da"), std::string::npos) << plain.out;
        ASSERT_LT(plain.first, plain.last);
        constexpr int kPoints = 24;
        for (int i = 0; i <= kPoints; ++i) {
            const sim::Time at = plain.first + (plain.last - plain.first) * i / kPoints;
            const Outcome o = runOnce(at, true);
            EXPECT_NE(o.out.find("zl reg[0fff] = da"), std::string::npos) << "point " << i << ": " << o.out;
            EXPECT_NE(o.out.find("IRQ CTRL1: port[02]"), std::string::npos) << "point " << i << ": " << o.out;
            // The read is one register-level operation: the routine waits
            // until it is over (its first access after the read's window).
            ASSERT_FALSE(o.irqTimes.empty()) << "point " << i << ": the routine never ran";
            for (sim::Time t : o.irqTimes)
                EXPECT_FALSE(t > plain.first && t < plain.last)
                    << "point " << i << ": the routine ran inside the read, at " << t;
        }
    });
}

// The boot ROM while it erases: the core waits in the ROM for the 400 ms,
// taking interrupts to the vectors MEMMAP selects (2: the bottom of SRAM).
// The flash cannot be read meanwhile, so an interrupt routine in flash is
// a fault, and so is the call itself with IRQ enabled and the vectors in
// flash. The image: a timer 0 interrupt due 271 us on, its routine at
// 0x300 in flash, the RAM vector at 0x40000018 loading VICVectAddr, then
// prepare and erase sector 25.
TEST(EmulatedImage, TheBootRomsEraseTakesItsTimeWithTheFlashUnreadable) {
    struct Case {
        const char* what;
        std::uint32_t memmap, cpsr;
        const char* fault;  // empty: the erase ends after its time
    };
    const Case cases[] = {
        {"IRQ on, vectors in RAM", 2, 0x5F,
         "instruction fetch from flash at 0x00000300 while the boot ROM erases or programs it"},
        {"IRQ on, vectors in flash", 1, 0x5F,
         "boot ROM call to erase or program the flash with IRQ or FIQ enabled and the vectors in "
         "flash \\(MEMMAP 1\\)"},
        {"IRQ off", 1, 0xDF, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto w = vectors();
        w[0] = branch(0x00, 0x100);
        w.resize(0x400 / 4, kSelf);
        const std::vector<std::uint32_t> code = {
            0xE3A00101,                  // mov r0, #0x40000000 (command table)
            0xE2801040,                  // add r1, r0, #0x40 (result table)
            0xE3E04000,                  // mvn r4, #0
            0xE3C44EFF,                  // bic r4, r4, #0xFF0
            0xE3C4400F,                  // bic r4, r4, #0xF (VIC)
            0xE3A05C03,                  // mov r5, #0x300
            0xE5845100,                  // str r5, [r4, #0x100] (VICVectAddr0)
            0xE3A05024,                  // mov r5, #0x24
            0xE5845200,                  // str r5, [r4, #0x200] (VICVectCntl0: timer 0)
            0xE3A05010,                  // mov r5, #0x10
            0xE5845010,                  // str r5, [r4, #0x10] (VICIntEnable)
            0xE59F52BC,                  // ldr r5, [pc, #0x2BC] (the word at 0x3F0)
            0xE5805018,                  // str r5, [r0, #0x18] (the RAM IRQ vector)
            0xE3A064E0,                  // mov r6, #0xE0000000
            0xE286697F,                  // add r6, r6, #0x1FC000 (system control)
            0xE3A05000 | c.memmap,       // mov r5, #memmap
            0xE5865040,                  // str r5, [r6, #0x40] (MEMMAP)
            0xE3A074E0,                  // mov r7, #0xE0000000
            0xE2877901,                  // add r7, r7, #0x4000 (timer 0)
            0xE3A05FFA,                  // mov r5, #1000
            0xE5875018,                  // str r5, [r7, #0x18] (MR0)
            0xE3A05001,                  // mov r5, #1
            0xE5875014,                  // str r5, [r7, #0x14] (MCR: interrupt on MR0)
            0xE5875004,                  // str r5, [r7, #4] (TCR: count)
            0xE321F000 | c.cpsr,         // msr cpsr_c, #cpsr
            0xE3A05032,                  // mov r5, #50 (prepare)
            0xE5805000,                  // str r5, [r0]
            0xE3A05019,                  // mov r5, #25
            0xE5805004,                  // str r5, [r0, #4]
            0xE5805008,                  // str r5, [r0, #8]
            0xE3E03102,                  // mvn r3, #0x80000000
            0xE243300E,                  // sub r3, r3, #14 (0x7FFFFFF1)
            0xE1A0E00F,                  // mov lr, pc
            0xE12FFF13,                  // bx r3
            0xE3A05034,                  // mov r5, #52 (erase)
            0xE5805000,                  // str r5, [r0]
            0xE1A0E00F,                  // mov lr, pc
            0xE12FFF13,                  // bx r3
            kSelf,
        };
        std::copy(code.begin(), code.end(), w.begin() + 0x100 / 4);
        w[0x3F0 / 4] = 0xE51FFFF0;  // ldr pc, [pc, #-0xFF0]
        const std::string path = tinyImage("rom-erase", w);
        auto run = [&] {
            sim::Board board;
            sim::Arm7 arm(board);
            std::string err;
            if (!arm.load(path, err)) std::exit(2);
            board.runFor(600 * sim::kMs);
            std::exit(0);
        };
        if (*c.fault) {
            EXPECT_EXIT(run(), testing::ExitedWithCode(70), c.fault);
        } else {
            FRESH_PROCESS({
                sim::Board board;
                sim::Arm7 arm(board);
                std::string err;
                ASSERT_TRUE(arm.load(path, err)) << err;
                const std::uint32_t at = 0x7B000 - sim::Flash::kBase;
                std::fill_n(board.flash().bytes() + at, 16, std::uint8_t{0});
                // The core waits in the ROM: no instruction runs until the
                // erase's time is over, then the image spins.
                board.runFor(10 * sim::kMs);
                const std::uint64_t waiting = arm.instructions();
                EXPECT_EQ(board.flash().erases(), 1u);
                board.runFor(389 * sim::kMs);
                EXPECT_EQ(arm.instructions(), waiting);
                board.runFor(2 * sim::kMs);
                EXPECT_GT(arm.instructions(), waiting);
                EXPECT_EQ(board.flash().bytes()[at], 0xFF);
            });
        }
        std::remove(path.c_str());
    }
}

// Interrupts at instruction granularity. The image counts in r4, one add an
// instruction, in a straight run of 256 adds (two translated blocks), with
// IRQ enabled; the IRQ vector's first instruction stores r4, the adds done
// when the interrupt was taken. The sources: timer 0 matching MR0 (a device
// event due in the middle of an add), and the switch chip's line on EINT0
// (level mode) falling 1 ns into the n-th add or right after it (raised by
// the stress hook); timer 0 also as FIQ (the vector at 0x1C stores r4
// then). The ARM7 completes the instruction during which a
// source asserts, then enters the exception: the vector runs as the very
// next instruction. The default mode takes it where the block ends.
TEST(EmulatedImage, ExactModeTakesAnInterruptRightAfterTheInstructionItBecamePendingIn) {
    enum class Source { TimerMatch, LineEvent, LineRaised };
    struct Case {
        const char* what;
        Source source;
        unsigned n;  // MR0, or the add in (after) which the line falls
        bool fiq = false;
    };
    const Case cases[] = {
        {"timer 0, MR0 = 12", Source::TimerMatch, 12},
        {"timer 0, MR0 = 17", Source::TimerMatch, 17},
        {"timer 0, MR0 = 50", Source::TimerMatch, 50},
        {"timer 0 as FIQ, MR0 = 17", Source::TimerMatch, 17, true},
        {"switch line, a chip event in the 2nd add", Source::LineEvent, 2},
        {"switch line, a chip event in the 37th add", Source::LineEvent, 37},
        {"switch line, a chip event in the 200th add", Source::LineEvent, 200},
        {"switch line, a chip event in the 240th add", Source::LineEvent, 240},
        {"switch line, raised after the 99th add", Source::LineRaised, 99},
    };
    constexpr std::uint32_t kLoop = 0x80, kResult = 0x40000100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto w = vectors();
        w.resize(0x600 / 4, kSelf);
        const std::uint32_t vector = c.fiq ? 0x1C : 0x18;
        w[vector / 4] = 0xE5834000;      // str r4, [r3]
        w[vector / 4 + 1] = 0xE5865014;  // str r5, [r6, #0x14] (VICIntEnClear), then b .
        std::vector<std::uint32_t> setup = {
            0xE3A03101,  // mov r3, #0x40000000 (r3: no FIQ-mode copy)
            0xE2833C01,  // add r3, r3, #0x100
            0xE3E06EFF,  // mvn r6, #0xFF0
            0xE3C6600F,  // bic r6, r6, #0xF (VIC)
            0xE3A0120E,  // mov r1, #0xE0000000
        };
        const std::vector<std::uint32_t> timer = {
            0xE2811901,              // add r1, r1, #0x4000 (timer 0)
            0xE3A02000 | (c.n & 0xFF),  // mov r2, #MR0
            0xE5812018,              // str r2, [r1, #0x18] (MR0)
            0xE3A02001,              // mov r2, #1
            0xE5812014,              // str r2, [r1, #0x14] (MCR: interrupt on MR0)
            0xE3A05010,              // mov r5, #0x10 (source 4)
            0xE5865010,              // str r5, [r6, #0x10] (VICIntEnable)
            0xE5812004,              // str r2, [r1, #4] (TCR: count)
        };
        const std::vector<std::uint32_t> line = {
            0xE281190B,  // add r1, r1, #0x2C000 (PINSEL)
            0xE3A02001,  // mov r2, #1
            0xE5812004,  // str r2, [r1, #4] (PINSEL1: P0.16 as EINT0, level, low)
            0xE3A05901,  // mov r5, #0x4000 (source 14)
            0xE5865010,  // str r5, [r6, #0x10] (VICIntEnable)
            0xE1A00000, 0xE1A00000, 0xE1A00000,  // nop
        };
        const auto& source = c.source == Source::TimerMatch ? timer : line;
        setup.insert(setup.end(), source.begin(), source.end());
        setup.push_back(c.fiq ? 0xE586500C : 0xE1A00000);  // str r5, [r6, #0x0C] (VICIntSelect: FIQ), or nop
        setup.push_back(0xE3A04000);  // mov r4, #0
        setup.push_back(0xE321F01F);  // msr cpsr_c, #0x1F (System, IRQ and FIQ let in)
        ASSERT_EQ(0x40 + 4 * setup.size(), kLoop);
        std::copy(setup.begin(), setup.end(), w.begin() + 0x40 / 4);
        std::fill_n(w.begin() + kLoop / 4, 256, 0xE2844001u);  // add r4, r4, #1
        const std::string path = tinyImage("exact", w, {{"loop", kLoop}});
        FRESH_PROCESS({
            // The exact run: after each add, the time and whether the
            // source asserts; the vector's first instruction's number.
            struct Seen {
                std::vector<sim::Time> timeAfter{0};  // by adds done
                std::uint64_t pendingAfter = 0, instructionsThen = 0, vectorRanAs = 0;
                sim::Time lineAt = 0;
            };
            auto run = [&](bool exact, sim::Time lineAt, Seen& seen) {
                sim::Board board;
                sim::Arm7 arm(board);
                std::string err;
                EXPECT_TRUE(arm.load(path, err)) << err;
                board.zl().setReg(0x306, 0x00);
                auto raise = [&board] { board.zl().queueInterruptFrame(sim::Zl50409::linkChangeFrame(2)); };
                if (exact) {
                    arm.exactInterrupts(true);
                    arm.afterEachInstruction(kLoop, [&](const sim::Arm7::CallPoint& p) {
                        seen.timeAfter.push_back(board.clock().now());
                        if (c.source == Source::LineEvent && p.n + 1 == c.n) {
                            seen.lineAt = board.clock().now() + 1;
                            board.clock().schedule(seen.lineAt, raise);
                        }
                        if (c.source == Source::LineRaised && p.n == c.n) raise();
                        if (!seen.pendingAfter && (c.fiq ? board.vic().fiqAsserted() : board.vic().irqAsserted())) {
                            seen.pendingAfter = p.n;
                            seen.instructionsThen = arm.instructions();
                        }
                    });
                    arm.afterEachInstruction(vector, [&](const sim::Arm7::CallPoint& p) {
                        if (p.n == 1) seen.vectorRanAs = arm.instructions();
                    });
                } else if (lineAt) {
                    board.clock().schedule(lineAt, raise);
                }
                EXPECT_TRUE(board.runUntilIdle(sim::kSec));
                return arm.readWord(kResult);
            };
            Seen exact;
            const std::uint32_t adds = run(true, 0, exact);
            ASSERT_GT(exact.pendingAfter, 0u) << "the source never asserted";
            EXPECT_EQ(adds, exact.pendingAfter);
            EXPECT_EQ(exact.vectorRanAs, exact.instructionsThen + 1);
            if (c.source == Source::LineEvent) {
                ASSERT_LT(exact.pendingAfter, exact.timeAfter.size());
                EXPECT_EQ(exact.pendingAfter, c.n);
                EXPECT_LT(exact.timeAfter[c.n - 1], exact.lineAt);
                EXPECT_GE(exact.timeAfter[c.n], exact.lineAt);
            }
            if (c.source == Source::LineRaised) {
                EXPECT_EQ(exact.pendingAfter, c.n);
            } else {
                Seen plain;
                const std::uint32_t lazy = run(false, exact.lineAt, plain);
                std::printf("[ figures  ] %s: pending after add %llu, taken after add %u (default mode: %u)\n",
                            c.what, static_cast<unsigned long long>(exact.pendingAfter), adds, lazy);
                EXPECT_GE(lazy, adds);
            }
        });
        std::remove(path.c_str());
    }
}

// The exact mode counts instructions as the default one does: in Thumb
// state a bl is two instructions (the emulator runs the pair as one). The
// image: to Thumb, three calls of a two-instruction function, then b .;
// nothing interrupts it, so both modes run the same instructions.
TEST(EmulatedImage, ExactModeCountsInstructionsAsTheDefaultMode) {
    const std::string path = tinyImage("exact-count", withCode({
        0xE321F0DF,  // msr cpsr_c, #0xDF (System, IRQ and FIQ off)
        0xE28F0001,  // add r0, pc, #1 (the Thumb code below, bit 0 set)
        0xE12FFF10,  // bx r0
        0xF0002400,  // movs r4, #0; bl (first half)
        0xF000F806,  // bl (second half) to func; bl (first half)
        0x3405F804,  // bl (second half) to func; adds r4, #5
        0xF801F000,  // bl to func
        0x3401E7FE,  // b .; func: adds r4, #1
        0x46C04770,  // bx lr; nop
    }, {}));
    FRESH_PROCESS({
        std::uint64_t counts[2] = {};
        for (bool exact : {false, true}) {
            sim::Board board;
            sim::Arm7 arm(board);
            std::string err;
            ASSERT_TRUE(arm.load(path, err)) << err;
            arm.exactInterrupts(exact);
            board.runFor(sim::kMs);
            counts[exact] = arm.instructions();
        }
        // Reset's branch, msr, add, bx, movs, 3 x (bl pair, adds, bx lr),
        // adds, then the b . at least once.
        EXPECT_GE(counts[0], 1u + 3 + 1 + 3 * 4 + 1 + 1);
        EXPECT_EQ(counts[1], counts[0]);
    });
    std::remove(path.c_str());
}

// A fault's pc in the exact mode is the instruction's even where the
// block's loads leave it open: two word loads in one block, the second
// unaligned. The default mode names the block.
TEST(EmulatedImage, ExactModeNamesTheFaultingInstruction) {
    const std::string path = tinyImage("exact-fault", withCode({
        0xE3A00101,  // mov r0, #0x40000000
        0xE5901000,  // ldr r1, [r0]
        0xE5902001,  // ldr r2, [r0, #1]
        kSelf,
    }));
    auto run = [&](bool exact) {
        sim::Board board;
        sim::Arm7 arm(board);
        std::string err;
        if (!arm.load(path, err)) std::exit(2);
        arm.exactInterrupts(exact);
        board.runUntilIdle(sim::kSec);
        std::exit(0);
    };
    EXPECT_EXIT(run(false), testing::ExitedWithCode(70),
                "unaligned 4-byte read of 0x40000001 .* in the block at 0x00000040 \\(pc register");
    EXPECT_EXIT(run(true), testing::ExitedWithCode(70),
                "unaligned 4-byte read of 0x40000001 .* at pc 0x00000048, in the block at 0x00000040.*pc  0x00000048");
    std::remove(path.c_str());
}
