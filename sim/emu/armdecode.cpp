#include "armdecode.h"

namespace sim::armdecode {

namespace {

constexpr unsigned kSp = 13, kPc = 15;

unsigned field(std::uint32_t insn, unsigned lsb, unsigned bits) { return (insn >> lsb) & ((1u << bits) - 1); }
bool bit(std::uint32_t insn, unsigned n) { return (insn >> n) & 1u; }

}  // namespace

Insn arm(std::uint32_t insn) {
    Insn d;
    if (field(insn, 28, 4) == 0xF) return d;  // no such instructions before ARMv5
    const unsigned rn = field(insn, 16, 4), rd = field(insn, 12, 4);
    const bool load = bit(insn, 20), writeback = bit(insn, 21), preIndex = bit(insn, 24);
    switch (field(insn, 25, 3)) {
        case 0:
            if ((insn & 0x0FFFFFF0) == 0x012FFF10) {  // bx
                d.writesCpsr = true;
                return d;
            }
            if ((insn & 0x90) == 0x90) {
                if ((insn & 0x60) == 0) {
                    if ((insn & 0x0FB00FF0) == 0x01000090) {  // swp, swpb
                        d.access = bit(insn, 22) ? 1 : 4;
                        d.write = d.swap = true;
                        d.writesSp = rd == kSp;
                    } else {  // multiplies: the destination (and the low half) fields
                        d.writesSp = rn == kSp || (bit(insn, 23) && rd == kSp);
                    }
                    return d;
                }
                // ldrh, strh, ldrsb, ldrsh
                d.access = (insn & 0x60) == 0x40 ? 1 : 2;
                d.write = !load;
                d.writesSp = (load && rd == kSp) || ((writeback || !preIndex) && rn == kSp);
                return d;
            }
            [[fallthrough]];
        case 1: {
            const unsigned opcode = field(insn, 21, 4);
            const bool setFlags = bit(insn, 20);
            if (opcode >= 8 && opcode <= 11 && !setFlags) {
                // mrs, msr (the compares without S): msr to the CPSR changes it.
                if ((insn & 0x0DF0F000) == 0x0120F000) d.writesCpsr = true;
                return d;
            }
            if (opcode >= 8 && opcode <= 11) return d;  // tst, teq, cmp, cmn
            // S with pc as destination copies the SPSR to the CPSR.
            d.writesSp = rd == kSp;
            d.writesCpsr = rd == kPc && setFlags;
            return d;
        }
        case 3:
            if (bit(insn, 4)) return d;  // undefined
            [[fallthrough]];
        case 2:  // ldr, str, ldrb, strb
            d.access = bit(insn, 22) ? 1 : 4;
            d.write = !load;
            d.writesSp = (load && rd == kSp) || ((writeback || !preIndex) && rn == kSp);
            return d;
        case 4: {  // ldm, stm
            d.access = 4;
            d.write = !load;
            const bool userBank = bit(insn, 22);
            // ldm ^ loads the user bank, or with pc copies the SPSR to the CPSR.
            d.writesSp = (writeback && rn == kSp) || (load && bit(insn, kSp));
            d.writesCpsr = load && userBank;
            return d;
        }
        case 5:  // b, bl
            d.branchToSelf = (insn & 0xFF000000u) == 0xEA000000u && field(insn, 0, 24) == 0xFFFFFE;
            return d;
        default:  // coprocessors, swi (taken as an exception)
            return d;
    }
}

Insn thumb(std::uint16_t insn) {
    Insn d;
    const unsigned top5 = insn >> 11;
    switch (top5) {
        case 0x08:  // 01000: data processing, or 010001 hi-register operations and bx
            if ((insn & 0xFC00) == 0x4400) {
                const unsigned op = field(insn, 8, 2), rd = field(insn, 0, 3) | (bit(insn, 7) << 3);
                d.writesCpsr = op == 3;               // bx
                d.writesSp = op != 1 && rd == kSp;    // add, mov
            }
            return d;
        case 0x09: d.access = 4; return d;  // ldr rd, [pc, #imm]
        case 0x0A:
        case 0x0B: {  // register offset: str strh strb ldrsb ldr ldrh ldrb ldrsh
            static constexpr std::uint8_t kSize[8] = {4, 2, 1, 1, 4, 2, 1, 2};
            const unsigned op = field(insn, 9, 3);
            d.access = kSize[op];
            d.write = op < 3;
            return d;
        }
        case 0x0C: case 0x0D: d.access = 4; d.write = !bit(insn, 11); return d;  // str/ldr #imm
        case 0x0E: case 0x0F: d.access = 1; d.write = !bit(insn, 11); return d;  // strb/ldrb #imm
        case 0x10: case 0x11: d.access = 2; d.write = !bit(insn, 11); return d;  // strh/ldrh #imm
        case 0x12: case 0x13: d.access = 4; d.write = !bit(insn, 11); return d;  // str/ldr [sp, #imm]
        case 0x16: case 0x17:
            if ((insn & 0xFF00) == 0xB000) d.writesSp = true;  // add/sub sp, #imm
            if ((insn & 0xF600) == 0xB400) {                        // push, pop
                d.access = 4;
                d.write = !bit(insn, 11);
                d.writesSp = true;
            }
            return d;
        case 0x18: case 0x19: d.access = 4; d.write = !bit(insn, 11); return d;  // stmia, ldmia
        case 0x1C: d.branchToSelf = insn == 0xE7FE; return d;                   // b
        default: return d;
    }
}

Insn at(const std::uint8_t* p, bool isThumb) {
    if (isThumb) return thumb(static_cast<std::uint16_t>(p[0] | p[1] << 8));
    return arm(static_cast<std::uint32_t>(p[0] | p[1] << 8 | p[2] << 16) | static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace sim::armdecode
