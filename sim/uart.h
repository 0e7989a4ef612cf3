// A 16550-style UART (UART0 of the controller): 16-byte receive and
// transmit FIFOs, divisor latch, line control and status, receive-data,
// character-timeout, line-status and transmit-empty interrupts.
//
// The board wires TxD0 and RxD0 only: no RTS/CTS, so nothing holds the
// sender back. Characters put on the wire (type) arrive one per character
// time at the line rate whatever the firmware does; when the receive FIFO
// is full the character being assembled is lost and LSR.OE is set. Noise
// and breaks on the line give PE/FE/BI, which belong to the character at
// the top of the FIFO. The receiver hears the wire and the transmitter
// reaches it only while PINSEL0 selects RxD0 (P0.1) and TxD0 (P0.0).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "clock.h"
#include "peripheral.h"

namespace sim {

class Gpio;
class Vic;

// A serial line's settings: what a divisor and a line control register
// select, or what the far end of the wire uses.
struct LineSettings {
    std::uint32_t baud = 115200;  // bits per second
    unsigned dataBits = 8;        // 5 to 8
    char parity = 'N';            // N none, O odd, E even, M mark (1), S space (0)
    unsigned stopHalfBits = 2;    // 2 = one stop bit, 3 = one and a half, 4 = two
    // Bits of one character on the wire (start, data, parity, stop), in
    // half bits.
    unsigned frameHalfBits() const { return 2 * (1 + dataBits + (parity != 'N')) + stopHalfBits; }
    // The two ends understand each other: the same data bits and parity,
    // rates within 3%.
    bool compatible(const LineSettings& o) const;
    std::string describe() const;  // "115200 8N1"
    bool operator==(const LineSettings&) const = default;
};

class Uart : public Peripheral {
public:
    using PclkFn = std::function<std::uint32_t()>;
    // rxPin/txPin: the port 0 pins and the PINSEL function that connect
    // the UART to the wire.
    Uart(const char* name, Clock& clock, Vic& vic, int vicSource, PclkFn pclk, Gpio& gpio,
         int txPin, int rxPin, unsigned pinFunction);
    const char* name() const override { return name_; }
    std::uint32_t read(std::uint32_t offset, unsigned width) override;
    void write(std::uint32_t offset, std::uint32_t value, unsigned width) override;

    // --- the line ----------------------------------------------------------
    // What the firmware has set (divisor, LCR, the peripheral clock).
    LineSettings settings() const;
    // Called whenever the firmware changes the settings.
    void onSettingsChange(std::function<void(const LineSettings&)> fn) { settingsFn_ = std::move(fn); }
    // The far end's settings. Unset (the default), it follows the UART's,
    // as a terminal set to match would; set, it sends at its own rate, and
    // what it sends arrives with a framing error unless compatible, and
    // its receiver samples TxD0 at its own rate (see output()).
    void setPeer(std::optional<LineSettings> peer);
    const std::optional<LineSettings>& peer() const { return peer_; }
    // Virtual time of one character at the UART's settings, and of one the
    // far end sends.
    Time charTime() const;
    Time peerCharTime() const;

    // --- the far end: sending --------------------------------------------
    // Puts characters on the wire, back to back after what is queued.
    void type(const std::string& s);
    // Holds the line in the spacing state for `duration` (at least one
    // character time) after what is queued: the receiver loads one NUL with
    // BI and FE and waits for the line to return to marking.
    void sendBreak(Time duration);
    // The next `n` characters to arrive are hit by noise: a data bit and
    // the stop bit flip (FE; PE too with parity on).
    void addNoise(unsigned n) { noise_ += n; }
    // Nothing queued or on its way.
    bool wireIdle() const { return wire_.empty() && !wireBusy_; }
    std::size_t wireQueued() const { return wire_.size() + (wireBusy_ ? 1 : 0); }
    // The far end drops what it has not started to send (a serial
    // server's purge of its transmit buffer).
    void purgeWire() { wire_.clear(); }

    // --- the far end: receiving ------------------------------------------
    // What the far end heard. With the far end following the UART, every
    // character sent; with settings of its own, what its receiver makes of
    // TxD0 sampled at its rate and frame: the same characters when the two
    // agree, garbled ones with framing and parity errors (FarEnd) when
    // not, as a terminal set to the wrong rate shows. A break on TxD0 is
    // heard as a NUL with a break error there.
    std::string& output() {
        hearUpTo(clock_.now());
        return out_;
    }
    std::string takeOutput() {
        std::string s;
        s.swap(output());
        return s;
    }
    // Each character as the far end hears it.
    void onTransmit(std::function<void(char)> sink) { sink_ = std::move(sink); }
    // Errors of the far end's receiver (with settings of its own).
    struct FarEnd {
        unsigned long heard = 0, framing = 0, parity = 0, breaks = 0;
    };
    const FarEnd& farEnd() {
        hearUpTo(clock_.now());
        return farEnd_;
    }
    // Break control (LCR bit 6) set or cleared while TxD0 is connected.
    void onTxBreak(std::function<void(bool)> fn) { txBreakFn_ = std::move(fn); }
    // The transmitter has nothing left to send.
    bool txIdle() const { return tx_.empty() && !txBusy_; }

    // --- what happened, for tests and the monitor ------------------------
    struct Counts {
        unsigned long received = 0;   // characters loaded into the receive FIFO
        unsigned long overruns = 0;   // lost to a full FIFO (LSR.OE)
        unsigned long unheard = 0;    // arrived while RxD0 was not selected
        unsigned long errors = 0;     // loaded with PE, FE or BI
        unsigned long txLost = 0;     // written to a full transmit FIFO
        unsigned long txUnwired = 0;  // sent while TxD0 was not selected
    };
    const Counts& counts() const { return counts_; }
    std::string describe() const;

private:
    struct RxChar {
        std::uint8_t value;
        std::uint8_t errors;  // LSR bits PE, FE, BI
    };
    struct WireItem {
        std::uint8_t c;
        bool isBreak;
        Time length;
    };
    unsigned rxDepth() const;
    bool rxConnected() const;
    bool txConnected() const;
    void startWire();
    void arrive(std::uint8_t c, std::uint8_t errors);
    void topChanged();
    void restartTimeout();
    void txStart();
    void updateIrq();
    unsigned triggerLevel() const;
    void lcrWritten(std::uint32_t before);
    void divisorWritten(std::uint32_t before);
    void transmitted(std::uint8_t c);
    void recordFrame(std::uint8_t c);
    int lineLevel(Time t) const;
    std::optional<Time> nextLevel(int level, Time from) const;
    void hearUpTo(Time now);
    [[noreturn]] void noRegister(const char* what, std::uint32_t offset);
    void unmodelledBits(const char* reg, std::uint32_t bits);

    const char* name_;
    Clock& clock_;
    Vic& vic_;
    int source_;
    PclkFn pclk_;
    Gpio& gpio_;
    int txPin_, rxPin_;
    unsigned pinFunction_;

    std::deque<WireItem> wire_;  // waiting at the far end
    Time phase_ = 0;             // the next character's start, after the line was idle
    bool wireBusy_ = false;      // a character or break is on the line
    unsigned noise_ = 0;
    std::optional<LineSettings> peer_;
    std::function<void(const LineSettings&)> settingsFn_;

    std::deque<RxChar> rx_;  // receive FIFO
    std::deque<std::uint8_t> tx_;  // transmit FIFO
    bool txBusy_ = false;
    bool timeout_ = false;
    Clock::EventId timeoutEvent_ = 0;
    // Reset values of the LPC21xx UART: LCR 0x00 (5 data bits, 1 stop, no
    // parity), divisor 1.
    std::uint32_t ier_ = 0, lcr_ = 0x00, fcr_ = 0, scr_ = 0, dll_ = 1, dlm_ = 0;
    std::uint8_t lsrErrors_ = 0;  // OE, PE, FE, BI until LSR is read
    bool rxfe_ = false;           // LSR bit 7
    bool threIrq_ = false;
    Counts counts_;
    std::string out_;
    std::function<void(char)> sink_;
    std::function<void(bool)> txBreakFn_;

    // TxD0 as the far end's receiver samples it (with settings of its
    // own): the characters and breaks that may still matter, in order of
    // their start; between them the line is marking.
    struct TxSpan {
        Time start, end;
        double bitNs;          // a bit of the UART's at the time
        unsigned bits;         // start, data and parity bits; stop bits follow
        std::uint32_t levels;  // bit i's level; a break is low throughout
        bool isBreak;
    };
    std::deque<TxSpan> txLine_;
    Time hunt_ = 0;          // the far end looks for a start bit from here
    bool awaitMark_ = false;  // after a break: for the line to go high first
    FarEnd farEnd_;
};

}  // namespace sim
