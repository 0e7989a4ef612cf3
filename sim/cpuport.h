// The ZL50409's CPU port (switch port 8) as the controller sees it through
// the switch bus: frame data at bus address 3, command (write) and status
// (read) at bus address 4, and interrupt bit 0 while a frame waits.
//
// Receive (frames the switch sends to port 8). Each frame waits in a queue
// (kRxQueueFrames; more are dropped and counted) as an 8-byte header and
// its data:
//   byte 0     bits 0-7 of the data length
//   byte 1     bits 0-5: bits 8-13 of the data length; bits 6-7 0
//   byte 2     the port the frame entered the switch by (0-9)
//   byte 3     0
//   bytes 4-5  the frame's own length before padding, little-endian
//   bytes 6-7  0
// The data is the Ethernet frame without its check sequence, padded with
// zeros to at least 64 bytes and to a multiple of 8, so the length in bytes
// 0-1 is the number of data bytes that follow the header. Reads of bus
// address 3 step through header and data; a read with nothing left (or no
// frame) gives 0. Status bit 0x08 (data ready) is set while bytes of the
// frame at the head are unread; bit 0x20 once the header is read and the
// block about to be read is the last (8 or fewer data bytes remain).
// Command 0x08 ends the read: the head frame is dropped, read out or not,
// and the next one (if any) starts with its header. Interrupt bit 0 is set
// while any frame waits; it rises up to kForwardJitter after a frame
// arrives at an empty queue (the chip's lookup and queueing take longer or
// shorter with the traffic around them: the clock's jitter).
//
// Transmit (frames the controller sends). Bytes written to bus address 3
// pass a transmit FIFO of kTxFifoBytes that drains into the chip's frame
// memory at one byte per txDrainTime() of virtual time. Status bit 0x10
// ("accepts transmit data") is set while the FIFO has room for at least
// kTxReadyRoom bytes (its half-full flag is clear): a writer that checks
// the bit before each burst of at most that many bytes never overruns it.
// The drain is slower than the bit-banged bus can write (a byte takes the
// bus about 1.1 us at 58.98 MHz), so a writer really does see the bit drop
// and return. A byte written into a full FIFO is lost and spoils its frame.
// Command 0x10 closes the frame: the first 8 bytes since the last close are
// its header, bits 0-13 of bytes 0-1 the length of what follows (bit 14,
// which the firmware sets, asks the chip to generate the check sequence;
// with it clear the last four bytes are taken as the sender's own; either
// way they are not part of the frame that goes on). The frame that leaves
// is the first length - 4 bytes after the header, padded with zeros to 60
// if shorter: the firmware's check-sequence placeholder and pad become
// Ethernet padding (every frame leaves with at least 60 bytes; receivers
// read the IP length). The chip hands the frame to the switch once the
// FIFO has drained past its last byte. A close is refused (the frame
// dropped and counted) when fewer than 8 header bytes came, when the
// number of bytes after the header differs from the length, when the
// length is below 18 (no room for a link-level header and the check
// sequence), or when a byte was lost to a full FIFO. A frame abandoned
// without a close runs into the next one, whose close is then refused.
//
// Faults on demand: a chip that never accepts transmit data (bit 0x10
// never set; bytes written are lost); a received length that is not a
// multiple of 8 (the header says 3 less than the data delivered, the last
// block still marked); frames larger than a 1502-byte buffer (every frame
// for the controller padded to kRxBigLength).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "clock.h"
#include "zl50409.h"

namespace sim {

class CpuPort : public Zl50409::FramePort {
public:
    static constexpr std::uint8_t kStatusRxReady = 0x08;
    static constexpr std::uint8_t kStatusTxReady = 0x10;
    static constexpr std::uint8_t kStatusRxLast = 0x20;
    static constexpr std::uint8_t kCommandRxDone = 0x08;
    static constexpr std::uint8_t kCommandTxClose = 0x10;

    static constexpr std::size_t kHeaderBytes = 8;
    static constexpr std::size_t kRxMinData = 64;
    static constexpr std::size_t kRxQueueFrames = 64;
    static constexpr std::size_t kRxBigLength = 1600;
    static constexpr std::size_t kTxFifoBytes = 64;
    static constexpr std::size_t kTxReadyRoom = 32;
    static constexpr Time kTxDrainTime = 2 * kUs;  // per byte: 4 Mbit/s
    static constexpr Time kForwardJitter = 2 * kUs;
    static constexpr std::size_t kMinFrame = 60;   // Ethernet, without FCS

    // setWaiting drives interrupt bit 0; toSwitch takes a closed frame.
    CpuPort(Clock& clock, std::function<void(bool)> setWaiting,
            std::function<void(std::vector<std::uint8_t>)> toSwitch);
    ~CpuPort() override;

    // The bus side.
    std::uint8_t readByte() override;
    void writeByte(std::uint8_t b) override;
    std::uint8_t status() const override;
    void command(std::uint8_t cmd) override;
    void chipReset() override;

    // The switch side: queues a frame for the controller; false when the
    // queue is full (the frame is dropped and counted).
    bool deliver(const std::vector<std::uint8_t>& frame, int ingressPort);

    // What the controller will read: header and data of each waiting frame.
    std::vector<std::vector<std::uint8_t>> queuedFrames() const;
    std::size_t framesQueued() const { return rx_.size(); }
    std::size_t txFifoFill() const;

    // Faults.
    void setTxNeverReady(bool on) { txNeverReady_ = on; }
    bool txNeverReady() const { return txNeverReady_; }
    void setRxLengthOdd(bool on) { rxLengthOdd_ = on; }
    bool rxLengthOdd() const { return rxLengthOdd_; }
    void setRxBig(bool on) { rxBig_ = on; }
    bool rxBig() const { return rxBig_; }
    // The FIFO's drain time per byte (kTxDrainTime at power-on).
    void setTxDrainTime(Time perByte) { drainTime_ = perByte; }
    Time txDrainTime() const { return drainTime_; }

    struct Counters {
        std::uint64_t rxQueued = 0;       // frames queued for the controller
        std::uint64_t rxQueueFull = 0;    // dropped: the queue was full
        std::uint64_t rxEnded = 0;        // reads ended with command 0x08
        std::uint64_t rxEndedEarly = 0;   // ... of those, before the last byte
        std::uint64_t txFrames = 0;       // closed and handed to the switch
        std::uint64_t txShort = 0;        // refused: header incomplete
        std::uint64_t txBadLength = 0;    // refused: length mismatch or below 18
        std::uint64_t txOverrun = 0;      // refused: a byte lost to a full FIFO
        std::uint64_t txBytesLost = 0;    // bytes written into a full FIFO
    };
    const Counters& counters() const { return counters_; }

    std::string describe() const;

private:
    void updateWaiting();
    void close();

    Clock& clock_;
    std::function<void(bool)> setWaiting_;
    std::function<void(std::vector<std::uint8_t>)> toSwitch_;

    std::deque<std::vector<std::uint8_t>> rx_;  // header + data
    std::size_t rxPos_ = 0;

    std::vector<std::uint8_t> tx_;  // bytes since the last close
    bool txSpoilt_ = false;
    Time fifoEmptyAt_ = 0;  // when the last byte written will have drained
    std::deque<Clock::EventId> handovers_;  // closed frames still draining
    Clock::EventId raise_ = 0;              // the interrupt bit, due to rise

    bool txNeverReady_ = false, rxLengthOdd_ = false, rxBig_ = false;
    Time drainTime_ = kTxDrainTime;
    Counters counters_;
};

}  // namespace sim
