// The telnet shell's commands and texts.
#include "uip/shell.h"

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

// The statistics lines: a format and the counters it shows, as offsets in
// uip_stats (a line with four passes a fifth that it does not print).
constexpr int kStatsPerLine = 5;
struct StatsLine {
    const char* format;
    u8_t offset[kStatsPerLine];
};
#define STAT(field) static_cast<u8_t>(offsetof(uip_stats, field))
const StatsLine kStatsLines[SHELL_STATS_LINES] = {
    {"ip: recv %u sent %u drop %u vhlerr %u hblenerr %u\r\n",
     {STAT(ip.recv), STAT(ip.sent), STAT(ip.drop), STAT(ip.vhlerr), STAT(ip.hblenerr)}},
    {"ip: lblenerr %u fragerr %u chkerr %u protoerr %u\r\n",
     {STAT(ip.lblenerr), STAT(ip.fragerr), STAT(ip.chkerr), STAT(ip.protoerr)}},
    {"icmp: recv %u sent %u drop %u typeerr %u\r\n",
     {STAT(icmp.recv), STAT(icmp.sent), STAT(icmp.drop), STAT(icmp.typeerr)}},
    {"tcp: recv %u sent %u drop %u chkerr %u ackerr %u\r\n",
     {STAT(tcp.recv), STAT(tcp.sent), STAT(tcp.drop), STAT(tcp.chkerr), STAT(tcp.ackerr)}},
    {"tcp: rst %u rexmit %u syndrop %u synrst %u\r\n",
     {STAT(tcp.rst), STAT(tcp.rexmit), STAT(tcp.syndrop), STAT(tcp.synrst)}},
};
#undef STAT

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
        const StatsLine& line = kStatsLines[msg - SHELL_MSG_STATS];
        unsigned v[kStatsPerLine];
        for (int i = 0; i < kStatsPerLine; ++i) {
            v[i] = *reinterpret_cast<const uip_stats_t*>(reinterpret_cast<const char*>(&shown) + line.offset[i]);
        }
        len = std::snprintf(buf, n, line.format, v[0], v[1], v[2], v[3], v[4]);
    } else if (msg < sizeof kTexts / sizeof kTexts[0]) {
        len = std::snprintf(buf, n, "%s", kTexts[msg]);
    }
    if (len < 0) {
        return 0;
    }
    return len < size ? len : size - 1;
}
