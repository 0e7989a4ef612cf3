#include "eeprom24lc256.h"

#include <cstdio>

namespace sim {

Eeprom24lc256::Eeprom24lc256(Clock& clock) : clock_(clock) { mem_.fill(0xFF); }

void Eeprom24lc256::attachFile(const std::string& path) {
    path_ = path;
    mem_.fill(0xFF);
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        (void)!std::fread(mem_.data(), 1, mem_.size(), f);
        std::fclose(f);
    }
    persist(0, kSize);  // a new file exists from now on, a short one gets its full size
}

void Eeprom24lc256::persist(std::uint32_t offset, std::uint32_t len) {
    if (path_.empty()) return;
    std::FILE* f = std::fopen(path_.c_str(), "r+b");
    if (!f) f = std::fopen(path_.c_str(), "w+b");
    bool ok = f && std::fseek(f, static_cast<long>(offset), SEEK_SET) == 0 &&
              std::fwrite(mem_.data() + offset, 1, len, f) == len && std::fflush(f) == 0;
    if (f && std::fclose(f) != 0) ok = false;
    if (!ok)
        std::fprintf(stderr, "velmor-sim: warning: cannot write EEPROM file %s\n", path_.c_str());
}

bool Eeprom24lc256::busy() const { return inCycle_ && (endless_ || clock_.now() < busyUntil_); }

bool Eeprom24lc256::select(bool read) {
    if (busy()) return false;
    if (!read) {
        offsetBytes_ = 0;
        pageFilled_.fill(false);
        pageWritten_ = false;
    }
    return true;
}

bool Eeprom24lc256::writeByte(std::uint8_t byte) {
    if (offsetBytes_ == 0) {
        pointer_ = (static_cast<std::uint32_t>(byte & 0x7F) << 8) | (pointer_ & 0xFF);
        ++offsetBytes_;
    } else if (offsetBytes_ == 1) {
        pointer_ = (pointer_ & 0x7F00) | byte;
        ++offsetBytes_;
    } else {
        // Only the low six bits count on within a page write.
        const std::uint32_t col = pointer_ % kPageSize;
        page_[col] = byte;
        pageFilled_[col] = true;
        pageWritten_ = true;
        pointer_ = (pointer_ - col) | ((col + 1) % kPageSize);
    }
    return true;
}

std::uint8_t Eeprom24lc256::readByte(bool) {
    const std::uint8_t b = mem_[pointer_];
    pointer_ = (pointer_ + 1) % kSize;
    return b;
}

void Eeprom24lc256::stop() {
    const bool write = pageWritten_;
    pageWritten_ = false;
    offsetBytes_ = 0;
    if (!write) return;
    const std::uint32_t base = pointer_ - pointer_ % kPageSize;
    for (std::uint32_t i = 0; i < kPageSize; ++i)
        if (pageFilled_[i]) mem_[base + i] = page_[i];
    pageFilled_.fill(false);
    persist(base, kPageSize);
    ++writeCycles_;
    inCycle_ = true;
    busyUntil_ = clock_.now() + kWriteCycleTime;
    // Work the board still owes: running until idle waits for the cycle.
    clock_.schedule(busyUntil_, [this] {
        if (!endless_) inCycle_ = false;
    });
}

// Without a stop the page buffer is dropped and nothing is written.
void Eeprom24lc256::abandon() {
    pageWritten_ = false;
    pageFilled_.fill(false);
    offsetBytes_ = 0;
}

}  // namespace sim
