// Telnet server on TCP port 23 for the command shell (uip/shell.h), one
// session per connection of the stack.
//
// Negotiation is refused: the board does no options, so WILL x is answered
// with DONT x and DO x with WONT x; WONT and DONT need no answer (we are
// in that state already); subnegotiations are skipped; IAC IAC is a data
// byte 0xFF; other commands are ignored. A line ends in CR LF, CR NUL, a
// lone CR or LF; BS and DEL take back a character; a line longer than
// TELNETD_LINELEN - 1 characters is cut there (the rest until the line end
// is dropped). Answers wait in a queue of 16 shell messages per session
// until the connection's send queue has room; lines arriving faster than
// that drains (more than two "s" at once) lose the answers that do not fit.
// A session without input for TELNETD_IDLE_POLLS polls of the stack
// (0.5 s each) is closed like one that typed "e". When the client closes
// its side, the answers still queued go out before the server closes.
#pragma once

#include "uip/uip.h"

constexpr int TELNETD_LINELEN = 32;
constexpr int TELNETD_IDLE_POLLS = 600;  // 5 minutes

// Makes the stack's application the telnet server and listens on port 23
// (after uip_init). Returns 0.
int telnetdInit(void);
