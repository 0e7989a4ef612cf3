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

// Control buffers; the first byte on the bus is the low half of the word.
void zarlinkCtrlBuffer1Write(unsigned short ctrlData16);
unsigned short zarlinkCtrlBuffer1Read(void);
unsigned short zarlinkCtrlBuffer2Read(void);

// Only bits 0-2 of the interrupt register are writable.
void zarlinkInterruptWrite(unsigned char intData);
unsigned char zarlinkInterruptRead(void);
