// GPIO ports 0 and 1 with the pin function select: pins are wires.
// An output pin in its GPIO function carries the port latch; any other pin
// carries what a device drives onto it, or reads high (pulled up) when
// nothing does.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "peripheral.h"

namespace sim {

class Gpio : public Peripheral {
public:
    const char* name() const override { return "GPIO"; }
    std::uint32_t read(std::uint32_t offset, unsigned width) override;
    void write(std::uint32_t offset, std::uint32_t value, unsigned width) override;

    // Pin levels as a device or probe sees them.
    bool level(int port, int pin) const { return (levels_[port] >> pin) & 1u; }
    std::uint32_t levels(int port) const { return levels_[port]; }
    bool isOutput(int port, int pin) const { return (dir_[port] >> pin) & 1u; }
    std::uint32_t direction(int port) const { return dir_[port]; }
    std::uint32_t latch(int port) const { return latch_[port]; }
    // Pin function (0 = GPIO) from PINSEL0/1 for port 0; port 1 pins are
    // GPIO in this model apart from the debug/trace functions of PINSEL2.
    unsigned function(int port, int pin) const {
        if (port != 0) return 0;
        return (pinsel_regs_[pin < 16 ? 0 : 1] >> (2 * (pin & 15))) & 3u;
    }
    // The pins in their GPIO function, as a mask.
    std::uint32_t gpioPins(int port) const { return gpioFunction_[port]; }

    // Devices drive a pin or let it go.
    void drive(int port, int pin, bool high);
    void release(int port, int pin);

    // Called after every change of pin levels with the pins that changed
    // (only when one of the pins of interest, given per port, did).
    using Listener = std::function<void(int port, std::uint32_t changed)>;
    void onChange(Listener l, std::uint32_t port0Pins = ~0u, std::uint32_t port1Pins = ~0u) {
        listeners_.push_back({std::move(l), {port0Pins, port1Pins}});
        watched_[0] |= port0Pins;
        watched_[1] |= port1Pins;
    }

    // Called after every register access of the controller that may drive
    // the pins (a write to IOPIN, IOSET, IODIR, IOCLR or PINSEL0-2, whether
    // or not a level changed) or sample them (a read of IOPIN): what a
    // device needs to time the controller's steps, not only the levels.
    // offset is the register's (PINSEL writes: port -1, offset of PINSEL).
    using AccessListener = std::function<void(int port, std::uint32_t offset, bool write, std::uint32_t value)>;
    void onAccess(AccessListener l) { accessListeners_.push_back(std::move(l)); }

    // The pin select block lives at another address; the board maps it here.
    class PinSelect : public Peripheral {
    public:
        explicit PinSelect(Gpio& g) : gpio_(g) {}
        const char* name() const override { return "PINSEL"; }
        std::uint32_t read(std::uint32_t offset, unsigned width) override;
        void write(std::uint32_t offset, std::uint32_t value, unsigned width) override;

    private:
        Gpio& gpio_;
    };
    PinSelect& pinSelect() { return pinsel_; }

private:
    // The levels recomputed after a change, and the pins that changed told.
    void update(int port);
    std::uint32_t pinsel_regs_[3] = {0, 0, 0};
    // Pins in their GPIO function (PINSEL0/1 fields of 0 for port 0).
    std::array<std::uint32_t, 2> gpioFunction_{0xFFFFFFFFu, 0xFFFFFFFFu};
    std::array<std::uint32_t, 2> levels_{0xFFFFFFFFu, 0xFFFFFFFFu};  // all pulled up at reset
    std::array<std::uint32_t, 2> latch_{};
    std::array<std::uint32_t, 2> dir_{};
    std::array<std::uint32_t, 2> driven_{};     // pins a device drives
    std::array<std::uint32_t, 2> driveLevel_{};  // their levels
    struct Watch {
        Listener fn;
        std::array<std::uint32_t, 2> pins;
    };
    std::vector<Watch> listeners_;
    std::array<std::uint32_t, 2> watched_{};  // the pins any listener watches
    std::vector<AccessListener> accessListeners_;
    void accessed(int port, std::uint32_t offset, bool write, std::uint32_t value) {
        for (auto& l : accessListeners_) l(port, offset, write, value);
    }
    PinSelect pinsel_{*this};
};

}  // namespace sim
