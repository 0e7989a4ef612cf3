// A 24LC256 serial EEPROM: 32768 bytes in 512 pages of 64.
//
// A write transfer carries two offset bytes (high first; bit 15 is ignored)
// and up to a page of data, which goes into the page buffer at the offset
// and wraps inside the page; the stop starts the write cycle (about 5 ms),
// during which the part does not acknowledge its address. Reads run from
// the internal address pointer (set by the offset bytes of a write, as in a
// random read) and wrap at the end of memory. Optionally backed by a file,
// written through at every write cycle, so contents survive a restart.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "clock.h"
#include "i2c.h"

namespace sim {

class Eeprom24lc256 : public I2cDevice {
public:
    static constexpr std::uint32_t kSize = 32768;
    static constexpr std::uint32_t kPageSize = 64;
    static constexpr Time kWriteCycleTime = 5 * kMs;

    explicit Eeprom24lc256(Clock& clock);

    // Loads the file (a new or short file reads as erased, 0xFF) and writes
    // every later change through to it.
    void attachFile(const std::string& path);

    bool select(bool read) override;
    bool writeByte(std::uint8_t byte) override;
    std::uint8_t readByte(bool ack) override;
    void stop() override;
    void abandon() override;

    // In a write cycle now.
    bool busy() const;
    // Fault: write cycles never end (from the next one on, or the one
    // running); the part no longer acknowledges. Clearing it ends the cycle.
    void setEndlessWriteCycle(bool endless) { endless_ = endless; }
    unsigned long writeCycles() const { return writeCycles_; }

    // Direct access for tests and the monitor.
    std::uint8_t* bytes() { return mem_.data(); }

private:
    void persist(std::uint32_t offset, std::uint32_t len);

    Clock& clock_;
    std::array<std::uint8_t, kSize> mem_{};
    std::uint32_t pointer_ = 0;  // internal address counter, 15 bits
    unsigned offsetBytes_ = 0;   // offset bytes taken in this write transfer
    std::array<std::uint8_t, kPageSize> page_{};
    std::array<bool, kPageSize> pageFilled_{};
    bool pageWritten_ = false;
    Time busyUntil_ = 0;
    bool endless_ = false;
    bool inCycle_ = false;  // a write cycle was started and not yet seen to end
    unsigned long writeCycles_ = 0;
    std::string path_;
};

}  // namespace sim
