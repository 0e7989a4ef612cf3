// The controller's on-chip flash as the boot ROM's in-application
// programming (IAP) commands see it, for the sectors the non-volatile store
// uses (22 to 26, 4 KB each, 0x78000..0x7CFFF). NOR semantics: erasing sets
// a sector to 0xFF, programming can only clear bits. Optionally backed by a
// file so that its contents survive a restart of the virtual board.
//
// The code area (sectors 0-21) and the boot block are not modelled: a
// command naming them fails, so firmware that strays there is caught.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "clock.h"

namespace sim {

class Flash {
public:
    static constexpr std::uint32_t kBase = 0x78000;
    static constexpr std::uint32_t kSectorSize = 4096;
    static constexpr unsigned kSectors = 5;
    static constexpr std::uint32_t kSize = kSectors * kSectorSize;
    static constexpr unsigned kFirstSector = 22;
    static constexpr unsigned kLastSector = 26;
    // Programming works on 16-byte lines (each carries its own ECC and must
    // be programmed once between erases); erasing is modelled in slices.
    static constexpr std::uint32_t kLineSize = 16;
    static constexpr std::uint32_t kEraseSliceSize = 256;
    // Exit status of a process whose power was cut by armPowerCut's default.
    static constexpr int kPowerCutExit = 86;

    // The boot ROM's status codes.
    enum Status : unsigned {
        CMD_SUCCESS = 0,
        INVALID_COMMAND = 1,
        SRC_ADDR_ERROR = 2,
        DST_ADDR_ERROR = 3,
        SRC_ADDR_NOT_MAPPED = 4,
        DST_ADDR_NOT_MAPPED = 5,
        COUNT_ERROR = 6,
        INVALID_SECTOR = 7,
        SECTOR_NOT_BLANK = 8,
        SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION = 9,
        COMPARE_ERROR = 10,
        BUSY = 11,
    };

    // Virtual time the commands take, as the part's data sheet gives it
    // (a sector erase on the order of 400 ms, about 1 ms a 256-byte page).
    static constexpr Time kCommandTime = 10 * kUs;       // any command's overhead
    static constexpr Time kProgramTimePer256 = 1 * kMs;  // copy RAM to flash
    static constexpr Time kEraseTimePerSector = 400 * kMs;
    static constexpr Time kBlankCheckTimePerSector = 200 * kUs;

    explicit Flash(Clock& clock);

    // How the commands spend their time; by default the clock just moves
    // on. The board passes it with interrupts taken meanwhile.
    void onBusy(std::function<void(Time)> wait) { wait_ = std::move(wait); }

    // Loads the file if it exists (a new or short file reads as erased)
    // and writes every later change through to it.
    void attachFile(const std::string& path);

    // IAP commands; results are Status codes. Copy and erase need their
    // sectors prepared and leave them unprepared, as the ROM does. The
    // clock argument is taken as given (the ROM cannot check it either).
    unsigned prepare(unsigned first, unsigned last);
    unsigned copyRamToFlash(std::uint32_t dst, const std::uint8_t* src, unsigned len,
                            unsigned cclkKhz);
    unsigned erase(unsigned first, unsigned last, unsigned cclkKhz);
    unsigned blankCheck(unsigned first, unsigned last);
    // A read outside 0x78000..0x7CFFF ends the process with a message.
    void read(std::uint32_t addr, void* dst, std::size_t len) const;

    // Power-cut injection: programming and erasing proceed in steps (one
    // 16-byte line programmed, one 256-byte slice erased). When step number
    // `step` (0-based, counted from the arming) is reached, the step is left
    // half done (half of the line's bytes programmed, the first half of the
    // slice erased), the file is written, and onCut runs (by default the
    // process ends with kPowerCutExit, as the board loses power). Should
    // onCut return, the interrupted command stops there and returns BUSY.
    void armPowerCut(long step, std::function<void()> onCut = {});
    void disarmPowerCut();
    long stepsTaken() const { return steps_; }  // since the last arming

    // What the part went through, for tests: lines programmed a second
    // time without an erase in between (which corrupts their ECC on the
    // chip; lines found programmed in a loaded file count as programmed),
    // and sector erases performed.
    unsigned long linesReprogrammed() const { return reprogrammed_; }
    unsigned long erases() const { return erases_; }

    // Direct access for tests and the monitor.
    std::uint8_t* bytes() { return mem_.data(); }

private:
    static constexpr std::uint32_t kLines = kSize / kLineSize;

    // Counts one step; true when the power is cut at this one.
    bool step();
    void cut();
    void persist();
    bool sectorsValid(unsigned first, unsigned last) const;

    void busy(Time t);

    Clock& clock_;
    std::function<void(Time)> wait_;
    std::array<std::uint8_t, kSize> mem_{};
    std::array<bool, kSectors> prepared_{};
    std::array<bool, kLines> programmed_{};
    std::string path_;
    long steps_ = 0;
    long cutAt_ = -1;
    std::function<void()> onCut_;
    unsigned long reprogrammed_ = 0;
    unsigned long erases_ = 0;
};

}  // namespace sim
