// The telnet shell's commands and texts.
#include "uip/shell.h"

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
    const uip_stats& s = shown;
    const std::size_t n = static_cast<std::size_t>(size);
    int len = 0;
    switch (msg) {
        case SHELL_MSG_STATS:
            len = std::snprintf(buf, n, "ip: recv %u sent %u drop %u vhlerr %u hblenerr %u\r\n", s.ip.recv,
                                s.ip.sent, s.ip.drop, s.ip.vhlerr, s.ip.hblenerr);
            break;
        case SHELL_MSG_STATS + 1:
            len = std::snprintf(buf, n, "ip: lblenerr %u fragerr %u chkerr %u protoerr %u\r\n", s.ip.lblenerr,
                                s.ip.fragerr, s.ip.chkerr, s.ip.protoerr);
            break;
        case SHELL_MSG_STATS + 2:
            len = std::snprintf(buf, n, "icmp: recv %u sent %u drop %u typeerr %u\r\n", s.icmp.recv, s.icmp.sent,
                                s.icmp.drop, s.icmp.typeerr);
            break;
        case SHELL_MSG_STATS + 3:
            len = std::snprintf(buf, n, "tcp: recv %u sent %u drop %u chkerr %u ackerr %u\r\n", s.tcp.recv,
                                s.tcp.sent, s.tcp.drop, s.tcp.chkerr, s.tcp.ackerr);
            break;
        case SHELL_MSG_STATS + 4:
            len = std::snprintf(buf, n, "tcp: rst %u rexmit %u syndrop %u synrst %u\r\n", s.tcp.rst, s.tcp.rexmit,
                                s.tcp.syndrop, s.tcp.synrst);
            break;
        default:
            if (msg >= sizeof kTexts / sizeof kTexts[0]) {
                return 0;
            }
            len = std::snprintf(buf, n, "%s", kTexts[msg]);
            break;
    }
    if (len < 0) {
        return 0;
    }
    return len < size ? len : size - 1;
}
