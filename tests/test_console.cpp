// The console on UART0: line editing, echo, the prompt, the registry's
// replies and "varadd", typed at a booted board.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "board/armvic.h"
#include "board/velmor_rev2.h"
#include "console/clichar.h"
#include "firmware_context.h"
#include "harness.h"
#include "services/uart0.h"

namespace {

// Types characters at a simulated board and compares what comes back, byte for byte, with the text
// expected. Table-driven tests build a new board for every row inside FRESH_PROCESS, so a row that
// turns echo off has to do so itself. Tests of typed lines boot the whole firmware through
// BootedBoard and use type() where echo and prompt count, command() where the reply alone matters.
// The last test skips the boot: it starts three modules on a bare sim::Board and calls the send
// functions directly.
const std::string P = test::kPrompt;
const std::string kBel = "\x07";

// ---------------------------------------------------------------- line editor

// The first prompt comes before the modules' start-up messages (the CPU
// MAC address's, at least), and a prompt follows them: the operator sees
// where to type.
TEST(Console, BootBeginsWithThePromptAndEndsWithOne) {
    // The last comparison is exact, so another start-up message on a board with nothing stored
    // would fail here.
    FRESH_PROCESS({
        test::BootedBoard b;
        const std::string out = b.bootOutput();
        ASSERT_GE(out.size(), 2 * P.size());
        EXPECT_EQ(out.substr(0, P.size()), P);
        EXPECT_EQ(out, P + "! no CPU MAC address is stored -- use setmac to set one\r\n" + P);
    });
}

// A device that fails its module's start-up: the start-up goes on, and the
// console says which init failed, in one line after the module's own words.
TEST(Console, AFailingInitSaysSoInOneLine) {
    const std::string noMac = "! no CPU MAC address is stored -- use setmac to set one\r\n";
    struct Case {
        const char* what;
        std::function<void(sim::Board&)> fault;
        std::string boot;  // between the first prompt and the last
    };
    const std::vector<Case> cases = {
        {"switch never answers its probe", [](sim::Board& b) { b.zl().setProbeAnswerFrom(0); },
         "\r\nzarlinkInit: ZL50409 not found, dareg[00]\r\ninit: zarlink failed (ERROR -1)\r\n" + noMac},
        {"EEPROM absent", [](sim::Board& b) { b.eeprom().setAbsent(true); },
         noMac + "init: ee24lc256 failed (ERROR -2)\r\n"},
        {"I2C bus switch absent", [](sim::Board& b) { b.i2cSwitch().setAbsent(true); },
         noMac + "init: i2cswitch failed (ERROR -2)\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FRESH_PROCESS({
            test::BootedBoard b({}, c.fault);
            EXPECT_EQ(b.bootOutput(), P + c.boot + P);
        });
    }
}

// The expected text includes the echo. For "abx\bc\r" the backspace comes back as "\b \b" (step
// back, blank, step back), then "c" follows, and the command that runs is "abc".
TEST(Console, LineEditing) {
    // `output` covers `input` alone; what `setup` produced is returned by its own type() call and
    // ignored.
    struct Case {
        const char* what;
        std::string setup;  // typed first, its output dropped
        std::string input;
        std::string output;
    };
    // The NUL row passes the length 4, since a string built from the bare literal would end after
    // "a". In the burst row the first line is still echoed; the second is not, because "echo 0"
    // has run by then, and its reply appears alone.
    const std::vector<Case> cases = {
        {"a line runs at CR", "", "abc\r", "abc\r\nabc: unknown command\r\n" + P},
        {"a line runs at LF", "", "abc\n", "abc\r\nabc: unknown command\r\n" + P},
        {"backspace rubs out", "", "abx\bc\r", "abx\b \bc\r\nabc: unknown command\r\n" + P},
        {"backspace on an empty line rings", "", "\b\b\r", kBel + kBel + "\r\n" + P},
        {"0x7F is an ordinary character", "", "a\x7f\r", "a\x7f\r\na\x7f: unknown command\r\n" + P},
        {"NUL is ignored", "", std::string("a\0b\r", 4), "ab\r\nab: unknown command\r\n" + P},
        {"Ctrl-C drops the line", "", "ab\x03\r", "ab^C" + P + "\r\n" + P},
        {"CR LF runs an empty line too", "", "\r\n", "\r\n" + P + "\r\n" + P},
        {"blanks alone run nothing", "", " \t \r", " \t \r\n" + P},
        {"echo off hides typing", "echo 0\r", "ab\bc\r", "ac: unknown command\r\n" + P},
        {"echo off: Ctrl-C still prompts", "echo 0\r", "ab\x03", P},
        {"echo off: backspace is silent", "echo 0\r", "\b", ""},
        {"several lines in one burst", "", "echo 0\recho 1\r",
         "echo 0\r\necho: echo is off\r\n" + P + "echo: echo is on\r\n" + P},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FRESH_PROCESS({
            test::BootedBoard b;
            b.output();
            if (!c.setup.empty()) b.type(c.setup);
            EXPECT_EQ(b.type(c.input), c.output);
        });
    }
}

// A full line (255 characters) refuses more with BEL and runs at CR; a
// line that lost characters that way is dropped whole at CR with a
// message: run cut, it would do something else than what was typed.
const std::string kDropped = "! line over 255 characters: dropped\r\n";

// A row adds one character to the 254 of `line`, which fills it to exactly 255.
TEST(Console, AFullLineRefusesMoreWithBelAndALongerOneIsDroppedWhole) {
    // 255 characters make "echo <blanks> 0"; what follows must not wrap
    // round over "echo".
    const std::string line = "echo" + std::string(250, ' ');
    // `last` is the 255th character and `extra` is what comes after the line is full.
    struct Case {
        const char* what;
        bool echoOn;
        std::string last, extra, output;
    };
    // The digits are chosen so that a wrong run shows. In the third row echo is off and the 255
    // characters that fit spell "echo ... 1": run cut, they would answer "echo is on". With echo
    // off the refused characters ring no BEL either, and the message comes without a line end
    // before it.
    const std::vector<Case> cases = {
        {"255 run, echo on", true, "0", "", line + "0\r\necho: echo is off\r\n" + P},
        {"256 dropped, echo on", true, "0", "11111",
         line + "0" + std::string(5, '\x07') + "\r\n" + kDropped + P},
        {"256 dropped, echo off", false, "1", "00000", kDropped + P},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FRESH_PROCESS({
            test::BootedBoard b;
            b.output();
            if (!c.echoOn) b.type("echo 0\r");
            ASSERT_EQ(line.size() + c.last.size(), 255u);
            EXPECT_EQ(b.type(line + c.last + c.extra + "\r"), c.output);
        });
    }
}

// The case of the audit: "eewrite 10 000...0ff", 257 characters, cut to
// 255 would write 00 to offset 0x10. Dropped, nothing written; the next
// line runs as usual.
TEST(Console, AnOverlongCommandRunsNothing) {
    // 11 characters of "eewrite 10 ", 244 zeros and "ff" make 257, so the two refused characters
    // are the "ff" and BEL rings twice. The bus log is compared by size, which also catches a mere
    // read. The last command shows that the dropped line leaves nothing behind in the editor.
    FRESH_PROCESS({
        test::BootedBoard b;
        const std::string line = "eewrite 10 " + std::string(244, '0') + "ff";
        ASSERT_EQ(line.size(), 257u);
        const std::size_t mark = b->i2cBus().log().size();
        EXPECT_EQ(b.type(line + "\r"), line.substr(0, 255) + "\x07\x07\r\n" + kDropped + P);
        EXPECT_EQ(b->i2cBus().log().size(), mark) << "nothing on the I2C bus";
        EXPECT_EQ(b->eeprom().bytes()[0x10], 0xFF);
        EXPECT_EQ(b.command("eewrite 10 ff"), "eewrite: writing [ff] to offset[0010]\n");
    });
}

// Backspace after a refused character frees room again, and what runs is
// the line as the terminal shows it (the refused character never echoed).
TEST(Console, BackspaceFreesRoomInAFullLine) {
    // 4 + 250 + 1 characters fill the line. "x" is refused with BEL, the backspace takes away the
    // "1" and "0" goes in its place, so the line runs as "echo ... 0" and turns echo off. The
    // refusal of "x" must not leave the line marked for dropping at CR.
    FRESH_PROCESS({
        test::BootedBoard b;
        b.output();
        const std::string line = "echo" + std::string(250, ' ') + "1";
        b.type(line);
        EXPECT_EQ(b.type("x\b0\r"), kBel + "\b \b0\r\necho: echo is off\r\n" + P);
    });
}

// The state afterwards is probed by typing "q" without a line end: it comes back if echo is on and
// gives nothing if echo is off.
TEST(Console, EchoCommand) {
    struct Case {
        const char* setup;
        const char* line;
        const char* reply;
        bool echoAfter;
    };
    // A missing, surplus or unknown argument gives no reply and leaves the setting alone. That is
    // tried from both states, since a fall back to "on" would go unnoticed if echo were on
    // already.
    const Case cases[] = {
        {"", "echo", "", true},
        {"", "echo 1 2", "", true},
        {"", "echo x", "", true},
        {"echo 0", "echo maybe", "", false},
        {"echo 0", "echo", "", false},
        {"", "echo 0", "echo: echo is off\r\n", false},
        {"", "echo no", "echo: echo is off\r\n", false},
        {"", "echo N", "echo: echo is off\r\n", false},
        {"echo 0", "echo 1", "echo: echo is on\r\n", true},
        {"echo 0", "echo yes", "echo: echo is on\r\n", true},
        {"echo 0", "echo Y", "echo: echo is on\r\n", true},
        {"echo 0", "  echo\t y ", "echo: echo is on\r\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.setup) + " / " + c.line);
        FRESH_PROCESS({
            test::BootedBoard b;
            b.output();
            if (*c.setup) b.command(c.setup);
            EXPECT_EQ(b.command(c.line), c.reply);
            EXPECT_EQ(b.type("q"), c.echoAfter ? "q" : "");
        });
    }
}

// ---------------------------------------------------------------- registry

TEST(Console, UnknownCommandNamesWhatWasTyped) {
    // The reply names the first word without its arguments. A leading tab is skipped, and "Echo"
    // is not "echo": names are matched by case.
    FRESH_PROCESS({
        test::BootedBoard b;
        b.output();
        EXPECT_EQ(b.command("frob 1 2"), "frob: unknown command\r\n");
        EXPECT_EQ(b.command("\tEcho 1"), "Echo: unknown command\r\n");
    });
}

// The five rows must appear in this order, with "help" at the very start; other commands may stand
// between them.
TEST(Console, HelpListsEveryCommandInRegistrationOrder) {
    FRESH_PROCESS({
        test::BootedBoard b;
        b.output();
        const std::string out = b.command("help");
        const std::vector<std::string> rows = {
            "help       lists the commands\r\n",
            "echo       echo [{0 | n(o) | N(o)} {1 | y(es) | Y(es)}]\r\n",
            "vicstat    dump info on VIC\r\n",
            "bpirq      bpirq - assert backplane SPI IRQ\r\n",
            "varadd     varadd <name> [-i -f -s] <value>\r\n",
        };
        EXPECT_EQ(out.compare(0, rows[0].size(), rows[0]), 0) << out;
        std::size_t last = 0;
        for (const auto& row : rows) {
            // The search starts from the beginning of the text, so a row out of order is found at
            // a smaller offset than the one before and fails the check below.
            const std::size_t at = out.find(row);
            ASSERT_NE(at, std::string::npos) << row << "in\n" << out;
            EXPECT_GE(at, last) << row;
            last = at;
        }
        // Nothing but whole rows: every one ends in CR LF.
        ASSERT_GE(out.size(), 2u);
        EXPECT_EQ(out.substr(out.size() - 2), "\r\n");
        for (std::size_t at = out.find('\n'); at != std::string::npos; at = out.find('\n', at + 1))
            EXPECT_EQ(out[at - 1], '\r') << "at " << at;
    });
}

// ---------------------------------------------------------------- varadd

TEST(Console, VaraddReportsItsWordCountOnStandardOutput) {
    struct Case {
        std::string line, stdoutText;
    };
    // The count includes the command's own name: "varadd speed -i 5" is 4. The last line has 20
    // words but reports 16, the most that are counted.
    const std::vector<Case> cases = {
        {"varadd speed -i 5", "varadd: [4] arguments\n"},
        {"varadd", "varadd: [1] arguments\n"},
        {"varadd speed 5", "varadd: [3] arguments\n"},
        {"varadd a b c d e f g h i j k l m n o p q r s", "varadd: [16] arguments\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        FRESH_PROCESS({
            test::BootedBoard b;
            b.output();
            testing::internal::CaptureStdout();
            const std::string reply = b.command(c.line);
            const std::string hostStdout = testing::internal::GetCapturedStdout();
            if (test::onImage()) {
                // On the chip standard output is UART0 (newlib's write goes
                // to the console driver): the count is console text there.
                EXPECT_EQ(reply, c.stdoutText);
                EXPECT_EQ(hostStdout, "");
            } else {
                // Off the image the count goes to the test process's own standard output, where
                // the capture picks it up.
                EXPECT_EQ(hostStdout, c.stdoutText);
                EXPECT_EQ(reply, "") << "nothing on the console";
            }
        });
    }
}

// ---------------------------------------------------------------- output paths

TEST(ConsoleOutput, SendStopsAtNulOrLengthAndNullMeansTheOutputBuffer) {
    struct Case {
        const char* what;
        void (*send)();
        std::string sent;
    };
    // Static, so that the lambdas can use it without a capture; one with a capture would not
    // convert to the plain function pointer `send`.
    static char text[] = "abcdef";
    const Case cases[] = {
        {"length cuts", [] { clicharSendOutputBuffer(text, 3); }, "abc"},
        {"NUL cuts", [] { clicharSendOutputBuffer(text, 100); }, "abcdef"},
        {"zero length", [] { clicharSendOutputBuffer(text, 0); }, ""},
        {"negative length", [] { clicharSendOutputBuffer(text, -5); }, ""},
        {"null: the output buffer up to its NUL, length unused",
         [] {
             int len = 0;
             char* buf = clicharGetOutputBuffer(&len);
             EXPECT_EQ(len, 256);
             std::snprintf(buf, len, "xyz");
             // The length 1 would cut "xyz" to "x" if it counted for a null pointer.
             clicharSendOutputBuffer(nullptr, 1);
         },
         "xyz"},
        {"null: at most the buffer's 256",
         [] {
             char* buf = clicharGetOutputBuffer(nullptr);
             // Fills the buffer to its last byte and leaves no NUL, so the buffer's size is what
             // has to stop the send.
             for (int i = 0; i < 256; ++i) buf[i] = 'z';
             clicharSendOutputBuffer(nullptr, 0);
         },
         std::string(256, 'z')},
        {"puts sends at most 255",
         [] {
             // One byte more than the 300 letters: static storage starts as zeros, so the text
             // ends in a NUL.
             static char longText[301];
             for (int i = 0; i < 300; ++i) longText[i] = static_cast<char>('a' + i % 26);
             clicharPuts(longText);
         },
         [] {
             // Builds the first 255 of the 300 letters, ending in "u" (254 % 26 = 20). The lambda
             // is called on the spot, while the table is built.
             std::string s;
             for (int i = 0; i < 255; ++i) s += static_cast<char>('a' + i % 26);
             return s;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FRESH_PROCESS({
            sim::Board board;
            test::runAsFirmware(board, [&] {
                // A bare board has not booted, so the modules are started here before anything is
                // sent. The console's start-up is not run, and the output is expected to hold no
                // prompt or message beside the text sent.
                velmorInit();
                armvicInit();
                uart0Init();
                c.send();
            });
            EXPECT_EQ(board.uart0().takeOutput(), c.sent);
        });
    }
}

}  // namespace
