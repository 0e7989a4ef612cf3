// The controller's side of the CPU port for tests: frames read and sent
// through the real switch bus (the firmware's bus layer), as a careful
// reader and the firmware's writer do it.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "board/lpc_clock.h"
#include "board/velmor_rev2.h"
#include "sim/board.h"
#include "sim/cpuport.h"
#include "switch/zl_bus.h"

namespace cpuport_test {

using sim::CpuPort;
using sim::Zl50409;
using Bytes = std::vector<std::uint8_t>;
using Mac = std::array<std::uint8_t, 6>;
using Ports = std::vector<int>;


inline constexpr Mac kBroadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
inline constexpr Mac kCpuMac = {0x02, 0xA7, 0x3E, 0x00, 0x00, 0x08};
inline constexpr Mac kHostA = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0A};
inline constexpr Mac kHostB = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0B};
inline constexpr Mac kHostC = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0C};
inline constexpr Mac kMulticast = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};

// Board pins as start-up leaves them, the PLL at its running speed (so a
// bus cycle takes as long as on the chip), the CPU MAC programmed.
inline void setUp(sim::Board& board, std::initializer_list<int> plugged = {}) {
    lpcClockInit();
    velmorInit();
    for (int i = 0; i < 6; ++i) zarlinkIndexedWrite(static_cast<unsigned short>(0x300 + i), kCpuMac[i]);
    for (int p : plugged) board.zl().plug(p);
}

// A frame of `size` bytes: addresses, type 0x88B5 (local experimental), a
// counting payload.
inline Bytes frame(const Mac& dst, const Mac& src, std::size_t size, std::uint8_t seed = 0) {
    Bytes f(size);
    std::copy(dst.begin(), dst.end(), f.begin());
    std::copy(src.begin(), src.end(), f.begin() + 6);
    f[12] = 0x88;
    f[13] = 0xB5;
    for (std::size_t i = 14; i < size; ++i) f[i] = static_cast<std::uint8_t>(seed + i);
    return f;
}

inline Bytes padded(Bytes f, std::size_t to) {
    if (f.size() < to) f.resize(to, 0);
    return f;
}

// --- the controller's side of the frame port ---------------------------------

struct Received {
    Bytes header, data;
    std::vector<std::uint8_t> status;  // read before each block
};

// Reads one frame as a careful reader does: the header, then a block after
// each status that shows data ready, until the block marked last.
inline Received readFrame(std::size_t maxBlocks = 4096) {
    Received r;
    for (int i = 0; i < 8; ++i) r.header.push_back(zarlinkFrameRead8());
    for (std::size_t b = 0; b < maxBlocks; ++b) {
        const std::uint8_t s = zarlinkStatusRead();
        r.status.push_back(s);
        if (!(s & CpuPort::kStatusRxReady)) break;
        for (int i = 0; i < 8; ++i) r.data.push_back(zarlinkFrameRead8());
        if (s & CpuPort::kStatusRxLast) break;
    }
    zarlinkCommandWrite(CpuPort::kCommandRxDone);
    return r;
}

inline unsigned headerLength(const Bytes& h) { return h[0] | (h[1] & 0x3F) << 8; }

// Polls the status until the chip accepts transmit data; false after 1000.
inline bool waitTxReady() {
    for (int i = 0; i < 1000; ++i)
        if (zarlinkStatusRead() & CpuPort::kStatusTxReady) return true;
    return false;
}

// Sends header and body as the firmware's writer does: a readiness check
// before the header, before the data and after every 16 data bytes, then
// the close. `length` is what the header says (normally body.size()).
inline bool sendFrame(const Bytes& body, std::size_t length) {
    const std::uint8_t header[8] = {static_cast<std::uint8_t>(length & 0xFF),
                                    static_cast<std::uint8_t>(((length >> 8) & 0x3F) | 0x40), 0, 0, 0, 0, 0, 0x04};
    if (!waitTxReady()) return false;
    for (auto b : header) zarlinkFrameWrite8(b);
    for (std::size_t i = 0; i < body.size(); ++i) {
        if (i % 16 == 0 && !waitTxReady()) return false;
        zarlinkFrameWrite8(body[i]);
    }
    waitTxReady();
    zarlinkCommandWrite(CpuPort::kCommandTxClose);
    return true;
}

// The firmware's layout for a frame of n bytes: the frame, an alignment
// byte after odd data beyond the first 54, four check-sequence bytes, a pad
// to at least 64 and a multiple of 8.
inline Bytes firmwareLayout(const Bytes& f) {
    Bytes body = f;
    if (f.size() > 54 && (f.size() - 54) % 2) body.push_back(0);
    const std::size_t t = body.size() + 4;
    const std::size_t pad = t < 64 ? 64 - t : (8 - t % 8) % 8;
    body.resize(t + pad, 0);
    return body;
}

// Runs the board's pending events (closed frames still draining).
inline void drain(sim::Board& board) { board.clock().advance(1 * sim::kMs); }

}  // namespace cpuport_test
