// A 16550-style UART (UART0 of the controller): 16-byte receive and
// transmit FIFOs, divisor latch, line status, receive-data and timeout
// interrupts. The host side feeds characters in at the line rate, only while
// the receive FIFO has room (as hardware flow control would), and collects
// what the firmware sends.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "clock.h"
#include "peripheral.h"

namespace sim {

class Vic;

class Uart : public Peripheral {
public:
    using PclkFn = std::function<std::uint32_t()>;
    Uart(const char* name, Clock& clock, Vic& vic, int vicSource, PclkFn pclk);
    const char* name() const override { return name_; }
    std::uint32_t read(std::uint32_t offset, unsigned width) override;
    void write(std::uint32_t offset, std::uint32_t value, unsigned width) override;

    // Host side.
    void type(const std::string& s);
    bool inputPending() const { return !input_.empty() || rxCount() != 0; }
    std::size_t inputQueued() const { return input_.size(); }
    std::string& output() { return out_; }
    std::string takeOutput() {
        std::string s;
        s.swap(out_);
        return s;
    }
    // Each character as it leaves the transmitter.
    void onTransmit(std::function<void(char)> sink) { sink_ = std::move(sink); }
    Time charTime() const;
    // Characters the firmware wrote while the transmit FIFO was full.
    unsigned txOverruns() const { return txOverruns_; }

private:
    unsigned rxCount() const { return static_cast<unsigned>(rx_.size()); }
    void scheduleDelivery();
    void deliver();
    void restartTimeout();
    void txStart();
    void txDone();
    void updateIrq();
    unsigned triggerLevel() const;

    const char* name_;
    Clock& clock_;
    Vic& vic_;
    int source_;
    PclkFn pclk_;
    std::deque<std::uint8_t> input_;  // waiting on the host side
    std::deque<std::uint8_t> rx_;     // receive FIFO
    std::deque<std::uint8_t> tx_;     // transmit FIFO
    bool txBusy_ = false;
    bool deliveryScheduled_ = false;
    bool timeout_ = false;
    Clock::EventId timeoutEvent_ = 0;
    std::uint32_t ier_ = 0, lcr_ = 0x03, fcr_ = 0, scr_ = 0, dll_ = 1, dlm_ = 0;
    bool overrun_ = false, threIrq_ = false;
    unsigned txOverruns_ = 0;
    std::string out_;
    std::function<void(char)> sink_;
};

}  // namespace sim
