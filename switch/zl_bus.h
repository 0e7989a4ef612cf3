// Switch bus, register level: every access to the ZL50409 goes through
// these operations (indexed registers, command/status, frame data port,
// control buffers 1 and 2, interrupt register).
//
// Each operation runs with IRQ disabled from its first pin change to its
// last, so the switch interrupt routine (which uses the bus itself) can
// never land between the index writes and the data access of task code,
// nor in the middle of a cycle. The module keeps no state.
#pragma once

// Bus addresses of the chip.
constexpr unsigned char ZL_BUS_INDEX_LOW = 0;
constexpr unsigned char ZL_BUS_INDEX_HIGH = 1;
constexpr unsigned char ZL_BUS_DATA = 2;
constexpr unsigned char ZL_BUS_FRAME = 3;
constexpr unsigned char ZL_BUS_CMD_STATUS = 4;
constexpr unsigned char ZL_BUS_INTERRUPT = 5;
constexpr unsigned char ZL_BUS_CTRL1 = 6;
constexpr unsigned char ZL_BUS_CTRL2 = 7;

// Indexed registers: both index bytes are written on every access (the
// index is never cached), then the data byte.
void zarlinkIndexedWrite(unsigned short writeIndex, unsigned char writeData);
unsigned char zarlinkIndexedRead(unsigned short readIndex);

void zarlinkCommandWrite(unsigned char cmdData);
unsigned char zarlinkStatusRead(void);

// Frame data port; 16-bit forms move the low byte first.
void zarlinkFrameWrite8(unsigned char frameData8);
void zarlinkFrameWrite(unsigned short frameData16);
unsigned char zarlinkFrameRead8(void);
unsigned short zarlinkFrameRead(void);

// Status register bits of the CPU port.
constexpr unsigned char ZL_STATUS_RX_READY = 0x08;  // received data is ready
constexpr unsigned char ZL_STATUS_TX_READY = 0x10;  // the chip accepts transmit data
constexpr unsigned char ZL_STATUS_RX_LAST = 0x20;   // the coming block ends the received frame

// Frame port bursts, for moving whole frames: the byte operations' cycles
// inline in one loop, with IRQ off per burst rather than per byte (a call
// and a guard per byte would cost more than the cycle itself). IODIR is read
// once per call and put back after every cycle: the interrupt routines that
// use the bus leave it as they found it, and no other one changes pin
// directions.
//
// Bytes the chip takes after a transmit readiness check before the next.
constexpr unsigned ZL_FRAME_TX_BURST = 16;
// Status polls of a receive data wait.
constexpr unsigned ZL_FRAME_RX_POLLS = 1000;
// Flag in the result of zarlinkFrameReadBlocks.
constexpr unsigned ZL_FRAME_LAST_READ = 0x8000;

// Writes up to count bytes from pData. *pFifoBytes (above 0 on entry) counts
// the bytes the chip takes before readiness must be checked: each byte takes
// one, and right after the byte that takes it to 0 the status is read, once.
// With ZL_STATUS_TX_READY set the budget is ZL_FRAME_TX_BURST again and
// writing goes on; without it writing stops with the budget at 0 (the caller
// goes on waiting). Returns the number of bytes not written. A burst (its
// bytes and the status read after them) is one IRQ-off stretch.
unsigned zarlinkFrameWriteBurst(const unsigned char* pData, unsigned count, unsigned* pFifoBytes);

// Reads count bytes into pBuf in one IRQ-off stretch.
void zarlinkFrameReadBurst(unsigned char* pBuf, unsigned count);

// Reads 8-byte blocks into pBuf until a block marked as the frame's last
// has been read or maxBlocks blocks have been read. *pLast tells whether the
// status read before the first block marked it the last (ZL_STATUS_RX_LAST).
// After each block not marked last: up to ZL_FRAME_RX_POLLS status polls,
// stopping at ZL_STATUS_RX_READY (its outcome is not looked at: the next
// block is read in any case), then one more status read, whose
// ZL_STATUS_RX_LAST marks the next block; *pLast holds that mark on return.
// Returns the number of blocks read, with ZL_FRAME_LAST_READ added when the
// read ended at a block marked last (*pLast is then left as it was). A block
// and the polls after it are one IRQ-off stretch.
unsigned zarlinkFrameReadBlocks(unsigned char* pBuf, unsigned maxBlocks, bool* pLast);

// Control buffers; the first byte on the bus is the low half of the word.
void zarlinkCtrlBuffer1Write(unsigned short ctrlData16);
unsigned short zarlinkCtrlBuffer1Read(void);
unsigned short zarlinkCtrlBuffer2Read(void);

// Only bits 0-2 of the interrupt register are writable.
void zarlinkInterruptWrite(unsigned char intData);
unsigned char zarlinkInterruptRead(void);
