#include "switch/zl_bus.h"

#include "board/seam.h"
#include "switch/zl_bus_rev2.h"

namespace {

constexpr unsigned int kCpsrIrqBit = 0x80;

// IRQ off for one register-level operation, as disableIRQ/restoreIRQ do,
// but inline: the two calls into armirq would cost more instructions than
// all the operation's own bookkeeping. The CPSR found on entry is put back;
// nothing in between changes anything in it but the I bit.
[[gnu::always_inline]] inline unsigned int busIrqOff() {
    const unsigned int cpsr = cpu::getCpsr();
    cpu::setCpsr(cpsr | kCpsrIrqBit);
    return cpsr;
}

[[gnu::always_inline]] inline void busIrqRestore(unsigned int cpsr) { cpu::setCpsr(cpsr); }

constexpr unsigned char lowByte(unsigned short value) { return static_cast<unsigned char>(value & 0xFF); }
constexpr unsigned char highByte(unsigned short value) { return static_cast<unsigned char>(value >> 8); }

// The operations outside the indexed-register path share one copy of each
// cycle: a call per cycle, the pin accesses still inline within it.
[[gnu::noinline]] void busWriteOne(unsigned char writeAddr, unsigned char writeData) {
    (void)busWrite(writeAddr, writeData);
}

[[gnu::noinline]] unsigned char busReadOne(unsigned char readAddr) { return busRead(readAddr); }

// A 16-bit transfer is two byte cycles at one address, low byte first.
unsigned short busRead16(unsigned char readAddr) {
    const unsigned int first = busReadOne(readAddr);
    const unsigned int second = busReadOne(readAddr);
    return static_cast<unsigned short>(first | (second << 8));
}

void busWrite16(unsigned char writeAddr, unsigned short data16) {
    busWriteOne(writeAddr, lowByte(data16));
    busWriteOne(writeAddr, highByte(data16));
}

}  // namespace

void zarlinkIndexedWrite(unsigned short writeIndex, unsigned char writeData) {
    const unsigned int cpsr = busIrqOff();
    const BusDirections dir = busWrite(ZL_BUS_INDEX_LOW, lowByte(writeIndex));
    busWrite(ZL_BUS_INDEX_HIGH, highByte(writeIndex), dir);
    busWrite(ZL_BUS_DATA, writeData, dir);
    busIrqRestore(cpsr);
}

unsigned char zarlinkIndexedRead(unsigned short readIndex) {
    const unsigned int cpsr = busIrqOff();
    const BusDirections dir = busWrite(ZL_BUS_INDEX_LOW, lowByte(readIndex));
    busWrite(ZL_BUS_INDEX_HIGH, highByte(readIndex), dir);
    const unsigned char readData = busRead(ZL_BUS_DATA, dir);
    busIrqRestore(cpsr);
    return readData;
}

void zarlinkCommandWrite(unsigned char cmdData) {
    const unsigned int cpsr = busIrqOff();
    busWriteOne(ZL_BUS_CMD_STATUS, cmdData);
    busIrqRestore(cpsr);
}

unsigned char zarlinkStatusRead(void) {
    const unsigned int cpsr = busIrqOff();
    const unsigned char status = busReadOne(ZL_BUS_CMD_STATUS);
    busIrqRestore(cpsr);
    return status;
}

void zarlinkFrameWrite8(unsigned char frameData8) {
    const unsigned int cpsr = busIrqOff();
    busWriteOne(ZL_BUS_FRAME, frameData8);
    busIrqRestore(cpsr);
}

void zarlinkFrameWrite(unsigned short frameData16) {
    const unsigned int cpsr = busIrqOff();
    busWrite16(ZL_BUS_FRAME, frameData16);
    busIrqRestore(cpsr);
}

unsigned char zarlinkFrameRead8(void) {
    const unsigned int cpsr = busIrqOff();
    const unsigned char frameData8 = busReadOne(ZL_BUS_FRAME);
    busIrqRestore(cpsr);
    return frameData8;
}

unsigned short zarlinkFrameRead(void) {
    const unsigned int cpsr = busIrqOff();
    const unsigned short frameData16 = busRead16(ZL_BUS_FRAME);
    busIrqRestore(cpsr);
    return frameData16;
}

void zarlinkCtrlBuffer1Write(unsigned short ctrlData16) {
    const unsigned int cpsr = busIrqOff();
    busWrite16(ZL_BUS_CTRL1, ctrlData16);
    busIrqRestore(cpsr);
}

unsigned short zarlinkCtrlBuffer1Read(void) {
    const unsigned int cpsr = busIrqOff();
    const unsigned short ctrlData16 = busRead16(ZL_BUS_CTRL1);
    busIrqRestore(cpsr);
    return ctrlData16;
}

unsigned short zarlinkCtrlBuffer2Read(void) {
    const unsigned int cpsr = busIrqOff();
    const unsigned short ctrlData16 = busRead16(ZL_BUS_CTRL2);
    busIrqRestore(cpsr);
    return ctrlData16;
}

void zarlinkInterruptWrite(unsigned char intData) {
    const unsigned int cpsr = busIrqOff();
    busWriteOne(ZL_BUS_INTERRUPT, static_cast<unsigned char>(intData & 0x07));
    busIrqRestore(cpsr);
}

unsigned char zarlinkInterruptRead(void) {
    const unsigned int cpsr = busIrqOff();
    const unsigned char intData = busReadOne(ZL_BUS_INTERRUPT);
    busIrqRestore(cpsr);
    return intData;
}
