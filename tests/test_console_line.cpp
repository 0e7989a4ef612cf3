// The console on a serial line without flow control: pasted input arrives
// at the line rate whatever the firmware does. What the receive ring
// cannot hold is lost, counted and reported once; a line that lost
// characters is not run; noise and breaks count as losses.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "harness.h"

namespace {

const std::string P = test::kPrompt;

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Pastes `text` at once (every byte at the line rate, no waiting) and runs
// until the firmware is idle.
std::string paste(test::BootedBoard& b, const std::string& text) { return b.type(text); }

// Twenty short command lines, as a paste: the ring holds what arrives
// while the console is busy echoing and replying.
TEST(ConsoleLine, APasteOfTwentyShortLinesLosesNothing) {
    for (const char* end : {"\r", "\n", "\r\n"}) {
        SCOPED_TRACE(std::string("lines ending in ") + (end[0] == '\n' ? "LF" : end[1] ? "CR LF" : "CR"));
        FRESH_PROCESS({
            test::BootedBoard b;
            b.output();
            std::string text;
            for (int i = 0; i < 20; ++i) text += std::string("zl r 306") + end;
            const std::string out = paste(b, text);
            EXPECT_EQ(count(out, "zl reg[0306] = "), 20u) << out;
            EXPECT_EQ(out.find("lost"), std::string::npos) << out;
            EXPECT_EQ(b->uart0().counts().overruns, 0u);
        });
    }
}

// 2 KB pasted: far more than echo and replies can keep up with. The
// receive routine keeps the UART's FIFO from overrunning; what the ring
// cannot hold is lost. No broken line runs, the loss is reported once
// after the last reply, and the console works afterwards.
TEST(ConsoleLine, ALongPasteLosesOnlyWhatTheRingCannotHoldAndSaysSoOnce) {
    FRESH_PROCESS({
        test::BootedBoard b;
        b.output();
        std::string text;
        for (int i = 0; i < 227; ++i) text += "zl r 30" + std::to_string(i % 6) + "\r";
        ASSERT_EQ(text.size(), 2043u);
        const std::string out = paste(b, text);
        EXPECT_EQ(b->uart0().counts().overruns, 0u) << "the receive interrupt was held off";

        const std::regex lost("! ([0-9]+) characters lost on the console\r\n");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(out, m, lost)) << out;
        EXPECT_EQ(count(out, "lost on the console"), 1u);
        EXPECT_EQ(out.substr(static_cast<std::size_t>(m.position(0)) + m.length(0)), P)
            << "the report comes last, before the prompt";
        const unsigned n = std::stoul(m[1]);

        // Only whole lines ran: every reply is one of the six registers.
        const std::regex reply("zl reg\\[030([0-9])\\] = ([0-9a-f]{2})\n");
        std::size_t replies = 0;
        for (auto it = std::sregex_iterator(out.begin(), out.end(), reply); it != std::sregex_iterator(); ++it) {
            EXPECT_LE(std::stoi((*it)[1]), 5);
            ++replies;
        }
        EXPECT_EQ(out.find("unknown command"), std::string::npos);
        EXPECT_EQ(out.find("usage"), std::string::npos);
        EXPECT_GT(replies, 20u);
        // Echo, reply and prompt take longer to send than a line takes to
        // arrive: much is lost, but not what ran.
        EXPECT_GT(n, text.size() / 4);
        EXPECT_LE(n, text.size() - 9 * replies);

        EXPECT_EQ(b.command("echo 0"), "echo: echo is off\r\n");
    });
}

// A character damaged on the line (noise: a framing error) or a break in a
// line breaks it: it is not run, and the loss is reported. With the line
// end itself lost, the console ends the line once the input has stopped.
TEST(ConsoleLine, NoiseOrABreakKeepsTheLineFromRunning) {
    struct Case {
        const char* what;
        std::string before;  // typed clean
        bool isBreak;        // else noise on the first of `after`
        std::string after;
        std::string output;  // from the damage on
    };
    const std::vector<Case> cases = {
        {"noise inside", "ec", false, "ho 0\r", "o 0\r\n! 1 character lost on the console\r\n" + P},
        {"a break inside", "ec", true, "ho 0\r", "ho 0\r\n! 1 character lost on the console\r\n" + P},
        {"noise on the line end", "echo 0", false, "\r", "\r\n! 1 character lost on the console\r\n" + P},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FRESH_PROCESS({
            test::BootedBoard b;
            b.output();
            EXPECT_EQ(b.type(c.before), c.before);
            if (c.isBreak)
                b->uart0().sendBreak(sim::kMs);
            else
                b->uart0().addNoise(1);
            EXPECT_EQ(b.type(c.after), c.output);
            EXPECT_EQ(b.command("echo 1"), "echo: echo is on\r\n") << "echo was not turned off";
        });
    }
}

}  // namespace

namespace {

// setmac on a full store compacts it: the boot ROM erases a sector (on
// the order of 400 ms, the flash unreadable meanwhile) while the rest of a
// paste arrives. (The boot counter's record and 14 addresses fill the
// sector's 15 record pages first.) The console keeps receiving: what fits in the ring is
// kept, and only what does not is lost, counted and shown.
TEST(ConsoleFlash, APasteKeepsArrivingWhileSetmacErasesTheFlash) {
    struct Case {
        int lines;
        bool loses;
    };
    for (const Case& c : {Case{20, false}, Case{40, true}}) {
        SCOPED_TRACE(std::to_string(c.lines) + " lines after setmac");
        FRESH_PROCESS({
            test::BootedBoard b;
            for (int i = 1; i <= 14; ++i) b.command("setmac 0 0 " + std::to_string(i));
            b.output();
            const unsigned long erasesBefore = b->flash().erases();
            std::string text = "setmac 1 2 3\r";
            for (int i = 0; i < c.lines; ++i) text += "zl r 306\r";
            const std::string out = paste(b, text);
            EXPECT_GT(b->flash().erases(), erasesBefore) << "no compaction";
            EXPECT_NE(out.find("setmac: setting cpu MAC address to 02:a7:3e:01:02:03\r\n"), std::string::npos)
                << out;
            EXPECT_EQ(b->uart0().counts().overruns, 0u) << "the receive interrupt was held off";
            const std::regex lost("! ([0-9]+) characters lost on the console\r\n");
            std::smatch m;
            if (!c.loses) {
                EXPECT_EQ(count(out, "zl reg[0306] = "), 20u) << out;
                EXPECT_FALSE(std::regex_search(out, m, lost)) << out;
            } else {
                // 360 characters come during the erase, the ring holds 255.
                ASSERT_TRUE(std::regex_search(out, m, lost)) << out;
                EXPECT_NEAR(std::stoi(m[1]), 360 - 255, 9);
                EXPECT_EQ(b.command("echo 0"), "echo: echo is off\r\n");
            }
        });
    }
}

}  // namespace
