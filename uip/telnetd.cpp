// The telnet server: option refusal, line assembly and the queue of shell
// messages waiting for room in the connection's send queue.
#include "uip/telnetd.h"

#include <cstring>

#include "uip/shell.h"

namespace {

constexpr u8_t kIac = 255;
constexpr u8_t kDont = 254;
constexpr u8_t kDo = 253;
constexpr u8_t kWont = 252;
constexpr u8_t kWill = 251;
constexpr u8_t kSb = 250;
constexpr u8_t kSe = 240;
// The four option verbs are consecutive codes: the input state machine
// takes them as a range.
static_assert(kWill + 1 == kWont && kWont + 1 == kDo && kDo + 1 == kDont);

// Input states: after CR (a LF or NUL there belongs to the line end),
// after IAC, after each of the four option verbs, inside a subnegotiation
// and after IAC there.
enum : u8_t { kData, kCr, kCmd, kWillOpt, kWontOpt, kDoOpt, kDontOpt, kSub, kSubIac };

constexpr int kQueue = 16;  // messages, a ring (a power of two); "s" takes six

struct Session {
    char line[TELNETD_LINELEN];
    u8_t lineLen;
    u8_t in;
    u8_t queueHead;
    u8_t queueLen;
    u8_t quitting;
    u16_t idle;
    u8_t queue[kQueue];
};

Session sessions[UIP_CONNS];
Session* cur;

// Sends queued messages while they fit; once all are out, closes a
// session that asked to quit.
void flush() {
    char buf[96];  // the longest message, the help, is 85 bytes
    static_assert(sizeof buf <= UIP_SENDQ, "a message must fit an empty send queue");
    while (cur->queueLen > 0) {
        const int n = shellFormat(cur->queue[cur->queueHead], buf, sizeof buf);
        if (n > 0 && uip_send(buf, static_cast<u16_t>(n)) != 0) {
            return;  // no room: again when the peer acknowledges
        }
        cur->queueHead = (cur->queueHead + 1) & (kQueue - 1);
        --cur->queueLen;
    }
    if (cur->quitting) {
        uip_close();
    }
}

void lineEnd() {
    cur->line[cur->lineLen] = '\0';
    cur->lineLen = 0;
    if (!cur->quitting) {
        shellInput(cur->line);
    }
}

// A refusal goes straight to the send queue; if there is no room it is
// lost, which costs the peer nothing but an option it could not have.
void refuse(u8_t verb, u8_t option) {
    const u8_t reply[3] = {kIac, verb, option};
    uip_send(reply, sizeof reply);
}

void input(const u8_t* p, u16_t len) {
    for (; len > 0; --len, ++p) {
        const u8_t b = *p;
        switch (cur->in) {
            case kCr:
                cur->in = kData;
                if (b == '\n' || b == 0) {
                    break;
                }
                [[fallthrough]];
            case kData:
                if (b == kIac) {
                    cur->in = kCmd;
                } else if (b == '\r') {
                    lineEnd();
                    cur->in = kCr;
                } else if (b == '\n') {
                    lineEnd();
                } else if (b == 8 || b == 127) {
                    if (cur->lineLen > 0) {
                        --cur->lineLen;
                    }
                } else if (b != 0 && cur->lineLen < TELNETD_LINELEN - 1) {
                    cur->line[cur->lineLen++] = static_cast<char>(b);
                }
                break;
            case kCmd:
                cur->in = kData;
                if (b == kIac) {
                    if (cur->lineLen < TELNETD_LINELEN - 1) {
                        cur->line[cur->lineLen++] = static_cast<char>(b);
                    }
                } else if (b >= kWill && b <= kDont) {
                    cur->in = static_cast<u8_t>(kWillOpt + (b - kWill));
                } else if (b == kSb) {
                    cur->in = kSub;
                }
                break;
            case kWillOpt:
                refuse(kDont, b);
                cur->in = kData;
                break;
            case kDoOpt:
                refuse(kWont, b);
                cur->in = kData;
                break;
            case kWontOpt:
            case kDontOpt:
                cur->in = kData;
                break;
            case kSub:
                if (b == kIac) {
                    cur->in = kSubIac;
                }
                break;
            default:  // kSubIac: IAC SE ends it, IAC IAC is data inside it
                cur->in = (b == kSe) ? kData : kSub;
                break;
        }
    }
}

void appcall(u8_t event) {
    cur = &sessions[uip_conn_id()];
    switch (event) {
        case UIP_EV_CONNECTED:
            std::memset(cur, 0, sizeof *cur);
            shellStart();
            break;
        case UIP_EV_NEWDATA:
            cur->idle = 0;
            input(uip_appdata, uip_datalen());
            break;
        case UIP_EV_POLL:
            if (++cur->idle >= TELNETD_IDLE_POLLS && !cur->quitting) {
                shellOutput(SHELL_MSG_BYE);
                shellQuit();
            }
            break;
        case UIP_EV_ACKED:
            break;
        case UIP_EV_CLOSED:  // the peer sends no more: what is queued still goes, then our FIN
            shellQuit();
            break;
        default:  // aborted, timed out: the session ends with it
            return;
    }
    flush();
}

}  // namespace

void shellOutput(u8_t msg) {
    if (cur->queueLen < kQueue) {  // a full queue loses the message
        cur->queue[(cur->queueHead + cur->queueLen++) & (kQueue - 1)] = msg;
    }
}

void shellQuit(void) { cur->quitting = 1; }

int telnetdInit(void) {
    uip_setapp(appcall);
    uip_listen(23);
    return 0;
}
