// The command shell served over telnet: greeting, prompt and the commands
// "s" (statistics), "e" (exit) and "?" (help). It offers none of the
// board's console commands. Every line it prints ends in CR LF, so the
// prompt "uIP-0.9> " (no line end of its own) always starts a fresh line.
//
// The shell names what to say; the telnet server formats each message when
// there is room for it in the connection's send queue, so a long reply
// never has to be held whole.
#pragma once

#include "uip/uip.h"

enum : u8_t {
    SHELL_MSG_GREETING,
    SHELL_MSG_PROMPT,
    SHELL_MSG_HELP,
    SHELL_MSG_UNKNOWN,
    SHELL_MSG_BYE,
    SHELL_MSG_STATS,  // the statistics, SHELL_STATS_LINES messages from here on
};
constexpr int SHELL_STATS_LINES = 5;

// A session starts: greeting and prompt.
void shellStart(void);
// One line of input (NUL-terminated, without its line end).
void shellInput(const char* line);
// Formats msg into buf (at most size - 1 characters and a NUL); returns the
// length, or 0 for an unknown msg.
int shellFormat(u8_t msg, char* buf, int size);

// Given by the telnet server, for the session being served: queue a
// message; end the session once what is queued is sent.
void shellOutput(u8_t msg);
void shellQuit(void);
