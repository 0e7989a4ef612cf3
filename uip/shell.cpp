// The telnet shell's commands and texts.
#include "uip/shell.h"

#include <cstdarg>
#include <cstddef>
#include <cstdio>

namespace {

const char* const kTexts[] = {
    "uIP command shell\r\n",
    "uIP-0.9> ",
    "s - show the stack's statistics\r\n"
    "e - exit: close the connection\r\n"
    "? - show this help\r\n",
    "Unknown command, ? for help\r\n",
    "Goodbye\r\n",
};

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The counters as they were when "s" was typed: the reply leaves a line or
// two at a time as the peer acknowledges, and every line should tell of
// the same moment. One copy for all sessions; a later "s" anywhere moves it.
uip_stats shown;

// The statistics lines: the words of a line (its name, then one for each
// counter) and the counters, as offsets in uip_stats.
constexpr int kStatsPerLine = 5;
struct StatsLine {
    const char* words;
    u8_t offset[kStatsPerLine];
};
#define STAT(field) static_cast<u8_t>(offsetof(uip_stats, field))
const StatsLine kStatsLines[SHELL_STATS_LINES] = {
    {"ip: recv sent drop vhlerr hblenerr",
     {STAT(ip.recv), STAT(ip.sent), STAT(ip.drop), STAT(ip.vhlerr), STAT(ip.hblenerr)}},
    {"ip: lblenerr fragerr chkerr protoerr", {STAT(ip.lblenerr), STAT(ip.fragerr), STAT(ip.chkerr), STAT(ip.protoerr)}},
    {"icmp: recv sent drop typeerr", {STAT(icmp.recv), STAT(icmp.sent), STAT(icmp.drop), STAT(icmp.typeerr)}},
    {"tcp: recv sent drop chkerr ackerr",
     {STAT(tcp.recv), STAT(tcp.sent), STAT(tcp.drop), STAT(tcp.chkerr), STAT(tcp.ackerr)}},
    {"tcp: rst rexmit syndrop synrst", {STAT(tcp.rst), STAT(tcp.rexmit), STAT(tcp.syndrop), STAT(tcp.synrst)}},
};
#undef STAT

// Appends to buf at len, cut at size: the new length (what it would be
// uncut, as snprintf's).
int append(char* buf, int size, int len, const char* format, ...) __attribute__((format(printf, 4, 5)));
int append(char* buf, int size, int len, const char* format, ...) {
    if (len < 0 || len >= size - 1) return len;
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buf + len, static_cast<std::size_t>(size - len), format, args);
    va_end(args);
    return n < 0 ? -1 : len + n;
}

// A statistics line: its name, then each word with its counter after it.
int formatStats(const StatsLine& line, char* buf, int size) {
    int len = 0;
    int counter = -1;  // the name comes first
    for (const char* p = line.words;; ++p) {
        if (*p == ' ' || *p == '\0') {
            if (counter >= 0) {
                const char* field = reinterpret_cast<const char*>(&shown) + line.offset[counter];
                len = append(buf, size, len, " %u", unsigned{*reinterpret_cast<const uip_stats_t*>(field)});
            }
            ++counter;
            if (*p == '\0') break;
        }
        len = append(buf, size, len, "%c", *p);
    }
    return append(buf, size, len, "\r\n");
}

}  // namespace

void shellStart(void) {
    shellOutput(SHELL_MSG_GREETING);
    shellOutput(SHELL_MSG_PROMPT);
}

void shellInput(const char* line) {
    // Every command is one character; blanks around it do not count.
    while (isBlank(*line)) {
        ++line;
    }
    const char cmd = *line;
    if (cmd != '\0') {
        ++line;
        while (isBlank(*line)) {
            ++line;
        }
    }
    if (cmd == '\0') {
        // an empty line: just the prompt again
    } else if (*line != '\0') {
        shellOutput(SHELL_MSG_UNKNOWN);
    } else if (cmd == 's') {
        shown = uip_stat;
        for (int i = 0; i < SHELL_STATS_LINES; ++i) {
            shellOutput(static_cast<u8_t>(SHELL_MSG_STATS + i));
        }
    } else if (cmd == 'e') {
        shellOutput(SHELL_MSG_BYE);
        shellQuit();
        return;
    } else if (cmd == '?') {
        shellOutput(SHELL_MSG_HELP);
    } else {
        shellOutput(SHELL_MSG_UNKNOWN);
    }
    shellOutput(SHELL_MSG_PROMPT);
}

int shellFormat(u8_t msg, char* buf, int size) {
    const std::size_t n = static_cast<std::size_t>(size);
    int len = 0;
    if (msg >= SHELL_MSG_STATS && msg < SHELL_MSG_STATS + SHELL_STATS_LINES) {
        len = formatStats(kStatsLines[msg - SHELL_MSG_STATS], buf, size);
    } else if (msg < sizeof kTexts / sizeof kTexts[0]) {
        len = std::snprintf(buf, n, "%s", kTexts[msg]);
    }
    if (len < 0) {
        return 0;
    }
    return len < size ? len : size - 1;
}
