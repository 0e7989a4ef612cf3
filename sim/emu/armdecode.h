// What the emulated core needs to know about an ARMv4T instruction without
// running it: its loads and stores (to name the one that faulted), whether
// it can change what the core checks between blocks (sp; the mode, the
// Thumb bit, the interrupt masks), and what it costs on an ARM7TDMI.
//
// Cost, as the ARM7TDMI's instruction cycle timings count it: every
// instruction makes one code fetch (its 1S, or the N of a store's or a
// load's first cycle); besides it, `internal` I cycles when it executes,
// one data cycle per word it loads or stores (the emulator counts those as
// they happen, costed by where they go), and, when it writes pc, the two
// fetches that refill the pipeline at the target (the next block's
// entry). So data processing 1S (+1I with a register-specified shift),
// LDR 1S+1N+1I, STR 2N, LDM nS+1N+1I, STM (n-1)S+2N, SWP 1S+2N+1I, B and
// BL 2S+1N, MUL 1S+mI, MLA and the long multiplies 1S+(m+1)I, the long
// accumulating ones 1S+(m+2)I; a failed condition leaves the fetch alone.
#pragma once

#include <cstdint>

namespace sim::armdecode {

struct Insn {
    std::uint8_t access = 0;     // bytes per data transfer, 0: no load or store
    bool write = false;          // a store (a swap both loads and stores)
    bool swap = false;
    bool writesSp = false;       // may write sp
    bool writesCpsr = false;     // may write the CPSR (mode, masks), or switch state (bx)
    bool branchToSelf = false;   // b . (always taken)
    // --- cost ---
    std::uint8_t cond = kAlways;  // ARM condition field (Thumb: always)
    std::uint8_t internal = 0;    // I cycles when it executes (a multiply's m not included)
    bool jumps = false;           // may write pc (or take an exception)
    bool setsFlags = false;       // may change N, Z, C or V
    // A multiply: the register whose value ends it early (the multiplier,
    // Rs), its I cycles besides m, and whether leading ones end it too.
    std::uint8_t mulReg = kNone, mulExtra = 0;
    bool mulSigned = false;
    // Registers it may write (more rather than fewer), and a constant it
    // puts in one: an immediate, or the word at `literal` (a pc-relative
    // load).
    std::uint16_t writes = 0;
    std::uint8_t constReg = kNone;
    bool fromLiteral = false;
    std::uint32_t constValue = 0;  // the immediate, or the literal's address

    static constexpr std::uint8_t kAlways = 14, kNone = 0xFF;
};

Insn arm(std::uint32_t insn, std::uint32_t pc = 0);
Insn thumb(std::uint16_t insn, std::uint32_t pc = 0);
// The instruction at p (little-endian) at address pc, in the state given.
Insn at(const std::uint8_t* p, bool thumb, std::uint32_t pc = 0);

// The I cycles m of the ARM7TDMI's multiplier for a multiplier value: 1 to
// 4 by how many of its top 24, 16 or 8 bits are all zero (or all one, for
// the signed forms); 4 when the value is not known.
unsigned multiplierCycles(std::uint32_t value, bool isSigned);
// Whether condition `cond` holds for the flags in a CPSR value.
bool conditionHolds(unsigned cond, std::uint32_t cpsr);

}  // namespace sim::armdecode
