// Event queue and main loop: carries work from interrupt routines (and
// commands) to handlers that run one at a time in task context.
//
// Events are counted per id, never dropped: every post leads to one later
// call of the id's handler. Urgent posts are served before any normal one;
// normal ids are served round-robin so that a busy id cannot starve others.
#pragma once

constexpr int EVT_CLI_CHAR = 0;
constexpr int EVT_FRAME_RX = 2;
constexpr int EVT_CTRL1_RX = 3;
constexpr int EVT_CTRL2_RX = 4;
// The network's periodic timer (timer 1, every 0.5 s): stack polls and ARP ageing.
constexpr int EVT_NET_TIMER = 5;
constexpr int EVT_LED_ON = 8;
constexpr int EVT_LED_OFF = 9;
constexpr int EVT_SWITCH_RESET = 10;

// Valid ids are 0 to EVENTQ_MAX_IDS - 1; others are ignored.
constexpr int EVENTQ_MAX_IDS = 16;

typedef void eventqHandler_t(void);

// The table is statically initialised: handlers may be bound before
// eventqInit runs.
void eventqRegisterHandler(int id, eventqHandler_t* handler);
// Whether a handler is bound to the id.
bool eventqHandlerBound(int id);
// Safe from interrupt routines and from task context.
void eventqPut(int id);
void eventqUrgentPut(int id);
int eventqInit(void);
// The main loop; never returns.
[[noreturn]] void eventqRun(void);
