// Runtime services: the command registry, the event queue with its main
// loop, and the hex dump.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "board/armirq.h"
#include "board/armvic.h"
#include "board/lpc210x.h"
#include "board/seam.h"
#include "board/velmor_rev2.h"
#include "firmware_context.h"
#include "harness.h"
#include "services/cli.h"
#include "services/eventq.h"
#include "services/strutil.h"
#include "services/uart0.h"

namespace {

// Brings up just enough of the board for console output.
void consoleOutputUp() {
    velmorInit();
    armvicInit();
    uart0Init();
}

// ---------------------------------------------------------------- cli

std::vector<std::string> seenWords;
// -1 tells a handler that was not called from the 0 that a called one is expected to get.
int seenFlags = -1;

// The words are copied, so the checks do not depend on how long argv stays valid. The result 7
// differs from the -1 of an unknown command and the 0 of help.
int recordWords(int argc, char** argv, int flags) {
    seenWords.assign(argv, argv + argc);
    seenFlags = flags;
    return 7;
}

TEST(Cli, SplitsOnRunsOfBlanksAndKeepsAtMostSixteenWords) {
    struct Case {
        const char* line;
        std::vector<std::string> words;
    };
    // The last line has 19 words: show and 1 to 15 make the sixteen that are kept, and 16 to 18
    // are dropped without an error.
    const std::vector<Case> cases = {
        {"show", {"show"}},
        {"show a b", {"show", "a", "b"}},
        {"  \tshow\t\ta    b\t ", {"show", "a", "b"}},
        {"show 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18",
         {"show", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13", "14", "15"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // A process per case keeps one case's registration and seen words out of the next. No
        // Board is needed, since the command is found and its handler prints nothing.
        FRESH_PROCESS({
            cliRegisterCommand("show", recordWords, "show the words");
            char line[256] = {};
            std::strncpy(line, c.line, sizeof line - 1);
            EXPECT_EQ(cliDoCommand(line, sizeof line), 7) << "the handler's result";
            EXPECT_EQ(seenWords, c.words);
            EXPECT_EQ(seenFlags, 0);
        });
    }
}

TEST(Cli, NamesMatchExactly) {
    FRESH_PROCESS({
        sim::Board board;
        test::runAsFirmware(board, [] {
            consoleOutputUp();
            cliRegisterCommand("show", recordWords, "show the words");
            // A prefix, a longer word and another letter case, each of which a looser comparison
            // would take for show.
            for (const char* typed : {"sho", "shows", "SHOW"}) {
                char line[256] = {};
                std::strncpy(line, typed, sizeof line - 1);
                EXPECT_EQ(cliDoCommand(line, sizeof line), -1) << typed;
            }
        });
        EXPECT_TRUE(seenWords.empty());
        EXPECT_EQ(board.uart0().takeOutput(),
                  "sho: unknown command\r\nshows: unknown command\r\nSHOW: unknown command\r\n");
    });
}

// Eight characters fill the buffer and leave no place for a nul, so the last one gives way: "show
// abc" is read as "show ab".
TEST(Cli, ALineWithoutItsNulIsCutAtTheBuffersEnd) {
    FRESH_PROCESS({
        cliRegisterCommand("show", recordWords, "show the words");
        char line[8];
        std::memcpy(line, "show abc", 8);
        cliDoCommand(line, sizeof line);
        EXPECT_EQ(seenWords, (std::vector<std::string>{"show", "ab"}));
    });
}

// Thirty-two commands, each with a name of its own.
template <int N>
int numbered(int, char**, int) {
    return N;
}
template <int... N>
void registerNumbered(std::integer_sequence<int, N...>) {
    // static keeps the strings in place after the call, as the registry is handed bare pointers.
    // The comma fold below runs left to right, so c0 is registered first, and help is expected to
    // list them in that order.
    static const std::string names[] = {("c" + std::to_string(N))...};
    (cliRegisterCommand(names[N].c_str(), numbered<N>, "numbered"), ...);
}

TEST(Cli, HoldsFortyCommandsAndRefusesTheNext) {
    FRESH_PROCESS({
        sim::Board board;
        test::runAsFirmware(board, [] {
            consoleOutputUp();
            registerNumbered(std::make_integer_sequence<int, 40>{});
            cliRegisterCommand("late", recordWords, "one too many");
            char c39[] = "c39";
            EXPECT_EQ(cliDoCommand(c39, sizeof c39), 39);
            char late[] = "late";
            EXPECT_EQ(cliDoCommand(late, sizeof late), -1);
            char help[] = "help";
            // help still answers with forty commands registered, so it takes none of their places,
            // and it lists itself first.
            EXPECT_EQ(cliDoCommand(help, sizeof help), 0);
        });
        EXPECT_TRUE(seenWords.empty()) << "the refused command never runs";
        std::string expected = "late: unknown command\r\n";
        expected += "help       lists the commands\r\n";
        for (int i = 0; i < 40; ++i) {
            char row[32];
            std::snprintf(row, sizeof row, "%-10s numbered\r\n", ("c" + std::to_string(i)).c_str());
            expected += row;
        }
        EXPECT_EQ(board.uart0().takeOutput(), expected);
    });
}

// ---------------------------------------------------------------- eventq

std::vector<int> handled;

template <int Id>
void logEvent() {
    handled.push_back(Id);
}

TEST(Eventq, UrgentFirstThenNormalIdsInTurn) {
    FRESH_PROCESS({
        sim::Board board;
        test::runAsFirmware(board, [] {
            eventqInit();
            eventqRegisterHandler(2, logEvent<2>);
            eventqRegisterHandler(5, logEvent<5>);
            eventqRegisterHandler(9, logEvent<9>);
            eventqRegisterHandler(12, logEvent<12>);
            // Posts are counted, not merged: 5 has to run three times. With ids taken in turn from
            // the lowest, the normal posts give 2, 5, 9, then 5 and 5 again, and both 12s go ahead
            // although they were posted last.
            for (int i = 0; i < 3; ++i) eventqPut(5);
            eventqPut(2);
            eventqPut(9);
            eventqUrgentPut(12);
            eventqUrgentPut(12);
            enableIRQ();
            eventqRun();
        });
        // Three posts of 5 do not hold back 9.
        EXPECT_EQ(handled, (std::vector<int>{12, 12, 2, 5, 9, 5, 5}));
    });
}

int selfPosts = 0;
void repostSelf() {
    handled.push_back(1);
    // Runs 1 to 49 post again and the 50th does not, so handled ends up with fifty 1s and one 3.
    // The 3 has to come second, right after the first repost.
    if (++selfPosts < 50) eventqPut(1);
}

TEST(Eventq, AnIdThatKeepsPostingItselfDoesNotStarveAnother) {
    FRESH_PROCESS({
        sim::Board board;
        test::runAsFirmware(board, [] {
            eventqRegisterHandler(1, repostSelf);
            eventqRegisterHandler(3, logEvent<3>);
            eventqPut(1);
            eventqPut(3);
            enableIRQ();
            eventqRun();
        });
        ASSERT_EQ(handled.size(), 51u);
        EXPECT_EQ(handled[1], 3);
    });
}

TEST(Eventq, IdsWithoutHandlerOrOutOfRangeAreHarmless) {
    FRESH_PROCESS({
        sim::Board board;
        test::runAsFirmware(board, [] {
            eventqRegisterHandler(6, logEvent<6>);
            eventqRegisterHandler(16, logEvent<16>);
            eventqRegisterHandler(-1, logEvent<-1>);
            eventqPut(7);  // nobody bound 7
            eventqUrgentPut(7);
            eventqPut(-1);
            eventqPut(16);
            eventqUrgentPut(99);
            // Posted last, so it runs only if the loop gets past the posts that have no handler,
            // the urgent one included.
            eventqPut(6);
            enableIRQ();
            eventqRun();
        });
        EXPECT_EQ(handled, (std::vector<int>{6}));
    });
}

// An interrupt routine that posts one event per request; its source is one
// that nothing on the board drives (EINT1), raised by the test.
constexpr int kTestSource = 15;
void postingIsr() {
    // The request is lowered first: were the source still high when the write to VICVectAddr ends
    // the interrupt, the routine would be entered again and post a second event for one request.
    sim::Board::current().vic().setSource(kTestSource, false);
    eventqPut(4);
    mmio::write32(lpc::VICVectAddr, 0);
}

void busyHandler() {
    // The reads take up virtual time, which has to cover the requests at 10 to 88 us (10 + 2 *
    // 39). The 1 is logged after them, so handled starts with 1 even though 4s were posted
    // meanwhile.
    for (int i = 0; i < 500; ++i) (void)mmio::read32(lpc::IO0PIN);
    handled.push_back(1);
}

TEST(Eventq, PostsFromAnInterruptRoutineAreNeverLost) {
    FRESH_PROCESS({
        sim::Board board;
        int raised = 0;
        auto raise = [&] {
            // The source is a level, so a request raised before the routine had lowered the last
            // one would merge with it and the count of 4s would fall short. The requests are
            // therefore at least 2 us apart.
            ++raised;
            board.vic().setSource(kTestSource, true);
        };
        // Forty requests while the main loop is busy in a handler, five more
        // while it sleeps.
        for (int k = 0; k < 40; ++k) board.clock().scheduleIn((10 + 2 * k) * sim::kUs, raise);
        for (int k = 1; k <= 5; ++k) board.clock().scheduleIn(sim::kMs + k * 100 * sim::kUs, raise);
        test::runAsFirmware(board, [] {
            armvicInit();
            armvicIntConnect(0, kTestSource, postingIsr);
            armvicIntEnable(kTestSource);
            eventqRegisterHandler(1, busyHandler);
            eventqRegisterHandler(4, logEvent<4>);
            eventqPut(1);
            // The vector, the handlers and the first post are in place before interrupts are let
            // in, so the busy handler is the first to run.
            enableIRQ();
            eventqRun();
        });
        ASSERT_EQ(raised, 45);
        ASSERT_FALSE(handled.empty());
        EXPECT_EQ(handled.front(), 1);
        EXPECT_EQ(std::count(handled.begin(), handled.end(), 4), 45);
    });
}

// ---------------------------------------------------------------- strutil

TEST(Strutil, HexdumpSixteenBytesALineWithAsciiColumn) {
    // Covers both ends of the printable range, the blank and the tilde, and bytes outside it,
    // 0x00, 0x01, 0x7F and 0xFF, which show as dots.
    static const unsigned char data[] = {'H', 'e', 'l', 'l', 'o', ',', ' ', 'w', 'o',  'r',
                                         'l', 'd', '!', 0x00, 0x01, 0x7F, 0xFF, ' ', 'A', '~'};
    struct Case {
        int length;
        std::string text;
    };
    const std::string line0 = "0000  48 65 6c 6c 6f 2c 20 77 6f 72 6c 64 21 00 01 7f  Hello, world!...\r\n";
    // A short line is padded with three blanks for each byte it lacks, to keep the ASCII column in
    // place: 15 * 3 = 45 for one byte, 12 * 3 = 36 for the four bytes of a second line. Zero and
    // negative lengths print nothing.
    const std::vector<Case> cases = {
        {0, ""},
        {-3, ""},
        {1, "0000  48" + std::string(45, ' ') + "  H\r\n"},
        {16, line0},
        {20, line0 + "0010  ff 20 41 7e" + std::string(36, ' ') + "  . A~\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("length " + std::to_string(c.length));
        FRESH_PROCESS({
            sim::Board board;
            test::runAsFirmware(board, [&] {
                consoleOutputUp();
                EXPECT_EQ(strutilHexdump(data, c.length), 0);
            });
            EXPECT_EQ(board.uart0().takeOutput(), c.text);
        });
    }
}

TEST(Strutil, HexdumpOffsetsCountOnPastOneLine) {
    FRESH_PROCESS({
        sim::Board board;
        static unsigned char zeros[40] = {};
        test::runAsFirmware(board, [] {
            consoleOutputUp();
            strutilHexdump(zeros, sizeof zeros);
        });
        const std::string out = board.uart0().takeOutput();
        std::vector<std::string> offsets;
        for (std::size_t pos = 0; pos < out.size();) {
            const std::size_t end = out.find("\r\n", pos);
            // Without this stop, npos + 2 would wrap round to 1 and the loop would start over.
            ASSERT_NE(end, std::string::npos);
            offsets.push_back(out.substr(pos, 4));
            pos = end + 2;
        }
        EXPECT_EQ(offsets, (std::vector<std::string>{"0000", "0010", "0020"}));
    });
}

// The firmware's one number parser is C's strtol on a 32-bit long, as
// newlib's on the chip is, on both builds: the value and where it stopped,
// for the argument shapes the commands see and the edge cases of prefixes,
// signs and overflow. Where the value fits in 32 bits the host's C library
// (64-bit long) must agree too.
TEST(Strutil, StrtolIsTheCLibrarysOnA32BitLong) {
    struct Case {
        const char* text;
        int base;
        std::int32_t value;
        int taken;  // characters up to where it stopped
    };
    constexpr std::int32_t kMax = INT32_MAX, kMin = INT32_MIN;
    // "0xg" has no hex digit after the x, so only the 0 is taken; "08" in base 0 is octal and
    // stops at the 8; a lone sign takes nothing. 4294967298 is 2^32 + 2, which would come out as 2
    // if the overflow were missed. "\xff" "5" is split so that the 5 does not become part of the
    // escape.
    const std::vector<Case> cases = {
        {"fff", 16, 0xFFF, 3},      {"FFF", 16, 0xFFF, 3},  {"0x1f", 16, 0x1F, 4},
        {"0X1F", 0, 0x1F, 4},       {"0xg", 16, 0, 1},      {"0x", 0, 0, 1},
        {"017", 0, 017, 3},         {"08", 0, 0, 1},        {"42", 10, 42, 2},
        {"-42", 10, -42, 3},        {"+7", 10, 7, 2},       {" \t\n 12z", 10, 12, 6},
        {"", 10, 0, 0},             {"-", 10, 0, 0},        {"  +", 16, 0, 0},
        {"z", 36, 35, 1},           {"101", 2, 5, 3},       {"\xff" "5", 10, 0, 0},
        {"2147483647", 10, kMax, 10},  {"-2147483648", 10, kMin, 11},
        {"7fffffff", 16, kMax, 8},     {"-80000000", 16, kMin, 9},
        // Beyond 32 bits: saturated, every digit still taken.
        {"2147483648", 10, kMax, 10},  {"-2147483649", 10, kMin, 11},
        {"4294967298", 10, kMax, 10},  {"-4294967298", 10, kMin, 11},
        {"80000000", 16, kMax, 8},     {"123456789", 16, kMax, 9},
        {"-123456789", 16, kMin, 10},  {"ffffffffffffffffff", 16, kMax, 18},
        {"9223372036854775808", 10, kMax, 19},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\" base " + std::to_string(c.base));
        char* end = nullptr;
        EXPECT_EQ(strutilStrtol(c.text, &end, c.base), c.value);
        EXPECT_EQ(end - c.text, c.taken);
        char* libEnd = nullptr;
        const long lib = std::strtol(c.text, &libEnd, c.base);
        // Beyond 32 bits the host's long holds the true value, or its own limit for 2^63, so there
        // is nothing to compare with the saturated result: 2147483648 stays itself there but is
        // kMax here.
        if (lib >= kMin && lib <= kMax) {
            EXPECT_EQ(lib, c.value) << "the C library";
            EXPECT_EQ(libEnd - c.text, c.taken) << "the C library";
        }
    }
    // A base C does not define: 0, and nothing taken.
    for (const int base : {1, 37, -1}) {
        const char text[] = "12";
        // C allows base 0 and 2 to 36. end starts as null, so the check also shows that it was
        // set, to the start of the text.
        char* end = nullptr;
        EXPECT_EQ(strutilStrtol(text, &end, base), 0) << base;
        EXPECT_EQ(end, text) << base;
    }
}

}  // namespace
