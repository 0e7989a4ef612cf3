#include "armdecode.h"

namespace sim::armdecode {

namespace {

constexpr unsigned kSp = 13, kLr = 14, kPc = 15;

unsigned field(std::uint32_t insn, unsigned lsb, unsigned bits) { return (insn >> lsb) & ((1u << bits) - 1); }
bool bit(std::uint32_t insn, unsigned n) { return (insn >> n) & 1u; }
std::uint16_t regBit(unsigned r) { return static_cast<std::uint16_t>(1u << r); }

// A load: one I cycle; into pc, a jump.
void load(Insn& d, bool into_pc) {
    d.internal = 1;
    d.jumps = into_pc;
}

}  // namespace

unsigned multiplierCycles(std::uint32_t v, bool isSigned) {
    auto ends = [&](unsigned shift) {
        const std::uint32_t top = v >> shift, ones = 0xFFFFFFFFu >> shift;
        return top == 0 || (isSigned && top == ones);
    };
    return ends(8) ? 1 : ends(16) ? 2 : ends(24) ? 3 : 4;
}

bool conditionHolds(unsigned cond, std::uint32_t cpsr) {
    const bool n = bit(cpsr, 31), z = bit(cpsr, 30), c = bit(cpsr, 29), v = bit(cpsr, 28);
    switch (cond) {
        case 0: return z;
        case 1: return !z;
        case 2: return c;
        case 3: return !c;
        case 4: return n;
        case 5: return !n;
        case 6: return v;
        case 7: return !v;
        case 8: return c && !z;
        case 9: return !c || z;
        case 10: return n == v;
        case 11: return n != v;
        case 12: return !z && n == v;
        case 13: return z || n != v;
        default: return true;
    }
}

Insn arm(std::uint32_t insn, std::uint32_t pc) {
    Insn d;
    if (field(insn, 28, 4) == 0xF) {  // no such instructions before ARMv5: undefined
        d.jumps = true;
        return d;
    }
    d.cond = static_cast<std::uint8_t>(field(insn, 28, 4));
    const unsigned rn = field(insn, 16, 4), rd = field(insn, 12, 4);
    const bool isLoad = bit(insn, 20), writeback = bit(insn, 21), preIndex = bit(insn, 24);
    d.writes = regBit(rd) | regBit(rn);
    switch (field(insn, 25, 3)) {
        case 0:
            if ((insn & 0x0FFFFFF0) == 0x012FFF10) {  // bx
                d.writesCpsr = d.jumps = true;
                d.writes = 0;
                return d;
            }
            if ((insn & 0x90) == 0x90) {
                if ((insn & 0x60) == 0) {
                    if ((insn & 0x0FB00FF0) == 0x01000090) {  // swp, swpb
                        d.access = bit(insn, 22) ? 1 : 4;
                        d.write = d.swap = true;
                        d.writesSp = rd == kSp;
                        load(d, rd == kPc);
                    } else {  // multiplies: the destination (and the low half) fields
                        d.writesSp = rn == kSp || (bit(insn, 23) && rd == kSp);
                        d.setsFlags = isLoad;
                        d.mulReg = static_cast<std::uint8_t>(field(insn, 8, 4));
                        const bool longForm = bit(insn, 23), accumulate = bit(insn, 21);
                        d.mulExtra = static_cast<std::uint8_t>(longForm + accumulate);
                        d.mulSigned = !longForm || bit(insn, 22);
                    }
                    return d;
                }
                // ldrh, strh, ldrsb, ldrsh
                d.access = (insn & 0x60) == 0x40 ? 1 : 2;
                d.write = !isLoad;
                d.writesSp = (isLoad && rd == kSp) || ((writeback || !preIndex) && rn == kSp);
                if (isLoad) load(d, rd == kPc);
                return d;
            }
            [[fallthrough]];
        case 1: {
            const unsigned opcode = field(insn, 21, 4);
            const bool setFlags = bit(insn, 20);
            if (opcode >= 8 && opcode <= 11 && !setFlags) {
                // mrs, msr (the compares without S): msr to the CPSR changes it.
                if ((insn & 0x0DF0F000) == 0x0120F000) d.writesCpsr = true;
                d.setsFlags = bit(insn, 21);  // msr
                d.writes = bit(insn, 21) ? 0 : regBit(rd);
                return d;
            }
            // A shift by a register takes an I cycle.
            if (!bit(insn, 25) && bit(insn, 4)) d.internal = 1;
            d.setsFlags = setFlags;
            if (opcode >= 8 && opcode <= 11) {  // tst, teq, cmp, cmn
                d.writes = 0;
                return d;
            }
            d.writes = regBit(rd);
            // S with pc as destination copies the SPSR to the CPSR.
            d.writesSp = rd == kSp;
            d.writesCpsr = rd == kPc && setFlags;
            d.jumps = rd == kPc;
            if (opcode == 13 && bit(insn, 25)) {  // mov rd, #imm
                const unsigned rot = 2 * field(insn, 8, 4), imm = field(insn, 0, 8);
                d.constReg = static_cast<std::uint8_t>(rd);
                d.constValue = rot ? (imm >> rot) | (imm << (32 - rot)) : imm;
            }
            return d;
        }
        case 3:
            if (bit(insn, 4)) {  // undefined
                d.jumps = true;
                return d;
            }
            [[fallthrough]];
        case 2:  // ldr, str, ldrb, strb
            d.access = bit(insn, 22) ? 1 : 4;
            d.write = !isLoad;
            d.writesSp = (isLoad && rd == kSp) || ((writeback || !preIndex) && rn == kSp);
            if (isLoad) load(d, rd == kPc);
            if (isLoad && rn == kPc && preIndex && !writeback && !bit(insn, 25) && d.access == 4) {
                const std::uint32_t offset = field(insn, 0, 12);
                d.constReg = static_cast<std::uint8_t>(rd);
                d.fromLiteral = true;
                d.constValue = bit(insn, 23) ? pc + 8 + offset : pc + 8 - offset;
            }
            return d;
        case 4: {  // ldm, stm
            d.access = 4;
            d.write = !isLoad;
            const bool userBank = bit(insn, 22);
            // ldm ^ loads the user bank, or with pc copies the SPSR to the CPSR.
            d.writesSp = (writeback && rn == kSp) || (isLoad && bit(insn, kSp));
            d.writesCpsr = isLoad && userBank;
            d.setsFlags = isLoad && userBank && bit(insn, kPc);
            d.writes = static_cast<std::uint16_t>(regBit(rn) | (isLoad ? field(insn, 0, 16) : 0));
            if (isLoad) load(d, bit(insn, kPc));
            return d;
        }
        case 5:  // b, bl
            d.branchToSelf = (insn & 0xFF000000u) == 0xEA000000u && field(insn, 0, 24) == 0xFFFFFE;
            d.jumps = true;
            d.writes = bit(insn, 24) ? regBit(kLr) : 0;
            return d;
        default:  // coprocessors (none here: undefined), swi (taken as an exception)
            d.jumps = true;
            d.writes = 0;
            return d;
    }
}

Insn thumb(std::uint16_t insn, std::uint32_t pc) {
    Insn d;
    const unsigned top5 = insn >> 11;
    const unsigned low = field(insn, 0, 3), high = field(insn, 8, 3);
    d.writes = regBit(low) | regBit(high);
    switch (top5) {
        case 0x00: case 0x01: case 0x02: case 0x03:  // shifts by an immediate, add, sub
            d.setsFlags = true;
            return d;
        case 0x04:  // mov rd, #imm
            d.constReg = static_cast<std::uint8_t>(high);
            d.constValue = field(insn, 0, 8);
            [[fallthrough]];
        case 0x05: case 0x06: case 0x07:  // cmp, add, sub #imm
            d.setsFlags = true;
            return d;
        case 0x08:  // 01000: data processing, or 010001 hi-register operations and bx
            if ((insn & 0xFC00) == 0x4400) {
                const unsigned op = field(insn, 8, 2), rd = field(insn, 0, 3) | (bit(insn, 7) << 3);
                d.writesCpsr = op == 3;               // bx
                d.writesSp = op != 1 && rd == kSp;    // add, mov
                d.setsFlags = op == 1;                // cmp
                d.jumps = op == 3 || (op != 1 && rd == kPc);
                d.writes = op == 3 || op == 1 ? 0 : regBit(rd);
            } else {
                const unsigned op = field(insn, 6, 4);
                d.setsFlags = true;
                // lsl, lsr, asr, ror by a register: an I cycle.
                if (op == 2 || op == 3 || op == 4 || op == 7) d.internal = 1;
                if (op == 13) {  // mul rd, rm: rd = rm * rd, rd the multiplier
                    d.mulReg = static_cast<std::uint8_t>(low);
                    d.mulSigned = true;
                }
            }
            return d;
        case 0x09:  // ldr rd, [pc, #imm]
            d.access = 4;
            load(d, false);
            d.constReg = static_cast<std::uint8_t>(high);
            d.fromLiteral = true;
            d.constValue = ((pc + 4) & ~3u) + 4 * field(insn, 0, 8);
            return d;
        case 0x0A:
        case 0x0B: {  // register offset: str strh strb ldrsb ldr ldrh ldrb ldrsh
            static constexpr std::uint8_t kSize[8] = {4, 2, 1, 1, 4, 2, 1, 2};
            const unsigned op = field(insn, 9, 3);
            d.access = kSize[op];
            d.write = op < 3;
            if (!d.write) load(d, false);
            return d;
        }
        case 0x0C: case 0x0D:  // str/ldr #imm
        case 0x0E: case 0x0F:  // strb/ldrb #imm
        case 0x10: case 0x11:  // strh/ldrh #imm
        case 0x12: case 0x13:  // str/ldr [sp, #imm]
            d.access = top5 <= 0x0D || top5 >= 0x12 ? 4 : top5 <= 0x0F ? 1 : 2;
            d.write = !bit(insn, 11);
            if (!d.write) load(d, false);
            return d;
        case 0x16: case 0x17:
            if ((insn & 0xFF00) == 0xB000) d.writesSp = true;  // add/sub sp, #imm
            if ((insn & 0xF600) == 0xB400) {                        // push, pop
                d.access = 4;
                d.write = !bit(insn, 11);
                d.writesSp = true;
                d.writes = static_cast<std::uint16_t>(field(insn, 0, 8) | (d.write ? 0 : regBit(kPc)));
                if (!d.write) load(d, bit(insn, 8));
            }
            return d;
        case 0x18: case 0x19:  // stmia, ldmia
            d.access = 4;
            d.write = !bit(insn, 11);
            d.writes = static_cast<std::uint16_t>(regBit(high) | field(insn, 0, 8));
            if (!d.write) load(d, false);
            return d;
        case 0x1A: case 0x1B:  // b<cond>, swi (and the undefined cond 14)
            d.jumps = true;
            d.writes = 0;
            return d;
        case 0x1C:  // b
            d.branchToSelf = insn == 0xE7FE;
            d.jumps = true;
            d.writes = 0;
            return d;
        case 0x1E:  // bl, first half: lr = pc + offset
            d.writes = regBit(kLr);
            return d;
        case 0x1F:  // bl, second half
            d.writes = regBit(kLr);
            d.jumps = true;
            return d;
        default:  // add rd, pc/sp, #imm; undefined
            d.jumps = top5 == 0x1D;
            return d;
    }
}

Insn at(const std::uint8_t* p, bool isThumb, std::uint32_t pc) {
    if (isThumb) return thumb(static_cast<std::uint16_t>(p[0] | p[1] << 8), pc);
    return arm(static_cast<std::uint32_t>(p[0] | p[1] << 8 | p[2] << 16) | static_cast<std::uint32_t>(p[3]) << 24, pc);
}

}  // namespace sim::armdecode
