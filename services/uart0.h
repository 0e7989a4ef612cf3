// UART0 driver: the console's serial line. Interrupt-driven receive into a
// ring (posting EVT_CLI_CHAR), transmit through a ring into the UART's FIFO.
#pragma once

int uart0Init(void);

// uart0RxOne's result at a gap in the input: characters were lost there
// (the ring or the UART's FIFO was full, or they arrived damaged by noise
// or a break). *pCh is then NUL.
constexpr int kUart0Lost = 1;
// -1 when no received character is waiting; 0 with the character at pCh;
// kUart0Lost at a gap.
int uart0RxOne(char* pCh);
// 1 when a character (or a gap) waits, else 0.
int uart0RxReady(void);
// Characters lost since start-up (a running count, wrapping).
unsigned uart0RxLost(void);

// 0 when the character was accepted for sending; -1 when the transmitter is full.
int uart0TxOne(char ch);

// While the flash is busy (1) the receive routine, in RAM, keeps the ring
// filled but posts no event, since the event queue lives in flash; at the
// end (0) one event covers what came meanwhile. Call with IRQ disabled.
void uart0FlashBusy(int busy);
