#include "services/rmon.h"

#include <array>
#include <cstdio>

#include "console/clichar.h"
#include "services/cli.h"
#include "services/strutil.h"

namespace {

constexpr int kPorts = 10;
constexpr int kFrameWords = 20;
constexpr int kFrameBytes = 2 * kFrameWords;
constexpr int kFramePortByte = 6;

struct PortStats {
    std::uint32_t overflowReports;
    std::uint32_t overflowBits;  // every bit any report set since start-up
    std::uint32_t statsFrames;
};

std::array<PortStats, kPorts> portStats{};
// Reports naming a port the switch does not have are counted, not lost.
PortStats otherPorts{};

unsigned char lastFrame[kFrameBytes] = {};
int lastFramePort = -1;  // -1: no statistics frame yet

PortStats& statsOf(int port) {
    return port >= 0 && port < kPorts ? portStats[static_cast<std::size_t>(port)] : otherPorts;
}

void printPort(const char* pName, int port) {
    const PortStats& stats = portStats[static_cast<std::size_t>(port)];
    clicharReply("%s: port[%02x] overflows[%u] bits[%08x] stats[%u]\r\n", pName, port,
                 static_cast<unsigned>(stats.overflowReports),
                 static_cast<unsigned>(stats.overflowBits),
                 static_cast<unsigned>(stats.statsFrames));
}

void printLastFrame(const char* pName) {
    if (lastFramePort < 0) {
        clicharReply("%s: no stats frame yet\r\n", pName);
        return;
    }
    clicharReply("%s: last stats frame, port[%02x]\r\n", pName, lastFramePort);
    strutilHexdump(lastFrame, kFrameBytes);
}

// "rmon": every port, the other-port counts, the last frame.
// "rmon <port>" (hexadecimal, 0-9): that port, and the last frame if it was
// the port's.
int rmonHandler(int argc, char** argv, int) {
    if (argc >= 2) {
        const long port = strutilStrtol(argv[1], nullptr, 16);
        if (port < 0 || port >= kPorts) return -1;
        printPort(argv[0], static_cast<int>(port));
        if (lastFramePort == port) printLastFrame(argv[0]);
        return 0;
    }
    for (int port = 0; port < kPorts; ++port) printPort(argv[0], port);
    clicharReply("%s: other ports overflows[%u] stats[%u]\r\n", argv[0],
                 static_cast<unsigned>(otherPorts.overflowReports),
                 static_cast<unsigned>(otherPorts.statsFrames));
    printLastFrame(argv[0]);
    return 0;
}

}  // namespace

int zarlinkRmonInit(void) {
    cliRegisterCommand("rmon", rmonHandler,
                       "rmon [port] - switch counter overflows and statistics frames per port");
    return 0;
}

int zarlinkRmonCounterOverflow(int port, std::uint32_t overflowBits) {
    PortStats& stats = statsOf(port);
    stats.overflowReports = stats.overflowReports + 1;
    stats.overflowBits |= overflowBits;
    return 0;
}

int zarlinkRmonUpdateStats(const unsigned short* pCtrl2Buffer) {
    if (pCtrl2Buffer == nullptr) return -1;
    // The first byte the chip delivered is the low half of each word.
    for (int i = 0; i < kFrameWords; ++i) {
        lastFrame[2 * i] = static_cast<unsigned char>(pCtrl2Buffer[i] & 0xFF);
        lastFrame[2 * i + 1] = static_cast<unsigned char>(pCtrl2Buffer[i] >> 8);
    }
    lastFramePort = lastFrame[kFramePortByte];
    PortStats& stats = statsOf(lastFramePort);
    stats.statsFrames = stats.statsFrames + 1;
    return 0;
}
