// UART0 driver: the console's serial line. Interrupt-driven receive into a
// ring (posting EVT_CLI_CHAR), transmit straight into the UART's FIFO.
#pragma once

int uart0Init(void);
// -1 when no received character is waiting; else 0 with the character at pCh.
int uart0RxOne(char* pCh);
// 0 when the character was accepted for sending; -1 when the transmitter is full.
int uart0TxOne(char ch);
