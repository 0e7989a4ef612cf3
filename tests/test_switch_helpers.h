// Helpers shared by the switch tests: the chip's bus cycles read back as
// register operations, interrupt frames, and a small stand-in chip for the
// interrupt register values the chip model cannot produce.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <ostream>
#include <vector>

#include "harness.h"
#include "sim/board.h"
#include "sim/zl50409.h"

namespace swtest {

using sim::Zl50409;

// One indexed register access as the chip saw it: the data cycle at bus
// address 2 with the index that the index cycles before it set.
struct RegOp {
    bool write;
    unsigned index;
    unsigned data;
    bool operator==(const RegOp&) const = default;
};
inline void PrintTo(const RegOp& op, std::ostream* os) {
    *os << (op.write ? "W " : "R ") << std::hex << op.index << "=" << op.data;
}
inline RegOp W(unsigned index, unsigned data) { return {true, index, data}; }
inline RegOp R(unsigned index, unsigned data) { return {false, index, data}; }

template <typename CycleList>
std::vector<RegOp> regOpsOf(const CycleList& cycles) {
    std::vector<RegOp> ops;
    unsigned index = 0;
    for (const auto& c : cycles) {
        if (c.write && c.addr == 0) index = (index & 0xFF00) | c.data;
        if (c.write && c.addr == 1) index = (index & 0x00FF) | c.data << 8;
        if (c.addr == 2) ops.push_back({c.write, index, c.data});
    }
    return ops;
}
inline std::vector<RegOp> regOps(const Zl50409& zl) { return regOpsOf(zl.cycles()); }

// A bus cycle without its time.
struct BusCycle {
    bool write;
    unsigned addr;
    unsigned data;
    bool operator==(const BusCycle&) const = default;
};
inline void PrintTo(const BusCycle& c, std::ostream* os) {
    *os << (c.write ? "W" : "R") << c.addr << ":" << std::hex << c.data;
}
inline std::vector<BusCycle> busCycles(const Zl50409& zl) {
    std::vector<BusCycle> out;
    for (const auto& c : zl.cycles()) out.push_back({c.write, c.addr, c.data});
    return out;
}

// An interrupt frame: code 70 00, the port in byte 6, the rest as given.
inline Zl50409::Frame40 intFrame(int port, std::uint32_t overflowBits = 0, std::uint8_t news = 0) {
    Zl50409::Frame40 f{};
    f[0] = 0x70;
    f[6] = static_cast<std::uint8_t>(port);
    for (int i = 0; i < 4; ++i) f[8 + i] = static_cast<std::uint8_t>(overflowBits >> (8 * i));
    f[12] = news;
    return f;
}

// The line that decoding an interrupt frame prints (separate form).
inline std::string irqLine(int port, int lnk, int change, int detect, int tmout) {
    char s[96];
    std::snprintf(s, sizeof s,
                  "IRQ CTRL1: port[%02x] LnkStat[%d] LHB:change[%d] detect[%d] tmout[%d]\r\n", port,
                  lnk, change, detect, tmout);
    return s;
}

// The combined control-buffer form (build option VELMOR_ZL_CTRL_COMBINED)
// is in the image: it registers "ctl1get".
inline bool combinedForm(test::BootedBoard& b) {
    return b.command("help").find("ctl1get") != std::string::npos;
}

// 0x306 with every source unmasked that has a handler: the chip's other
// sources (bits 3-6) masked, and statistics frames in the combined form,
// which has no handler for them.
inline unsigned restingMask(test::BootedBoard& b) { return 0x78u | (combinedForm(b) ? 0x04u : 0x00u); }

// The combined form's shorter line.
inline std::string irqLineCombined(int port, int lnk, int mod, int lhb, int qos) {
    char s[80];
    std::snprintf(s, sizeof s, "port[%02x] LnkStat[%d] MOD[%d] LHB[%d] Qos[%d]\r\n", port, lnk, mod,
                  lhb, qos);
    return s;
}

// A stand-in for the switch chip on the same pins, for a board built
// without the model: an indexed register file, an interrupt register of any
// value (bits 3-6 included), and the active-low line on P0.16, low while
// any bit of the interrupt register is unmasked (bits 3-6 too: the harsher
// chip). Records register operations.
class FakeChip {
public:
    explicit FakeChip(sim::Board& board) : board_(board) {
        board.gpio().onChange([this](int port, std::uint32_t) {
            if (port == 0) pinsChanged();
        });
        updateLine();
    }
    void setInterruptRegister(std::uint8_t v) {
        intReg_ = v;
        updateLine();
    }
    std::uint8_t& reg(unsigned index) { return regs_[index & 0xFFF]; }
    void setMask(std::uint8_t v) {
        regs_[0x306] = v;
        updateLine();
    }
    const std::vector<RegOp>& ops() const { return ops_; }
    void clearOps() { ops_.clear(); }

private:
    void updateLine() {
        board_.gpio().drive(0, 16, (intReg_ & ~regs_[0x306]) == 0);
    }
    void pinsChanged() {
        const std::uint32_t lv = board_.gpio().levels(0);
        const bool cs = !(lv & (1u << 30)), wr = !(lv & (1u << 28)), rd = !(lv & (1u << 29));
        const unsigned addr = (lv >> 4) & 7;
        if (cs && rd && !reading_) {
            reading_ = true;
            std::uint8_t v = addr == 5 ? intReg_ : addr == 2 ? regs_[index_] : 0;
            if (addr == 2) ops_.push_back(R(index_, v));
            for (int bit = 0; bit < 8; ++bit) board_.gpio().drive(0, 8 + bit, (v >> bit) & 1u);
        } else if (reading_ && !(cs && rd)) {
            reading_ = false;
            for (int bit = 0; bit < 8; ++bit) board_.gpio().release(0, 8 + bit);
        }
        if (cs && wr) {
            writing_ = true;
        } else if (writing_) {
            writing_ = false;
            const unsigned data = (lv >> 8) & 0xFF;
            if (addr == 0) index_ = (index_ & 0xF00) | data;
            if (addr == 1) index_ = (index_ & 0x0FF) | ((data << 8) & 0xF00);
            if (addr == 2) {
                ops_.push_back(W(index_, data));
                regs_[index_] = static_cast<std::uint8_t>(data);
                if (index_ == 0x306) updateLine();
            }
        }
    }

    sim::Board& board_;
    std::array<std::uint8_t, 0x1000> regs_{};
    std::uint8_t intReg_ = 0;
    unsigned index_ = 0;
    bool reading_ = false, writing_ = false;
    std::vector<RegOp> ops_;
};

}  // namespace swtest
