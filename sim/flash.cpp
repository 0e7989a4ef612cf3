/*
 * Models a flash part's commands on an image in memory that can be mirrored to a file. A command
 * charges its time through busy, checks its arguments and returns a status code. prepare marks
 * sectors, and a write or erase that passes its checks uses up all the marks, so each needs a
 * prepare before it. Both work in small steps on one shared counter, which lets an armed power cut
 * stop them halfway; completed and cut operations alike end by saving the image.
 */
#include "flash.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace sim {

namespace {
// The part's user flash ends where the boot block begins.
constexpr std::uint32_t kUserFlashEnd = 0x7D000;
// Splits the time for 256 bytes evenly over their lines, so a cut between lines also falls at the
// right moment.
constexpr Time kProgramTimePerLine = Flash::kProgramTimePer256 / (256 / Flash::kLineSize);
constexpr Time kEraseTimePerSlice =
    Flash::kEraseTimePerSector / (Flash::kSectorSize / Flash::kEraseSliceSize);

bool isCopyCount(unsigned len) { return len == 256 || len == 512 || len == 1024 || len == 4096; }
}  // namespace

Flash::Flash(Clock& clock) : clock_(clock) { mem_.fill(0xFF); }

void Flash::busy(Time t) {
    // A wait hook replaces the clock: time is handed to it and not advanced here as well.
    if (wait_) wait_(t);
    else clock_.advance(t);
}

void Flash::attachFile(const std::string& path) {
    path_ = path;
    mem_.fill(0xFF);
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        (void)!std::fread(mem_.data(), 1, mem_.size(), f);
        std::fclose(f);
    }
    for (std::uint32_t line = 0; line < kLines; ++line) {
        const auto* p = mem_.data() + line * kLineSize;
        // The file holds only the bytes, so the flags are derived from them. A line programmed
        // with nothing but 0xFF therefore counts as unprogrammed after loading.
        programmed_[line] = std::any_of(p, p + kLineSize, [](std::uint8_t b) { return b != 0xFF; });
    }
    persist();  // a new file exists from now on, a short one gets its full size
}

void Flash::persist() {
    if (path_.empty()) return;
    // The whole image each time: 20 KB is cheap and the file is never left
    // holding a mix of two states by a short write.
    std::FILE* f = std::fopen(path_.c_str(), "r+b");
    // r+b opens an existing file without emptying it, but fails if there is none; w+b then creates
    // it.
    if (!f) f = std::fopen(path_.c_str(), "w+b");
    bool ok = f && std::fwrite(mem_.data(), 1, mem_.size(), f) == mem_.size() &&
              std::fflush(f) == 0;
    if (f && std::fclose(f) != 0) ok = false;
    if (!ok) std::fprintf(stderr, "velmor-sim: warning: cannot write flash file %s\n", path_.c_str());
}

// Callers subtract kFirstSector only after this check, which keeps their indexes in range. A
// reversed range is refused.
bool Flash::sectorsValid(unsigned first, unsigned last) const {
    return first <= last && first >= kFirstSector && last <= kLastSector;
}

unsigned Flash::prepare(unsigned first, unsigned last) {
    busy(kCommandTime);
    if (!sectorsValid(first, last)) return INVALID_SECTOR;
    for (unsigned s = first; s <= last; ++s) prepared_[s - kFirstSector] = true;
    return CMD_SUCCESS;
}

unsigned Flash::copyRamToFlash(std::uint32_t dst, const std::uint8_t* src, unsigned len,
                               unsigned /*cclkKhz*/) {
    busy(kCommandTime);
    if (reinterpret_cast<std::uintptr_t>(src) % 4 != 0) return SRC_ADDR_ERROR;
    if (dst % 256 != 0) return DST_ADDR_ERROR;
    if (!isCopyCount(len)) return COUNT_ERROR;
    if (src == nullptr) return SRC_ADDR_NOT_MAPPED;
    // Comparing with the space left avoids a sum that could wrap: at 0x7CF00 only 256 bytes
    // remain, so a length of 512 is refused.
    if (dst >= kUserFlashEnd || len > kUserFlashEnd - dst) return DST_ADDR_NOT_MAPPED;
    // The code area below the modelled sectors is never prepared (prepare
    // refuses it), which is what the ROM would answer there.
    if (dst < kBase) return SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION;
    const std::uint32_t off = dst - kBase;
    for (std::uint32_t s = off / kSectorSize; s <= (off + len - 1) / kSectorSize; ++s)
        if (!prepared_[s]) return SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION;
    // Reached only when all checks passed, so a refused command keeps the marks.
    prepared_.fill(false);

    for (std::uint32_t at = 0; at < len; at += kLineSize) {
        const std::uint32_t line = (off + at) / kLineSize;
        if (programmed_[line]) ++reprogrammed_;
        programmed_[line] = true;
        busy(kProgramTimePerLine);
        const bool cutHere = step();
        // Power lost mid-line: half of its bytes made it.
        const std::uint32_t n = cutHere ? kLineSize / 2 : kLineSize;
        // Programming can only clear bits: 0xF0 overwritten with 0x3C leaves 0x30. Getting ones
        // back takes an erase.
        for (std::uint32_t i = 0; i < n; ++i) mem_[off + at + i] &= src[at + i];
        if (cutHere) {
            cut();
            return BUSY;
        }
    }
    persist();
    return CMD_SUCCESS;
}

unsigned Flash::erase(unsigned first, unsigned last, unsigned /*cclkKhz*/) {
    busy(kCommandTime);
    if (!sectorsValid(first, last)) return INVALID_SECTOR;
    // The whole range is checked before the first byte changes.
    for (unsigned s = first; s <= last; ++s)
        if (!prepared_[s - kFirstSector]) return SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION;
    prepared_.fill(false);

    for (unsigned s = first; s <= last; ++s) {
        const std::uint32_t base = (s - kFirstSector) * kSectorSize;
        for (std::uint32_t slice = 0; slice < kSectorSize; slice += kEraseSliceSize) {
            busy(kEraseTimePerSlice);
            const bool cutHere = step();
            // Power lost mid-slice: its first half is erased.
            const std::uint32_t n = cutHere ? kEraseSliceSize / 2 : kEraseSliceSize;
            std::fill_n(mem_.begin() + base + slice, n, std::uint8_t{0xFF});
            std::fill_n(programmed_.begin() + (base + slice) / kLineSize, n / kLineSize, false);
            if (cutHere) {
                cut();
                return BUSY;
            }
        }
        // Counts completed sectors; one interrupted by a cut is left out.
        ++erases_;
    }
    persist();
    return CMD_SUCCESS;
}

unsigned Flash::blankCheck(unsigned first, unsigned last) {
    busy(kCommandTime);
    if (!sectorsValid(first, last)) return INVALID_SECTOR;
    busy((last - first + 1) * kBlankCheckTimePerSector);
    const auto b = mem_.begin() + (first - kFirstSector) * kSectorSize;
    const auto e = mem_.begin() + (last - kFirstSector + 1) * kSectorSize;
    return std::all_of(b, e, [](std::uint8_t v) { return v == 0xFF; }) ? CMD_SUCCESS
                                                                        : SECTOR_NOT_BLANK;
}

void Flash::read(std::uint32_t addr, void* dst, std::size_t len) const {
    // Subtracting avoids an overflow of addr + len. An empty read right at the end is allowed.
    if (addr < kBase || addr - kBase > kSize || len > kSize - (addr - kBase)) {
        std::fflush(stdout);
        std::fprintf(stderr,
                     "velmor-sim: flash read of %zu bytes at 0x%08X, outside the modelled "
                     "sectors 0x%05X..0x%05X\n",
                     len, addr, kBase, kBase + kSize - 1);
        std::abort();
    }
    std::copy_n(mem_.begin() + (addr - kBase), len, static_cast<std::uint8_t*>(dst));
}

// Counting restarts here, so step 0 cuts the first line or slice that follows.
void Flash::armPowerCut(long step, std::function<void()> onCut) {
    cutAt_ = step;
    onCut_ = std::move(onCut);
    steps_ = 0;
}

void Flash::disarmPowerCut() {
    cutAt_ = -1;
    onCut_ = {};
}

// Compares the count before raising it: armed with 2, the third step is cut. The disarmed value -1
// matches no count from 0 up.
bool Flash::step() { return steps_++ == cutAt_; }

void Flash::cut() {
    // Saved first, because the process may end below and the file has to show the half-done state.
    persist();
    prepared_.fill(false);
    if (onCut_) {
        onCut_();
        return;
    }
    // _exit skips the usual flushing of stdio buffers, so pending output is written here.
    std::fflush(nullptr);
    _exit(kPowerCutExit);
}

}  // namespace sim
