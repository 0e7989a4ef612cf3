// The non-volatile store on the virtual board's flash: items survive a
// restart, compaction keeps every item, and a power cut at any step of a
// write leaves the old value or the new one.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"
#include "services/nvstore.h"
#include "sim/board.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;
using Items = std::map<std::string, Bytes>;

// Bytes follow from seed and position, modulo 256, so a mixed-up or shifted item shows: value(1,
// 6) is 38, 49, 60, 71, 82, 93 and value(2, 6) starts with 75. Length 0 gives an empty item.
Bytes value(int seed, std::size_t length) {
    Bytes v(length);
    for (std::size_t i = 0; i < length; ++i) v[i] = static_cast<unsigned char>(seed * 37 + i * 11 + 1);
    return v;
}

// The item as read with a buffer of `size` bytes; nothing when the read fails.
std::optional<Bytes> get(const std::string& name, unsigned char size = kNvstoreMaxLen) {
    Bytes buf(kNvstoreMaxLen);
    // length goes in as the room in the buffer and comes back as the item's length, hence the
    // resize. A stored empty item comes back as an empty vector, which is not the same as nullopt.
    // size must not exceed kNvstoreMaxLen, the real size of buf.
    unsigned char length = size;
    if (nvstoreRead(name.c_str(), buf.data(), &length) != 0) return std::nullopt;
    buf.resize(length);
    return buf;
}

int put(const std::string& name, const Bytes& v) {
    return nvstoreWrite(name.c_str(), v.data(), static_cast<unsigned char>(v.size()));
}

void expectItems(const Items& items) {
    for (const auto& [name, v] : items) {
        SCOPED_TRACE(name);
        // An absent item reads as nullopt, which is unequal even to an empty value. Names outside
        // the map are not looked at, so a test for absence needs its own get.
        EXPECT_EQ(get(name), v);
    }
}

class Nvstore : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "nvstore-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    sim::BoardOptions options(const std::string& file = "flash.bin") const {
        sim::BoardOptions o;
        o.flashFile = (fs::path(dir_) / file).string();
        return o;
    }
    std::string path(const std::string& file) const { return (fs::path(dir_) / file).string(); }

    // Runs body on a board whose flash is backed by `file`; expects it to pass.
    void onBoard(const std::function<void(sim::Board&)>& body, const std::string& file = "flash.bin") {
        const auto o = options(file);
        // The Board lives and ends inside the child process, so between two calls with the same
        // file only the flash file carries over; that is what serves as a restart. A non-zero exit
        // status of the child fails the test here.
        EXPECT_EQ(test::inFreshProcess([&] {
                      sim::Board board(o);
                      body(board);
                  }),
                  0);
    }

    std::string dir_;
};

TEST_F(Nvstore, RoundTripOfItemsOfEverySize) {
    onBoard([](sim::Board& board) {
        const Items items = {{"macaddr", value(1, 6)},
                             {"trunk0", value(2, 8)},
                             {"x", value(3, 1)},
                             {"empty", {}},
                             {"largest", value(4, kNvstoreMaxLen)}};
        for (const auto& [name, v] : items) EXPECT_EQ(put(name, v), 0) << name;
        expectItems(items);
        // A prefix of a stored name and a name that differs only in its last character must both
        // miss.
        EXPECT_EQ(get("macadd"), std::nullopt);
        EXPECT_EQ(get("trunk1"), std::nullopt);
        EXPECT_EQ(board.flash().linesReprogrammed(), 0u);
    });
}

TEST_F(Nvstore, OverwriteKeepsTheLatestAndTheSameValueAgainCostsNoFlash) {
    onBoard([](sim::Board& board) {
        ASSERT_EQ(put("macaddr", value(1, 6)), 0);
        ASSERT_EQ(put("macaddr", value(2, 6)), 0);
        ASSERT_EQ(put("macaddr", value(3, 8)), 0);
        EXPECT_EQ(get("macaddr"), value(3, 8));

        const long steps = board.flash().stepsTaken();
        ASSERT_EQ(put("macaddr", value(3, 8)), 0);
        EXPECT_EQ(board.flash().stepsTaken(), steps);
        EXPECT_EQ(get("macaddr"), value(3, 8));
    });
}

TEST_F(Nvstore, ItemsSurviveARestart) {
    const Items items = {{"macaddr", value(1, 6)}, {"trunk0", value(2, 8)}, {"trunk1", value(3, 8)}};
    onBoard([&](sim::Board&) {
        for (const auto& [name, v] : items) ASSERT_EQ(put(name, v), 0);
        ASSERT_EQ(put("trunk1", value(4, 8)), 0);
    });
    Items now = items;
    now["trunk1"] = value(4, 8);
    onBoard([&](sim::Board&) { expectItems(now); });
}

TEST_F(Nvstore, ManyWritesCompactAndKeepEveryItemInTheStoresSectorsOnly) {
    Items model;
    onBoard([&](sim::Board& board) {
        for (int i = 0; i < 120; ++i) {
            const std::string name = "item" + std::to_string(i % 7);
            // item0 gets 1 byte at i = 0 and 8 at i = 7, so an item changes length from one write
            // to its next. The seeds then differ by 7, which shifts the bytes by 3 (7 * 37 = 259),
            // so no write repeats the stored value and gets by without flash.
            model[name] = value(i, 1 + i % 9);
            ASSERT_EQ(put(name, model[name]), 0) << "write " << i;
            expectItems(model);
        }
        EXPECT_GE(board.flash().erases(), 10u);  // compactions happened
        EXPECT_EQ(board.flash().linesReprogrammed(), 0u);
        // Sectors 22 to 24 are not the store's.
        const std::uint8_t* b = board.flash().bytes();
        EXPECT_TRUE(std::all_of(b, b + 3 * 4096, [](std::uint8_t x) { return x == 0xFF; }));
    });
    onBoard([&](sim::Board&) { expectItems(model); });
}

TEST_F(Nvstore, AFullStoreRefusesANewItemAndKeepsTheOthers) {
    onBoard([](sim::Board&) {
        Items items;
        for (int i = 0; i < 15; ++i) {
            const std::string name = "n" + std::to_string(i);
            items[name] = value(i, 8);
            ASSERT_EQ(put(name, items[name]), 0) << name;
        }
        // Fifteen live items take the 15 record pages of a sector, so compaction finds nothing to
        // drop and a sixteenth name has no place.
        EXPECT_EQ(put("n15", value(99, 8)), -1);
        EXPECT_EQ(get("n15"), std::nullopt);
        // Existing items can still be replaced, each write compacting.
        items["n3"] = value(42, 6);
        // The new record replaces the old one of n3, so the live items stay at 15 and still fit.
        EXPECT_EQ(put("n3", items["n3"]), 0);
        expectItems(items);
    });
}

TEST_F(Nvstore, BadArgumentsFailAndTouchNoFlash) {
    onBoard([](sim::Board& board) {
        const Bytes v = value(1, 8);
        // One byte more than the limit, so the "too long" case has real data behind it and fails
        // on its length alone. The 255 case may claim more than buf holds, so the store has to
        // refuse it before reading the data.
        unsigned char buf[kNvstoreMaxLen + 1] = {};
        struct Case {
            const char* what;
            const char* name;
            const void* data;
            int length;
        };
        const Case cases[] = {
            {"name of 8 characters", "toolong8", v.data(), 8},
            {"empty name", "", v.data(), 8},
            {"no name", nullptr, v.data(), 8},
            {"no data", "macaddr", nullptr, 8},  // (fine for an empty item)
            {"too long", "macaddr", buf, kNvstoreMaxLen + 1},
            {"longest length", "macaddr", buf, 255},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            EXPECT_EQ(nvstoreWrite(c.name, c.data, static_cast<unsigned char>(c.length)), -1);
            unsigned char length = sizeof buf;
            // No write got through, so the reads with a valid name fail as well, for want of the
            // item.
            EXPECT_EQ(nvstoreRead(c.name, buf, &length), -1);
        }
        EXPECT_EQ(nvstoreRead("macaddr", nullptr, nullptr), -1);
        EXPECT_EQ(board.flash().stepsTaken(), 0);
        const std::uint8_t* b = board.flash().bytes();
        EXPECT_TRUE(std::all_of(b, b + sim::Flash::kSize, [](std::uint8_t x) { return x == 0xFF; }));
    });
}

TEST_F(Nvstore, AnItemLargerThanTheBufferIsNotReadAndTheBufferIsUntouched) {
    onBoard([](sim::Board&) {
        ASSERT_EQ(put("trunk0", value(5, 8)), 0);
        unsigned char buf[8];
        // No byte of value(5, 8) is 0xAA (they run 186, 197 and on to 252, then 7), so even a
        // partial copy would show.
        std::fill(std::begin(buf), std::end(buf), 0xAA);
        unsigned char length = 7;
        EXPECT_EQ(nvstoreRead("trunk0", buf, &length), -1);
        EXPECT_EQ(length, 7);
        EXPECT_TRUE(std::all_of(std::begin(buf), std::end(buf), [](unsigned char x) { return x == 0xAA; }));
        EXPECT_EQ(nvstoreRead("absent", buf, &length), -1);
        EXPECT_TRUE(std::all_of(std::begin(buf), std::end(buf), [](unsigned char x) { return x == 0xAA; }));

        length = 8;
        EXPECT_EQ(nvstoreRead("trunk0", buf, &length), 0);
        EXPECT_EQ(length, 8);
        EXPECT_EQ(Bytes(buf, buf + 8), value(5, 8));
    });
}

// A power cut at every step of one write, each from the same starting
// flash: afterwards the item holds its old value until the write's commit
// step and the new one from then on, the other items are unchanged, and
// the store takes further writes.
TEST_F(Nvstore, APowerCutAtAnyStepOfAWriteLeavesTheOldOrTheNewValue) {
    // Has to differ from 0, which means the old value was found, and from the status of a failed
    // check.
    constexpr int kSawNew = 3;  // exit status of a check that found the new value
    struct Case {
        const char* what;
        // With the three first items, 12 fillers make 15 records and fill the sector, so the next
        // write compacts; 0 fillers leave 12 pages free.
        int fillers;  // overwrites of trunk1 after the three first items
        const char* name;
        bool compacts;
    };
    // The first write starts a sector (page 1); each later one takes the
    // next of its 15 record pages.
    const Case cases[] = {
        {"replacing an item, room in the sector", 0, "macaddr", false},
        {"a new item, room in the sector", 0, "vlan", false},
        {"replacing an item, sector full", 12, "macaddr", true},
        {"a new item, sector full", 12, "vlan", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Items before = {{"macaddr", value(1, 6)}, {"trunk0", value(2, 8)}, {"trunk1", value(3, 8)}};
        onBoard(
            [&](sim::Board&) {
                for (const auto& [name, v] : before) ASSERT_EQ(put(name, v), 0);
                for (int i = 0; i < c.fillers; ++i) ASSERT_EQ(put("trunk1", value(10 + i, 8)), 0);
            },
            "base.bin");
        if (c.fillers) before["trunk1"] = value(10 + c.fillers - 1, 8);
        const Bytes newValue = value(77, 6);
        const Bytes later = value(78, 8);
        const auto work = options("work.bin");

        bool completed = false, sawNew = false;
        int cuts = 0, firstNew = -1;
        // k moves the cut one step later each round until the write gets through uncut, so the
        // write's own length sets the number of rounds. The limit of 1000 turns a write that does
        // not finish into a failure of the completed check.
        for (int k = 0; !completed && k < 1000; ++k) {
            fs::copy_file(path("base.bin"), path("work.bin"), fs::copy_options::overwrite_existing);
            const int status = test::inFreshProcess([&] {
                sim::Board board(work);
                board.flash().armPowerCut(k);
                EXPECT_EQ(put(c.name, newValue), 0);
                // Reached only when the cut did not strike, as a cut ends the process inside put.
                // It confirms that the case takes the path it names.
                EXPECT_EQ(board.flash().erases(), c.compacts ? 1u : 0u);
            });
            if (status == 0) {
                completed = true;
            } else {
                ASSERT_EQ(status, sim::Flash::kPowerCutExit) << "cut at step " << k;
                ++cuts;
            }
            const int seen = test::inFreshProcess([&] {
                sim::Board board(work);
                Items expect = before;
                const auto got = get(c.name);
                const bool isNew = got == newValue;
                if (!isNew) {
                    // A new name has no old value, so before the commit it must read as absent,
                    // not as an empty or partial item.
                    if (before.count(c.name)) EXPECT_EQ(got, before.at(c.name));
                    else EXPECT_EQ(got, std::nullopt);
                }
                expect.erase(c.name);
                expectItems(expect);
                // The store goes on working from whatever the cut left.
                expect[c.name] = later;
                EXPECT_EQ(put(c.name, later), 0);
                expectItems(expect);
                EXPECT_EQ(board.flash().linesReprogrammed(), 0u);
                // A failure must not be hidden behind kSawNew, so a run with failures takes the
                // normal way out. _exit does not flush stdio, hence the fflush first.
                if (isNew && !::testing::Test::HasFailure()) {
                    std::fflush(nullptr);
                    _exit(kSawNew);
                }
            });
            ASSERT_TRUE(seen == 0 || seen == kSawNew) << "after a cut at step " << k;
            if (seen == kSawNew) {
                if (!sawNew) firstNew = k;
                sawNew = true;
            } else {
                // The rounds are ordered by cut position, so once a cut at step k has given the
                // new value, a later cut that gives the old one means the commit could be undone.
                EXPECT_FALSE(sawNew) << "the old value came back after a cut at step " << k;
            }
        }
        EXPECT_TRUE(completed);
        EXPECT_TRUE(sawNew);
        // If rounds 0 to 4 are cut and round 5 completes, cuts is 5, the number of steps in the
        // write.
        std::printf("[ power cut ] %s: %d steps cut, old value up to step %d, new from step %d\n",
                    c.what, cuts, firstNew - 1, firstNew);
    }
}

}  // namespace
