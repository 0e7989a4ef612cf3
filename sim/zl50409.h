// The ZL50409 Ethernet switch chip as the controller sees it: a device on
// GPIO port 0 that decodes bus cycles from the pins (address P0.4-P0.6,
// data P0.8-P0.15, write strobe P0.28, read strobe P0.29, chip select P0.30,
// all strobes active low), drives the data pins only while chip select and
// read strobe are both low, and drives its active-low interrupt line on
// P0.16. Behind the bus: the indexed register file, the command/status
// register, the interrupt register, control buffers 1 and 2, the MII
// management interface with the PHYs at addresses 8 to 13, ten ports.
//
// Also the control API that tests and the monitor use: cables, SFP
// modules, chip resets, queued frames and faults.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "clock.h"

namespace sim {

class Board;

class Zl50409 {
public:
    static constexpr int kPorts = 10;
    static constexpr int kCpuPort = 8;
    static constexpr int kFirstPhy = 8;  // MII addresses 8..13
    static constexpr int kPhys = 6;

    explicit Zl50409(Board& board);
    ~Zl50409();

    // One bus cycle as the chip saw it (bus address 0..7).
    struct Cycle {
        Time time;
        bool write;
        std::uint8_t addr;
        std::uint8_t data;
    };
    // Every cycle since the last clear (kept always; cheap).
    const std::vector<Cycle>& cycles() const;
    void clearCycles();

    // Indexed register file, for tests: what the chip holds, without a bus
    // cycle.
    std::uint8_t reg(std::uint16_t index) const;
    void setReg(std::uint16_t index, std::uint8_t value);
    std::uint8_t interruptRegister() const;
    bool interruptLineLow() const;

    // Ports and cables. A port whose cable is plugged has link unless its
    // control register forces it down; speed/duplex for the quick status.
    void plug(int port, bool fast = true, bool fullDuplex = true);
    void unplug(int port);
    bool linkUp(int port) const;  // as the chip reports it
    // SFP module in the cage of port `port` (the module bit of the quick
    // status); the board's cage pins are the board's business.
    void setModule(int port, bool present);

    // A hardware reset of the chip at any moment: power-on register values,
    // queued frames dropped, interrupt bit 7 raised.
    void resetChip();

    // Control buffers: frames queued by the chip's own events or by a test.
    using Frame40 = std::array<std::uint8_t, 40>;
    void queueInterruptFrame(const Frame40& frame);
    void queueStatisticsFrame(const Frame40& frame);
    std::size_t interruptFramesQueued() const;
    std::size_t statisticsFramesQueued() const;

    // Faults on demand.
    // Register 0xFFF answers 0xDA only from its n-th read on (1 = at once,
    // 0 = never).
    void setProbeAnswerFrom(int nthRead);
    enum class MiiFault { None, NeverFree, NeverCompletes };
    void setMiiFault(MiiFault fault);
    // Keeps raising interrupt-frame interrupts: each time control buffer 1
    // is read out, another frame is queued at once.
    void setInterruptStorm(bool on);

    // PHY models (clause 22), by MII address 8..13.
    struct PhyState {
        std::array<std::uint16_t, 32> regs{};
        bool poweredDown = false;
        int resets = 0;
    };
    const PhyState& phy(int miiAddress) const;

    // Traffic between ports, for features that change where frames go
    // (mirror, trunk): the ports a frame entering `port` leaves by.
    std::vector<int> egressPorts(int ingressPort, const std::uint8_t* dstMac) const;

    // A human-readable summary for the monitor.
    std::string describe() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace sim
