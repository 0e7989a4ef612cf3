/*
 * Models a vectored interrupt controller as a block of registers. Levels from setSource are ORed
 * with the software bits, gated by the enable mask and split by the select mask into IRQ and FIQ.
 * A read of offset 0x030 picks the vector and marks its slot in service; a write there ends the
 * service.
 */
#include "vic.h"

#include <cstdio>

#include "board.h"

namespace sim {

void Vic::setSource(int source, bool active) {
    if (active)
        raw_ |= 1u << source;
    else
        raw_ &= ~(1u << source);
}

std::uint32_t Vic::vectAddrRead() {
    spurious_ = false;
    std::uint32_t status = irqStatus();
    // Slots are tried from 0 up, so the lowest matching slot wins. A control word of 0x24 has its
    // enable bit 0x20 set and names source 4, so it matches when status bit 4 is set.
    for (int slot = 0; slot < 16; ++slot) {
        std::uint32_t cntl = vectCntl_[slot];
        if ((cntl & 0x20) && ((status >> (cntl & 0x1F)) & 1u)) {
            inService_ = slot;
            current_ = vectAddr_[slot];
            return current_;
        }
    }
    // No slot matched, which is also how a spurious interrupt ends when no source is active.
    inService_ = -2;
    current_ = defVectAddr_;
    return current_;
}

std::uint32_t Vic::read(std::uint32_t offset, unsigned) {
    if (offset >= 0x100 && offset < 0x140) return vectAddr_[(offset - 0x100) / 4];
    if (offset >= 0x200 && offset < 0x240) return vectCntl_[(offset - 0x200) / 4];
    switch (offset) {
        case 0x000: return irqStatus();
        case 0x004: return (raw_ | soft_) & enable_ & select_;
        case 0x008: return raw_ | soft_;
        case 0x00C: return select_;
        case 0x010: return enable_;
        case 0x018: return soft_;
        case 0x020: return protection_;
        case 0x030: return vectAddrRead();
        case 0x034: return defVectAddr_;
    }
    char msg[64];
    std::snprintf(msg, sizeof msg, "VIC has no readable register at 0x%08X", 0xFFFFF000u + offset);
    Board::current().fault(msg);
}

void Vic::write(std::uint32_t offset, std::uint32_t value, unsigned) {
    if (offset >= 0x100 && offset < 0x140) {
        vectAddr_[(offset - 0x100) / 4] = value;
        return;
    }
    if (offset >= 0x200 && offset < 0x240) {
        vectCntl_[(offset - 0x200) / 4] = value & 0x3F;
        return;
    }
    switch (offset) {
        case 0x00C: select_ = value & 0x3FFFFF; return;
        case 0x010: enable_ |= value & 0x3FFFFF; return;
        case 0x014: enable_ &= ~value; return;
        case 0x018: soft_ |= value & 0x3FFFFF; return;
        case 0x01C: soft_ &= ~value; return;
        case 0x020: protection_ = value & 1u; return;
        case 0x030: inService_ = -1; return;  // end of interrupt
        case 0x034: defVectAddr_ = value; return;
    }
    char msg[64];
    std::snprintf(msg, sizeof msg, "VIC has no writable register at 0x%08X", 0xFFFFF000u + offset);
    Board::current().fault(msg);
}

}  // namespace sim
