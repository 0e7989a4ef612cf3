// I2C master on the controller's I2C0 unit (SCL P0.2, SDA P0.3), polled.
//
// Polled, not interrupt-driven: every caller waits for its transfer and
// uses the result at once, from the main loop, so a routine and a hand-over
// would add code and RAM for nothing. Each step of a transfer (start or
// repeated start, address byte, data byte, stop) is driven from the status
// code that the unit gives when SI rises.
//
// Every wait is bounded, counted in reads of I2CONSET (each takes at least
// one PCLK cycle, so a count of PCLK cycles is at least that much time):
// - a start or repeated start: 4 SCL periods' worth (it takes one); at
//   100 kHz 2360 reads, about 0.16 ms on the virtual board;
// - an address or data byte, and the stop: two byte times' worth (a byte
//   takes 9 periods); 10620 reads, about 0.7 ms.
// On the chip a poll takes a few cycles more, so the times grow by that
// factor. A step that does not finish in time (SDA or SCL held low by
// something on the bus) resets the unit (I2EN off and on) and gives
// I2CMASTER_ERR_TIMEOUT. Every failure ends the transfer and leaves the bus
// free (a stop, or that reset).
//
// Bus clock VELMOR_I2C_HZ (services/config.h), never faster than asked.
#pragma once

// Results; 0 is success.
constexpr int I2CMASTER_OK = 0;
constexpr int I2CMASTER_ERR_ARG = -1;       // bad argument, queue overflow, nothing to hand out
constexpr int I2CMASTER_ERR_NAK_ADDR = -2;  // no device acknowledged its address
constexpr int I2CMASTER_ERR_NAK_DATA = -3;  // the device refused a written byte
constexpr int I2CMASTER_ERR_TIMEOUT = -4;   // a step never finished: bus stuck, unit reset
constexpr int I2CMASTER_ERR_BUS = -5;       // arbitration lost, bus error, status out of order

// Sets the bus clock and enables the unit. Returns 0.
int i2cmasterInit(void);

// Addresses the device (write direction) without data. 0 when it acknowledged.
int i2cmasterProbe(unsigned char addr);

// Queues one byte for the next send to addr; room for 66 bytes (two offset
// bytes and a 64-byte page). The queue holds one address at a time: a byte
// beyond the room, or for another address than the bytes already queued,
// spoils the queue and the next send refuses it whole (nothing half-sent).
// Returns 0 when queued.
int i2cmasterPut(unsigned char addr, unsigned char data);

// Sends the queued bytes to addr in one write transfer and empties the
// queue (also on failure). stop 1: the transfer ends with a stop before the
// call returns. stop 0: the bus is kept for a receive that follows at once
// with a repeated start (the address phase of a random read); should this
// send fail, that receive fails too with the same result rather than read
// from wherever the device's pointer stands.
int i2cmasterSend(unsigned char addr, int stop);

// Sends the one byte to addr in its own write transfer (the queue is left
// alone); stop as for i2cmasterSend.
int i2cmasterSendOne(unsigned char addr, unsigned char data, int stop);

// Reads count bytes (1 to 64) from addr in one read transfer, acknowledging
// all but the last; with a repeated start when a send with stop 0 kept the
// bus. stop 1 ends with a stop, 0 keeps the bus. The bytes are handed out
// by i2cmasterGet/i2cmasterGetData only when the whole receive succeeded;
// a new receive drops what was not collected.
int i2cmasterReceive(unsigned char addr, int count, int stop);

// Hands out the next received byte; *pAddr (when not null) gets the address
// it came from. 0 when a byte was delivered, else I2CMASTER_ERR_ARG and
// nothing is stored.
int i2cmasterGet(unsigned char* pAddr, unsigned char* pData);
// The same without the address.
int i2cmasterGetData(unsigned char* pData);
