// The emulated core's virtual time against cycles counted by hand from the
// ARM7TDMI's instruction cycle timings, the memory accelerator's modes and
// the peripheral bus's access cost: small sequences of each instruction
// class, in ARM and Thumb state, from flash with the accelerator off,
// partly and fully on, from SRAM, with peripheral accesses; then the
// switch bus's indexed read on the firmware image.
//
// Each count below is per instruction: a fetch (one cycle from SRAM and
// from the accelerator's buffers, MAMTIM from the flash), the I cycles, a
// data cycle per word (SRAM one, a VPB register 1 + 3 pclk, the VIC two,
// the flash as a fetch), and for a jump the two fetches of the refill at
// its target. A function's count runs from its first instruction to the
// refill at its return.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "emu_image.h"
#include "harness.h"
#include "sim/emu/arm7.h"

namespace {

constexpr std::uint32_t kFunction = 0x200, kSramFunction = 0x40000200;
constexpr std::uint32_t kSelf = 0xEAFFFFFE;  // b .

struct Setup {
    std::uint32_t mamcr = 2, mamtim = 3, vpbdiv = 1;
    bool thumb = false, fromSram = false;
};

// Vectors (reset to 0x40, the rest spin); at 0x40 the start-up: System
// mode, sp at the top of the first 4 KB of SRAM, MAMTIM, MAMCR and VPBDIV
// written, the function copied to SRAM if it runs there, then called
// (mov lr, pc; bx) to return to b . at 0x94, a word that shares its
// accelerator line with the next: the return's refill from the flash is
// 2 x MAMTIM with the accelerator off, MAMTIM + 1 on.
std::string image(const std::string& name, const Setup& s, const std::vector<std::uint32_t>& code) {
    std::vector<std::uint32_t> w(kFunction / 4 + code.size(), kSelf);
    w[0] = 0xEA00000E;  // b 0x40
    const std::uint32_t start[] = {
        0xE321F0DF,  // 0x40 msr cpsr_c, #0xDF
        0xE59FD074,  // 0x44 ldr sp, [pc, #0x74] (0xC0)
        0xE59F0074,  // 0x48 ldr r0, =0xE01FC000
        0xE59F1074,  // 0x4C ldr r1, =MAMTIM
        0xE5801004,  // 0x50 str r1, [r0, #4]
        0xE59F1070,  // 0x54 ldr r1, =MAMCR
        0xE5801000,  // 0x58 str r1, [r0]
        0xE59F106C,  // 0x5C ldr r1, =VPBDIV
        0xE5801100,  // 0x60 str r1, [r0, #0x100]
        0xE59F2068,  // 0x64 ldr r2, =the function in flash
        0xE59F3068,  // 0x68 ldr r3, =where it runs
        0xE59F4068,  // 0x6C ldr r4, =words to copy
        0xE3540000,  // 0x70 cmp r4, #0
        0x0A000003,  // 0x74 beq 0x88
        0xE4925004,  // 0x78 ldr r5, [r2], #4
        0xE4835004,  // 0x7C str r5, [r3], #4
        0xE2544001,  // 0x80 subs r4, r4, #1
        0x1AFFFFFB,  // 0x84 bne 0x78
        0xE59F6050,  // 0x88 ldr r6, =entry
        0xE1A0E00F,  // 0x8C mov lr, pc
        0xE12FFF16,  // 0x90 bx r6
        kSelf,       // 0x94 b .
    };
    for (std::size_t i = 0; i < std::size(start); ++i) w[0x40 / 4 + i] = start[i];
    const std::uint32_t at = s.fromSram ? kSramFunction : kFunction;
    const std::uint32_t literals[] = {0x40001000, 0xE01FC000, s.mamtim, s.mamcr, s.vpbdiv, kFunction, at,
                                      s.fromSram ? static_cast<std::uint32_t>(code.size()) : 0,
                                      at | (s.thumb ? 1u : 0u)};
    for (std::size_t i = 0; i < std::size(literals); ++i) w[0xC0 / 4 + i] = literals[i];
    for (std::size_t i = 0; i < code.size(); ++i) w[kFunction / 4 + i] = code[i];
    return test::tinyImage("cycles-" + name, w);
}

// Thumb code as words, two halfwords each (the first in the low half).
std::vector<std::uint32_t> thumb(const std::vector<std::uint16_t>& h) {
    std::vector<std::uint32_t> w((h.size() + 1) / 2, 0x46C046C0);  // mov r8, r8 as padding
    for (std::size_t i = 0; i < h.size(); ++i) {
        std::uint32_t& word = w[i / 2];
        const unsigned shift = (i % 2) * 16;
        word = (word & ~(0xFFFFu << shift)) | (std::uint32_t{h[i]} << shift);
    }
    return w;
}

// The cycles of the function's one call, and its instructions.
struct Measured {
    std::uint64_t instructions = 0, cycles = 0;
    unsigned calls = 0;
};

Measured measure(const std::string& path, std::uint32_t entry, bool exact) {
    Measured m;
    sim::Board board;
    sim::Arm7 arm(board);
    std::string err;
    EXPECT_TRUE(arm.load(path, err)) << err;
    arm.exactInterrupts(exact);
    arm.probe(entry, [&m](std::uint64_t n, std::uint64_t c) {
        m.instructions = n;
        m.cycles = c;
        ++m.calls;
    });
    EXPECT_TRUE(board.runUntilIdle(sim::kSec));
    return m;
}

struct Case {
    const char* what;
    Setup setup;
    std::vector<std::uint32_t> code;
    std::uint64_t cycles;  // counted by hand, the return's refill included
};

// Data processing, one with a shift by a register.
const std::vector<std::uint32_t> kDataProcessing = {
    0xE3A00001,  // mov r0, #1               1S
    0xE0800000,  // add r0, r0, r0           1S
    0xE1A01010,  // mov r1, r0, lsl r0       1S+1I
    0xE12FFF1E,  // bx lr                    1S (+ the refill at the return)
};
// Loads and stores to SRAM, a literal twice from one flash line, multiples
// and a swap.
const std::vector<std::uint32_t> kLoadsAndStores = {
    0xE59F0018,  // ldr r0, [pc, #0x18] (0x220)   1S+1N+1I, N from the flash
    0xE58D0000,  // str r0, [sp]                  2N
    0xE59D1000,  // ldr r1, [sp]                  1S+1N+1I
    0xE88D000E,  // stmia sp, {r1-r3}             2S+2N
    0xE89D000E,  // ldmia sp, {r1-r3}             3S+1N+1I
    0xE10D2091,  // swp r2, r1, [sp]              1S+2N+1I
    0xE59F3004,  // ldr r3, [pc, #4] (0x224)      1S+1N+1I, N from the flash
    0xE12FFF1E,  // bx lr
    0x40000800, 0x12345678,
};
// A load and a store of GPIO registers (VPB), a read of the VIC (AHB).
const std::vector<std::uint32_t> kPeripherals = {
    0xE59F0010,  // ldr r0, [pc, #0x10] (0x218: =0xE0028000)
    0xE5901000,  // ldr r1, [r0] (IO0PIN)         1S+1N+1I, N a VPB access
    0xE5801018,  // str r1, [r0, #0x18] (IO1DIR)  2N, one a VPB access
    0xE3E00EFF,  // mvn r0, #0xFF0 (0xFFFFF00F)
    0xE510200F,  // ldr r2, [r0, #-0xF] (VICIRQStatus)  1S+1N+1I, N an AHB access
    0xE12FFF1E,  // bx lr
    0xE0028000,
};
// A branch not taken, one taken to the line prefetched, one to a line the
// accelerator does not hold.
std::vector<std::uint32_t> branches() {
    std::vector<std::uint32_t> c(0x44 / 4, 0xE1A00000);  // mov r0, r0
    c[0x00 / 4] = 0xE1500000;  // 0x200 cmp r0, r0         1S
    c[0x04 / 4] = 0x1A000000;  // 0x204 bne 0x20C          1S (not taken)
    c[0x08 / 4] = 0x0A000000;  // 0x208 beq 0x210          2S+1N
    c[0x10 / 4] = 0xEA00000A;  // 0x210 b 0x240            2S+1N
    c[0x40 / 4] = 0xE12FFF1E;  // 0x240 bx lr
    return c;
}
// A loop of three rounds: its branch back twice taken, once not.
const std::vector<std::uint32_t> kLoop = {
    0xE3A00003,  // mov r0, #3
    0xE2500001,  // subs r0, r0, #1
    0x1AFFFFFD,  // bne 0x204
    0xE12FFF1E,  // bx lr
};
// Multiplies: m = 2 for 0x100, then 3 (signed) and 4 (unsigned) for
// 0xFF000000.
const std::vector<std::uint32_t> kMultiplies = {
    0xE3A01C01,  // mov r1, #0x100
    0xE0000192,  // mul r0, r2, r1            1S+mI
    0xE0203192,  // mla r0, r2, r1, r3        1S+(m+1)I
    0xE0854192,  // umull r4, r5, r2, r1      1S+(m+1)I
    0xE0E54192,  // smlal r4, r5, r2, r1      1S+(m+2)I
    0xE3A014FF,  // mov r1, #0xFF000000
    0xE0000192,  // mul r0, r2, r1            1S+3I
    0xE0854192,  // umull r4, r5, r2, r1      1S+5I
    0xE12FFF1E,  // bx lr
};
// Conditions: Z set; a load and a shift by a register that fail, a load
// that passes.
const std::vector<std::uint32_t> kConditions = {
    0xE3B00000,  // movs r0, #0
    0x159D1000,  // ldrne r1, [sp]              1S (fails)
    0x059D1000,  // ldreq r1, [sp]              1S+1N+1I
    0x10822312,  // addne r2, r2, r2, lsl r3    1S (fails)
    0xE12FFF1E,  // bx lr
};
// Thumb: immediates, a multiply by 3 (m = 1), a literal, push and pop, a
// shift by a register.
const std::vector<std::uint32_t> kThumb = thumb({
    0x2002,  // movs r0, #2
    0x2103,  // movs r1, #3
    0x4341,  // muls r1, r0                 1S+1I
    0x4A02,  // ldr r2, [pc, #8] (0x210)    1S+1N+1I
    0xB430,  // push {r4, r5}               1S+2N
    0xBC30,  // pop {r4, r5}                2S+1N+1I
    0x4082,  // lsls r2, r0                 1S+1I
    0x4770,  // bx lr
    0x0001, 0x0000,
});
// Thumb loads and stores to SRAM: word, halfword, byte, multiples, from
// sp.
const std::vector<std::uint32_t> kThumbLoadsAndStores = thumb({
    0x4668,  // mov r0, sp                  1S
    0x6001,  // str r1, [r0]                2N
    0x6802,  // ldr r2, [r0]                1S+1N+1I
    0x8081,  // strh r1, [r0, #4]           2N
    0x7843,  // ldrb r3, [r0, #1]           1S+1N+1I
    0xC006,  // stmia r0!, {r1, r2}         1S+2N
    0xC806,  // ldmia r0!, {r1, r2}         2S+1N+1I
    0x9B00,  // ldr r3, [sp]                1S+1N+1I
    0x4770,  // bx lr
});
// A Thumb bl pair to a routine and back: 1S, then 2S+1N.
const std::vector<std::uint32_t> kThumbCall = thumb({
    0xB500,  // 0x200 push {lr}             1S+1N
    0xF000,  // 0x202 bl 0x210 (first half)  1S
    0xF805,  // 0x204 (second half)          2S+1N
    0xBC02,  // 0x206 pop {r1}              1S+1N+1I
    0x4708,  // 0x208 bx r1
    0x46C0, 0x46C0, 0x46C0,
    0x2001,  // 0x210 movs r0, #1
    0x4770,  // 0x212 bx lr                 2S+1N
});
// Thumb branches: one not taken, one taken to a line not held.
std::vector<std::uint32_t> thumbBranches() {
    std::vector<std::uint16_t> h(0x22 / 2, 0x46C0);  // mov r8, r8
    h[0x00 / 2] = 0x4280;  // 0x200 cmp r0, r0
    h[0x02 / 2] = 0xD100;  // 0x202 bne 0x206    1S
    h[0x04 / 2] = 0xD00C;  // 0x204 beq 0x220    2S+1N
    h[0x20 / 2] = 0x4770;  // 0x220 bx lr
    return thumb(h);
}

Setup mam(std::uint32_t mamcr, std::uint32_t mamtim = 3) { return {mamcr, mamtim, 1, false, false}; }
Setup sram(std::uint32_t mamcr = 2) { return {mamcr, 3, 1, false, true}; }
Setup thumbFrom(bool fromSram) { return {2, 3, 1, true, fromSram}; }

}  // namespace

// MAMTIM 3 unless said. The return's refill from the flash: off 6, on 4.
// The same in the exact interrupt mode, which costs each instruction as it
// runs.
TEST(EmulatedCycles, SmallSequencesTakeTheCyclesCountedByHand) {
    const std::vector<Case> cases = {
        // 1 + 1 + 2 + 1, refill 4
        {"ARM data processing from flash, accelerator fully on", mam(2), kDataProcessing, 9},
        // fetches of 3: 3 + 3 + 4 + 3, refill 6
        {"ARM data processing from flash, accelerator off", mam(0), kDataProcessing, 19},
        // fetches of 7: 7 + 7 + 8 + 7, refill 14
        {"ARM data processing from flash, accelerator off, MAMTIM 7", mam(0, 7), kDataProcessing, 43},
        // SRAM: 1 + 1 + 2 + 1; refill in the flash 6
        {"ARM data processing from SRAM, accelerator off", sram(0), kDataProcessing, 11},
        // 5 (literal, data buffer miss) + 2 + 3 + 4 + 5 + 4 + 3 (data buffer hit) + 1, refill 4
        {"ARM loads and stores, accelerator fully on", mam(2), kLoadsAndStores, 31},
        // 5 + 2 + 5 (fetch after a store) + 4 + 7 (fetch after a store) + 4 + 5 (literal a flash
        // read) + 1, refill 3 + 1
        {"ARM loads and stores, accelerator partly on", mam(1), kLoadsAndStores, 37},
        // fetches of 3: 7 + 4 + 5 + 6 + 7 + 6 + 7 + 3, refill 6
        {"ARM loads and stores, accelerator off", mam(0), kLoadsAndStores, 51},
        // SRAM: 3 + 2 + 3 + 4 + 5 + 4 + 3 + 1; the accelerator still holds the caller's
        // line: refill 2
        {"ARM loads and stores from SRAM", sram(), kLoadsAndStores, 27},
        // 5 + (1 + 4 + 1) + (1 + 4) + 1 + (1 + 2 + 1) + 1, refill 4
        {"peripheral accesses, VPBDIV 1 (4 cycles a VPB access)", mam(2), kPeripherals, 26},
        // 5 + (1 + 7 + 1) + (1 + 7) + 1 + 4 + 1, refill 4
        {"peripheral accesses, VPBDIV 2 (7 cycles a VPB access)", {2, 3, 2, false, false}, kPeripherals, 32},
        // 1 + 1 + (1 + 2: the next line, prefetched) + (1 + 4: a line not held) + 1, refill 4
        {"ARM branches, accelerator fully on", mam(2), branches(), 15},
        // 3 + 3 + (3 + 6) + (3 + 6) + 3, refill 6
        {"ARM branches, accelerator off", mam(0), branches(), 33},
        // 1 + 2 x (1 + 1 + 2: its own line) + 2 + 1, refill 4
        {"a loop, accelerator fully on", mam(2), kLoop, 16},
        // 3 + 2 x (3 + 3 + 6) + 6 + 3, refill 6
        {"a loop, accelerator off", mam(0), kLoop, 42},
        // 1 + 3 + 4 + 4 + 5 + 1 + 4 + 6 + 1, refill 4
        {"multiplies", mam(2), kMultiplies, 33},
        // 1 + 1 + 3 + 1 + 1, refill 4
        {"conditions that fail and pass", mam(2), kConditions, 11},
        // 1 + 1 + 2 + 5 + 3 + 4 + 2 + 1, refill 4
        {"Thumb from flash, accelerator fully on", thumbFrom(false), kThumb, 23},
        // 1 + 1 + 2 + 3 + 3 + 4 + 2 + 1, refill 2 (the caller's line held)
        {"Thumb from SRAM", thumbFrom(true), kThumb, 19},
        // 1 + 1 + (1 + 4: a line not held) + 1, refill 4
        {"Thumb branches, accelerator fully on", thumbFrom(false), thumbBranches(), 12},
        // 1 + 2 + 3 + 2 + 3 + 3 + 4 + 3 + 1, refill 4
        {"Thumb loads and stores", thumbFrom(false), kThumbLoadsAndStores, 26},
        // 2 + (1 + 1 + 2: the prefetched line) + 1 + (1 + 2: the line the function
        // entered, the branch trail) + 3 + 1, refill 4
        {"a Thumb call", thumbFrom(false), kThumbCall, 18},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = image(std::to_string(&c - cases.data()), c.setup, c.code);
        for (const bool exact : {false, true}) {
            SCOPED_TRACE(exact ? "exact mode" : "default mode");
            FRESH_PROCESS({
                const Measured m = measure(path, c.setup.fromSram ? kSramFunction : kFunction, exact);
                EXPECT_EQ(m.calls, 1u);
                EXPECT_EQ(m.cycles, c.cycles) << m.instructions << " instructions";
            });
        }
        std::remove(path.c_str());
    }
}

// The same run's virtual time is its cycles at the core clock: the
// function's time on the board's clock, from a clock read before the call
// to one after, is the cycles between them at fosc (no PLL here).
TEST(EmulatedCycles, VirtualTimeFollowsTheCycles) {
    const std::string path = image("time", mam(0, 7), kDataProcessing);
    FRESH_PROCESS({
        sim::Board board;
        sim::Arm7 arm(board);
        std::string err;
        ASSERT_TRUE(arm.load(path, err)) << err;
        EXPECT_TRUE(board.runUntilIdle(sim::kSec));
        const double ns = double(board.clock().now());
        const double fromCycles = double(arm.cycles()) * 1e9 / 14745600.0;
        // Every cycle, the start-up's and the wait's included, is time:
        // within the rounding of the three register writes' times.
        EXPECT_NEAR(ns, fromCycles, 4.0);
        EXPECT_GT(arm.cycles(), 2 * arm.instructions());  // fetches of 7 cycles
    });
    std::remove(path.c_str());
}

// The switch bus's indexed read on the firmware image, counted by hand
// from its disassembly (ARM state, from flash, the accelerator fully on
// with MAMTIM 3 and VPBDIV 1 as the clock set-up leaves them): push of 4
// (5), 20 data processing and status register instructions (20), 25 loads
// of GPIO and RTC registers (6 each), 24 GPIO stores (5 each), pop of 4
// (6), bx lr (1): 302 cycles; 3 literal loads, 5 each but 3 for one from
// the line the one before read (the data buffer; the pool's place is this
// build's); and the refill at the caller, 4 or 6 as the return address's
// halfword shares its line with the next or not.
TEST(EmulatedCycles, TheIndexedReadTakesTheCyclesCountedByHand) {
    REQUIRE_FIRMWARE();
    FRESH_PROCESS({
        sim::Board board;
        sim::Arm7 arm(board);
        std::string err;
        ASSERT_TRUE(arm.load(test::kFirmwareImage, err)) << err;
        const std::uint32_t entry = arm.symbol("_Z18zarlinkIndexedReadt");
        ASSERT_NE(entry, 0u);
        // The literal loads (ldr rd, [pc, #+imm]) and the lines they read.
        std::uint64_t literals = 0;
        std::uint32_t lastLine = ~0u;
        unsigned found = 0;
        for (std::uint32_t at = entry; at < entry + 75 * 4; at += 4) {
            const std::uint32_t w = arm.readWord(at);
            if ((w & 0xFFFF0000u) != 0xE59F0000u) continue;
            const std::uint32_t line = (at + 8 + (w & 0xFFF)) >> 4;
            literals += line == lastLine ? 3 : 5;
            lastLine = line;
            ++found;
        }
        ASSERT_EQ(found, 3u) << "the routine changed: count it again";
        const std::uint64_t counted = 302 + literals;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
        arm.probe(entry, [&](std::uint64_t n, std::uint64_t c) { calls.emplace_back(n, c); });
        EXPECT_TRUE(board.runUntilIdle());
        ASSERT_FALSE(calls.empty());
        unsigned plain = 0;
        for (const auto& [n, c] : calls) {
            if (n > 75) continue;  // an interrupt routine ran inside
            ASSERT_EQ(n, 75u) << "the routine changed: count it again";
            ++plain;
            EXPECT_TRUE(c == counted + 4 || c == counted + 6) << c << " cycles, " << counted << " counted";
        }
        EXPECT_GT(plain, 0u);
        // At the core clock the PLL makes: some 5.4 us a read.
        EXPECT_EQ(board.sysctl().cclkHz(), 58982400u);
    });
}
