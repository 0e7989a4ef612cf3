// The virtual board's flash as the boot ROM's programming commands see it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "board/lpc210x.h"
#include "board/seam.h"
#include "harness.h"
#include "sim/board.h"
#include "sim/clock.h"
#include "sim/flash.h"

namespace {

namespace fs = std::filesystem;
using sim::Flash;

constexpr unsigned kKhz = 58982;
constexpr std::uint32_t kSector25 = 0x7B000;

// Copies need a word-aligned source, and the alignment here guarantees it. It also makes `data() +
// 2` misaligned for certain, which the SRC_ADDR_ERROR case relies on.
struct alignas(4) Page {
    std::array<std::uint8_t, 4096> b;
};

Page filled(std::uint8_t v) {
    Page p;
    p.b.fill(v);
    return p;
}

// The address is one in the chip's memory map, not an offset into the flash: the first byte of the
// flash is read at Flash::kBase.
std::vector<std::uint8_t> readBack(const Flash& f, std::uint32_t addr, std::size_t n) {
    std::vector<std::uint8_t> v(n);
    f.read(addr, v.data(), n);
    return v;
}

// The commands run while the `cases` array is being initialised, and a braced list is evaluated
// from left to right. The rows therefore share one flash and depend on their order: "copy,
// unprepared" must come before "prepare 25", and the crossing copy after it. Moving a row can
// change the status codes of the rows below it.
TEST(Flash, CommandsGiveTheBootRomsStatusCodes) {
    sim::Clock clock;
    Flash f(clock);
    Page p = filled(0x00);
    struct Case {
        const char* what;
        unsigned result;
        unsigned expected;
    };
    auto copy = [&](std::uint32_t dst, const std::uint8_t* src, unsigned len) {
        return f.copyRamToFlash(dst, src, len, kKhz);
    };
    // In order: nothing is prepared until the crossing copy prepares 25.
    const Case cases[] = {
        {"prepare code sector", f.prepare(21, 21), Flash::INVALID_SECTOR},
        {"prepare boot block", f.prepare(26, 27), Flash::INVALID_SECTOR},
        {"prepare reversed", f.prepare(25, 24), Flash::INVALID_SECTOR},
        {"copy, source not word-aligned", copy(kSector25, p.b.data() + 2, 256), Flash::SRC_ADDR_ERROR},
        {"copy, destination off a page", copy(kSector25 + 16, p.b.data(), 256), Flash::DST_ADDR_ERROR},
        {"copy, 128 bytes", copy(kSector25, p.b.data(), 128), Flash::COUNT_ERROR},
        {"copy, 2048 bytes", copy(kSector25, p.b.data(), 2048), Flash::COUNT_ERROR},
        {"copy, no source", copy(kSector25, nullptr, 256), Flash::SRC_ADDR_NOT_MAPPED},
        {"copy into the boot block", copy(0x7D000, p.b.data(), 256), Flash::DST_ADDR_NOT_MAPPED},
        {"copy into the code area", copy(0x10000, p.b.data(), 256),
         Flash::SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION},
        {"copy, unprepared", copy(kSector25, p.b.data(), 256),
         Flash::SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION},
        {"prepare 25", f.prepare(25, 25), Flash::CMD_SUCCESS},
        {"copy crossing into unprepared 26", copy(kSector25 + 0xF00, p.b.data(), 4096),
         Flash::SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION},
        {"erase unprepared", f.erase(24, 25, kKhz), Flash::SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION},
        {"erase code sector", f.erase(0, 0, kKhz), Flash::INVALID_SECTOR},
        {"blank check code sector", f.blankCheck(20, 22), Flash::INVALID_SECTOR},
        {"blank check erased", f.blankCheck(22, 26), Flash::CMD_SUCCESS},
        {"prepare 22-26", f.prepare(22, 26), Flash::CMD_SUCCESS},
    };
    // By now the commands have run; the loop only compares the stored codes, so a failed row does
    // not disturb the others.
    for (const auto& c : cases) EXPECT_EQ(c.result, c.expected) << c.what;
    EXPECT_EQ(f.stepsTaken(), 0);  // nothing was programmed or erased
}

TEST(Flash, ProgrammingAndsBitsInEraseSetsOnesPreparationIsUsedUp) {
    sim::Clock clock;
    Flash f(clock);
    // The two patterns overlap in part, so that programming one over the other tells ANDing from
    // overwriting: 0xF0 & 0x3C is 0x30, which is neither of them.
    Page a = filled(0xF0), b = filled(0x3C);

    ASSERT_EQ(f.prepare(25, 25), Flash::CMD_SUCCESS);
    ASSERT_EQ(f.copyRamToFlash(kSector25 + 256, a.b.data(), 256, kKhz), Flash::CMD_SUCCESS);
    // The copy before this one used up the preparation of sector 25, so a second copy is refused
    // although it goes to another, still erased page of the same sector.
    EXPECT_EQ(f.copyRamToFlash(kSector25 + 512, a.b.data(), 256, kKhz),
              Flash::SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION);
    EXPECT_EQ(f.blankCheck(25, 25), Flash::SECTOR_NOT_BLANK);
    EXPECT_EQ(f.blankCheck(26, 26), Flash::CMD_SUCCESS);
    // Programming lines that were still erased does not count as reprogramming.
    EXPECT_EQ(f.linesReprogrammed(), 0u);

    // Programming again can only clear more bits (and hurts the ECC lines).
    ASSERT_EQ(f.prepare(25, 25), Flash::CMD_SUCCESS);
    ASSERT_EQ(f.copyRamToFlash(kSector25 + 256, b.b.data(), 256, kKhz), Flash::CMD_SUCCESS);
    EXPECT_EQ(readBack(f, kSector25 + 256, 256), std::vector<std::uint8_t>(256, 0x30));
    // The page below the programmed one must still read erased: a copy touches only its own 256
    // bytes.
    EXPECT_EQ(readBack(f, kSector25, 256), std::vector<std::uint8_t>(256, 0xFF));
    // The counter goes by lines of 16 bytes: 256 / 16 = 16 lines were programmed a second time
    // without an erase.
    EXPECT_EQ(f.linesReprogrammed(), 16u);

    // Erasing needs a preparation as well, and the second copy has used up the last one. This
    // refused call must not show in erases() below.
    EXPECT_EQ(f.erase(25, 25, kKhz), Flash::SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION);
    ASSERT_EQ(f.prepare(24, 26), Flash::CMD_SUCCESS);
    // This is virtual time: the commands themselves move the clock on, so the test does not wait
    // for an erase.
    const sim::Time t0 = clock.now();
    ASSERT_EQ(f.erase(25, 25, kKhz), Flash::CMD_SUCCESS);
    EXPECT_GE(clock.now() - t0, Flash::kEraseTimePerSector);
    EXPECT_EQ(f.blankCheck(22, 26), Flash::CMD_SUCCESS);
    EXPECT_EQ(f.erases(), 1u);

    // A 4096-byte copy may span two sectors when both are prepared.
    ASSERT_EQ(f.prepare(25, 26), Flash::CMD_SUCCESS);
    const sim::Time t1 = clock.now();
    // The range runs from 0x7B800 to 0x7C7FF, half in sector 25 and half in sector 26. It is
    // programmed as 16 units of 256 bytes, hence the factor 16 in the time check.
    ASSERT_EQ(f.copyRamToFlash(kSector25 + 0x800, a.b.data(), 4096, kKhz), Flash::CMD_SUCCESS);
    EXPECT_GE(clock.now() - t1, 16 * Flash::kProgramTimePer256);
    EXPECT_EQ(f.blankCheck(26, 26), Flash::SECTOR_NOT_BLANK);
    // Still the 16 from before: the erase made the lines of sector 25 fresh again, so this copy
    // adds nothing, and the erase does not reset the counter.
    EXPECT_EQ(f.linesReprogrammed(), 16u);
}

// Gives each test a directory of its own. SetUp only chooses the name of flash.bin; the file comes
// into being when a test writes it or attaches a flash to it.
class FlashFile : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "flash-XXXXXX").string();
        // mkdtemp writes the real name over the X's in place, so it needs the string's own
        // writable buffer; dir_ is taken from it only afterwards.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        file_ = dir_ + "/flash.bin";
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string dir_, file_;
};

TEST_F(FlashFile, AMissingOrShortFileReadsErasedAndChangesAreWrittenThrough) {
    {
        std::FILE* f = std::fopen(file_.c_str(), "wb");
        const std::uint8_t some[3] = {0x11, 0x22, 0x33};
        std::fwrite(some, 1, sizeof some, f);
        // Closing flushes the three bytes, so they are in the file before attachFile reads it.
        std::fclose(f);
    }
    sim::Clock clock;
    Flash a(clock);
    a.attachFile(file_);
    EXPECT_EQ(fs::file_size(file_), Flash::kSize);
    // Three bytes come from the file; the fourth lies beyond its old end and reads as erased,
    // 0xFF.
    EXPECT_EQ(readBack(a, Flash::kBase, 4), (std::vector<std::uint8_t>{0x11, 0x22, 0x33, 0xFF}));

    Page p = filled(0x5A);
    ASSERT_EQ(a.prepare(26, 26), Flash::CMD_SUCCESS);
    ASSERT_EQ(a.copyRamToFlash(0x7C000, p.b.data(), 256, kKhz), Flash::CMD_SUCCESS);
    // The first flash still exists here, so its change must have reached the file during the copy
    // and not on destruction.
    Flash b(clock);
    b.attachFile(file_);
    EXPECT_EQ(readBack(b, 0x7C000, 256), std::vector<std::uint8_t>(256, 0x5A));
    // Lines found programmed in the file count as programmed.
    ASSERT_EQ(b.prepare(26, 26), Flash::CMD_SUCCESS);
    // The data is the same 0x5A as before, yet the 16 lines count: what matters is that a line was
    // already programmed, not whether its bits change.
    ASSERT_EQ(b.copyRamToFlash(0x7C000, p.b.data(), 256, kKhz), Flash::CMD_SUCCESS);
    EXPECT_EQ(b.linesReprogrammed(), 16u);

    Flash c(clock);
    c.attachFile(dir_ + "/new.bin");
    EXPECT_EQ(c.blankCheck(22, 26), Flash::CMD_SUCCESS);
    EXPECT_EQ(fs::file_size(dir_ + "/new.bin"), Flash::kSize);
}

TEST_F(FlashFile, APowerCutLeavesItsStepHalfDoneInTheFile) {
    sim::Clock clock;
    Page p = filled(0x00);
    {
        Flash f(clock);
        f.attachFile(file_);
        bool cut = false;
        // Two steps complete and the third is cut halfway, which is why stepsTaken() gives 3
        // below. For programming, a step is one 16-byte line.
        f.armPowerCut(2, [&] { cut = true; });
        ASSERT_EQ(f.prepare(25, 25), Flash::CMD_SUCCESS);
        EXPECT_EQ(f.copyRamToFlash(kSector25, p.b.data(), 256, kKhz), Flash::BUSY);
        EXPECT_TRUE(cut);
        EXPECT_EQ(f.stepsTaken(), 3);
    }
    Flash g(clock);
    g.attachFile(file_);
    std::vector<std::uint8_t> expect(256, 0xFF);
    std::fill_n(expect.begin(), 2 * 16 + 8, 0x00);  // two lines and half the third
    EXPECT_EQ(readBack(g, kSector25, 256), expect);

    // An erase cut in its second slice: the first slice erased, the second
    // half erased, the rest as it was.
    Page zero = filled(0x00);
    ASSERT_EQ(g.prepare(25, 25), Flash::CMD_SUCCESS);
    // This fills the whole sector with zeros, whatever the cut copy left there, since programming
    // can only clear bits. Any 0xFF found later must come from the erase.
    ASSERT_EQ(g.copyRamToFlash(kSector25, zero.b.data(), 4096, kKhz), Flash::CMD_SUCCESS);
    // Armed only after the long copy, so that the count starts with the erase: one step completes
    // and the second is cut.
    g.armPowerCut(1, [] {});
    ASSERT_EQ(g.prepare(25, 25), Flash::CMD_SUCCESS);
    EXPECT_EQ(g.erase(25, 25, kKhz), Flash::BUSY);
    Flash h(clock);
    h.attachFile(file_);
    const auto s = readBack(h, kSector25, 4096);
    // A slice of the erase is 256 bytes, so 256 + 128 = 384 bytes are erased and the rest of the
    // sector keeps its zeros.
    EXPECT_TRUE(std::all_of(s.begin(), s.begin() + 384, [](std::uint8_t x) { return x == 0xFF; }));
    EXPECT_TRUE(std::all_of(s.begin() + 384, s.end(), [](std::uint8_t x) { return x == 0x00; }));
}

// The data sheet's times: a sector erase on the order of 400 ms, whatever
// the clock; programming about 1 ms per 256 bytes.
TEST(Flash, CommandsTakeTheTimesOfTheDataSheet) {
    struct Case {
        const char* what;
        // A plain function pointer, so the lambdas in the table cannot capture anything; this is
        // why `page` below is static.
        unsigned (*command)(Flash&);
        sim::Time time;
    };
    static Page page = filled(0x5A);
    const Case cases[] = {
        {"erase one sector", [](Flash& f) { return f.erase(25, 25, kKhz); }, 400 * sim::kMs},
        {"erase two sectors", [](Flash& f) { return f.erase(25, 26, kKhz); }, 800 * sim::kMs},
        {"program 256 bytes",
         [](Flash& f) { return f.copyRamToFlash(kSector25, page.b.data(), 256, kKhz); }, 1 * sim::kMs},
        {"program 4096 bytes",
         [](Flash& f) { return f.copyRamToFlash(kSector25, page.b.data(), 4096, kKhz); }, 16 * sim::kMs},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sim::Clock clock;
        Flash f(clock);
        // Covers both sectors because one row erases 25 and 26. It comes before t0 is taken, so
        // the time of preparing is not measured.
        ASSERT_EQ(f.prepare(25, 26), Flash::CMD_SUCCESS);
        const sim::Time t0 = clock.now();
        ASSERT_EQ(c.command(f), Flash::CMD_SUCCESS);
        // An exact comparison: a fixed overhead for the command plus the time for its sectors or
        // pages, for instance 2 * 400 ms for two sectors.
        EXPECT_EQ(clock.now() - t0, Flash::kCommandTime + c.time);
    }
}

// While the ROM erases or programs, the flash cannot be read, and the
// vectors are there unless MEMMAP maps them from RAM: such a call with IRQ
// or FIQ enabled is refused. Preparing and blank-checking leave the flash
// readable.
TEST(FlashRomCall, EraseOrProgramWithInterruptsOnNeedsTheVectorsInRam) {
    struct Case {
        const char* what;
        // In the CPSR, a set bit 0x80 disables IRQ and a set bit 0x40 disables FIQ: 0xDF has both
        // off, 0x5F leaves IRQ on, and 0x9F leaves FIQ on.
        std::uint32_t cpsr, memmap;
        bool program;  // else erase
        bool refused;
    };
    const Case cases[] = {
        {"IRQ and FIQ off, vectors in flash", 0xDF, 1, false, false},
        {"IRQ on, vectors in flash", 0x5F, 1, false, true},
        {"FIQ on, vectors in flash", 0x9F, 1, true, true},
        {"IRQ on, vectors in RAM", 0x5F, 2, false, false},
        {"IRQ on, vectors in RAM, programming", 0x5F, 2, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::internal::CaptureStderr();
        // A refused call ends the process with status 70 rather than returning a code, so each row
        // runs in a process of its own and is judged by exit status and stderr.
        const int status = test::inFreshProcess([&] {
            sim::Board board;
            static Page page = filled(0);
            mmio::write32(lpc::MEMMAP, c.memmap);
            cpu::setCpsr(c.cpsr);
            // Expected to succeed in the refused rows too, so that the refusal can only come from
            // the erase or copy that follows.
            EXPECT_EQ(iap::prepareSectors(25, 25), iap::kCmdSuccess) << "prepare is allowed";
            const unsigned r = c.program ? iap::copyRamToFlash(kSector25, page.b.data(), 256, kKhz)
                                         : iap::eraseSectors(25, 25, kKhz);
            EXPECT_EQ(r, iap::kCmdSuccess);
        });
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, c.refused ? 70 : 0);
        // Checked both ways: the message must appear when the call is refused and must be absent
        // when it is allowed.
        EXPECT_EQ(err.find("vectors in flash") != std::string::npos, c.refused) << err;
    }
}

// Interrupts come during the call as the CPSR allows: a character that
// arrives on the console's line during an erase is taken at once.
TEST(FlashRomCall, InterruptsAreTakenDuringTheCall) {
    // The character is typed before the erase starts, with IRQ on and the vectors mapped from RAM.
    // The routine must run within the first 10 ms, while the call as a whole still takes at least
    // 400 ms.
    FRESH_PROCESS({
        sim::Board board;
        static int taken;
        static sim::Time at;
        mmio::write32(lpc::PINSEL0, 0x05);
        mmio::write32(lpc::U0FCR, 0x01);
        mmio::write32(lpc::U0IER, 0x01);
        mmio::write32(lpc::VICVectAddr0 + 4, cpu::isrHandle([] {
                          ++taken;
                          // The handler captures nothing, so it reaches the board through
                          // Board::current() and leaves its results in statics.
                          at = sim::Board::current().clock().now();
                          (void)mmio::read32(lpc::U0RBR);
                          // Ends the interrupt in the VIC. The read of U0RBR before it takes the
                          // character and so drops the UART's request; otherwise the routine would
                          // be entered again and `taken` would exceed 1.
                          mmio::write32(lpc::VICVectAddr, 0);
                      }));
        mmio::write32(lpc::VICVectCntl0 + 4, 0x20 | lpc::VIC_UART0);
        mmio::write32(lpc::VICIntEnable, 1u << lpc::VIC_UART0);
        mmio::write32(lpc::MEMMAP, 2);
        cpu::setCpsr(0x5F);
        ASSERT_EQ(iap::prepareSectors(25, 25), iap::kCmdSuccess);
        const sim::Time start = board.clock().now();
        board.uart0().type("x");
        ASSERT_EQ(iap::eraseSectors(25, 25, kKhz), iap::kCmdSuccess);
        EXPECT_EQ(taken, 1);
        EXPECT_LT(at - start, 10 * sim::kMs) << "taken when it came, not after the erase";
        EXPECT_GE(board.clock().now() - start, 400 * sim::kMs);
    });
}

}  // namespace
