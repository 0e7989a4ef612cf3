// What the emulated core needs to know about an ARMv4T instruction without
// running it: its loads and stores (to name the one that faulted), and
// whether it can change what the core checks between blocks (sp; the mode,
// the Thumb bit, the interrupt masks).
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
};

Insn arm(std::uint32_t insn);
Insn thumb(std::uint16_t insn);
// The instruction at p (little-endian), in the state given.
Insn at(const std::uint8_t* p, bool thumb);

}  // namespace sim::armdecode
