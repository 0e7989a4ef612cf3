/*
 * Builds the switch's register operations out of single byte cycles. Indexed accesses inline their
 * three cycles, the other single operations go through shared guarded helpers, and the frame
 * bursts inline theirs in loops. Each path masks IRQ around its cycles and then puts back the CPSR
 * it found, so calls nest inside a caller's own IRQ-off stretch. The transmit budget and the
 * last-block mark live with the caller and are passed in by pointer.
 */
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
    // Two statements fix the order of the cycles; within one expression the compiler could run
    // either read first. Bytes 0x34 then 0x12 give 0x1234.
    const unsigned int first = busReadOne(readAddr);
    const unsigned int second = busReadOne(readAddr);
    return static_cast<unsigned short>(first | (second << 8));
}

void busWrite16(unsigned char writeAddr, unsigned short data16) {
    busWriteOne(writeAddr, lowByte(data16));
    busWriteOne(writeAddr, highByte(data16));
}

// The byte and 16-bit operations at the other addresses, IRQ off for each:
// one copy of the guard for all of them, each operation a jump to it.
[[gnu::noinline]] void guardedWrite(unsigned char writeAddr, unsigned char writeData) {
    const unsigned int cpsr = busIrqOff();
    busWriteOne(writeAddr, writeData);
    busIrqRestore(cpsr);
}

[[gnu::noinline]] unsigned char guardedRead(unsigned char readAddr) {
    const unsigned int cpsr = busIrqOff();
    const unsigned char readData = busReadOne(readAddr);
    busIrqRestore(cpsr);
    return readData;
}

[[gnu::noinline]] void guardedWrite16(unsigned char writeAddr, unsigned short data16) {
    const unsigned int cpsr = busIrqOff();
    busWrite16(writeAddr, data16);
    busIrqRestore(cpsr);
}

[[gnu::noinline]] unsigned short guardedRead16(unsigned char readAddr) {
    const unsigned int cpsr = busIrqOff();
    const unsigned short data16 = busRead16(readAddr);
    busIrqRestore(cpsr);
    return data16;
}

}  // namespace

void zarlinkIndexedWrite(unsigned short writeIndex, unsigned char writeData) {
    const unsigned int cpsr = busIrqOff();
    // The first cycle reads IODIR and returns the pin directions for the next two. Index 0x306
    // goes out as 0x06, then 0x03; the data comes last, when the whole index is in place.
    const BusDirections dir = busWrite(ZL_BUS_INDEX_LOW, lowByte(writeIndex));
    busWrite(ZL_BUS_INDEX_HIGH, highByte(writeIndex), dir);
    busWrite(ZL_BUS_DATA, writeData, dir);
    busIrqRestore(cpsr);
}

unsigned char zarlinkIndexedRead(unsigned short readIndex) {
    const unsigned int cpsr = busIrqOff();
    const BusDirections dir = busWrite(ZL_BUS_INDEX_LOW, lowByte(readIndex));
    busWrite(ZL_BUS_INDEX_HIGH, highByte(readIndex), dir);
    // The data pins turn to inputs for this cycle while the address pins go on driving, so the
    // chip can put its byte on them.
    const unsigned char readData = busRead(ZL_BUS_DATA, dir);
    busIrqRestore(cpsr);
    return readData;
}

void zarlinkCommandWrite(unsigned char cmdData) { guardedWrite(ZL_BUS_CMD_STATUS, cmdData); }

unsigned char zarlinkStatusRead(void) { return guardedRead(ZL_BUS_CMD_STATUS); }

void zarlinkFrameWrite8(unsigned char frameData8) { guardedWrite(ZL_BUS_FRAME, frameData8); }

void zarlinkFrameWrite(unsigned short frameData16) { guardedWrite16(ZL_BUS_FRAME, frameData16); }

unsigned char zarlinkFrameRead8(void) { return guardedRead(ZL_BUS_FRAME); }

unsigned short zarlinkFrameRead(void) { return guardedRead16(ZL_BUS_FRAME); }

void zarlinkCtrlBuffer1Write(unsigned short ctrlData16) { guardedWrite16(ZL_BUS_CTRL1, ctrlData16); }

unsigned short zarlinkCtrlBuffer1Read(void) { return guardedRead16(ZL_BUS_CTRL1); }

unsigned short zarlinkCtrlBuffer2Read(void) { return guardedRead16(ZL_BUS_CTRL2); }

void zarlinkInterruptWrite(unsigned char intData) {
    guardedWrite(ZL_BUS_INTERRUPT, static_cast<unsigned char>(intData & 0x07));
}

unsigned char zarlinkInterruptRead(void) { return guardedRead(ZL_BUS_INTERRUPT); }

// The frame port bursts: the byte operations' cycles (zl_bus_rev2.h), inline
// here so that the constants stay in registers across a burst.
namespace {

[[gnu::always_inline]] inline void frameWriteCycle(std::uint32_t iodirSave, std::uint32_t iodirWrite,
                                                   unsigned char data) {
    busWriteCycleAt<ZL_BUS_FRAME>(iodirSave, iodirWrite, data);
}

[[gnu::always_inline]] inline void frameWrite4(std::uint32_t iodirSave, std::uint32_t iodirWrite,
                                               const unsigned char* pData) {
    frameWriteCycle(iodirSave, iodirWrite, pData[0]);
    frameWriteCycle(iodirSave, iodirWrite, pData[1]);
    frameWriteCycle(iodirSave, iodirWrite, pData[2]);
    frameWriteCycle(iodirSave, iodirWrite, pData[3]);
}

[[gnu::always_inline]] inline unsigned char frameReadCycle(std::uint32_t iodirSave,
                                                           std::uint32_t iodirRead) {
    return busReadCycle(iodirSave, iodirRead, ZL_BUS_FRAME);
}

}  // namespace

unsigned zarlinkFrameWriteBurst(const unsigned char* pData, unsigned count, unsigned* pFifoBytes) {
    unsigned fifoBytes = *pFifoBytes;
    const std::uint32_t iodirSave = mmio::read32(lpc::IO0DIR);
    const BusDirections dir(iodirSave);
    while (count != 0 && fifoBytes != 0) {
        // Never more than the budget, so the status check below falls exactly when it runs out.
        // With count 20 and a budget of 6, the bursts are 6 and then, if the chip is ready, 14,
        // which leaves a budget of 2.
        const unsigned burst = count < fifoBytes ? count : fifoBytes;
        count -= burst;
        fifoBytes -= burst;
        const unsigned int cpsr = busIrqOff();
        // The odd bytes first, then four per round.
        for (unsigned odd = burst & 3; odd != 0; --odd) frameWriteCycle(iodirSave, dir.write(), *pData++);
        // A burst of 14 sends 14 & 3 = 2 single bytes, then 14 >> 2 = 3 rounds of four.
        unsigned rounds = burst >> 2;
        if (rounds != 0) {
            do {
                frameWrite4(iodirSave, dir.write(), pData);
                pData += 4;
            } while (--rounds != 0);
        }
        // Also checked when count has just reached 0: a frame ending on the budget's last byte
        // then leaves a full budget for the next call, provided the chip is ready. If it is not,
        // the loop ends on fifoBytes 0.
        if (fifoBytes == 0 &&
            (busReadCycle(iodirSave, dir.read(), ZL_BUS_CMD_STATUS) & ZL_STATUS_TX_READY) != 0)
            fifoBytes = ZL_FRAME_TX_BURST;
        busIrqRestore(cpsr);
    }
    *pFifoBytes = fifoBytes;
    return count;
}

// No status is read here, so the caller has to know that count bytes are there to be fetched. IRQ
// stays off for the whole count, so interrupt latency grows with it.
void zarlinkFrameReadBurst(unsigned char* pBuf, unsigned count) {
    const std::uint32_t iodirSave = mmio::read32(lpc::IO0DIR);
    const unsigned int cpsr = busIrqOff();
    const BusDirections dir(iodirSave);
    for (; count != 0; --count) *pBuf++ = frameReadCycle(iodirSave, dir.read());
    busIrqRestore(cpsr);
}

unsigned zarlinkFrameReadBlocks(unsigned char* pBuf, unsigned maxBlocks, bool* pLast) {
    unsigned lastMark = *pLast ? ZL_STATUS_RX_LAST : 0;
    unsigned char* const pStart = pBuf;
    if (maxBlocks != 0) {
        const std::uint32_t iodirSave = mmio::read32(lpc::IO0DIR);
        const std::uint32_t iodirRead = BusDirections(iodirSave).read();
        // The buffer must have room up to here; pBuf moves in steps of 8, so the != test below
        // meets pEnd exactly.
        unsigned char* const pEnd = pBuf + 8 * maxBlocks;
        do {
            const unsigned int cpsr = busIrqOff();
            pBuf[0] = frameReadCycle(iodirSave, iodirRead);
            pBuf[1] = frameReadCycle(iodirSave, iodirRead);
            pBuf[2] = frameReadCycle(iodirSave, iodirRead);
            pBuf[3] = frameReadCycle(iodirSave, iodirRead);
            pBuf[4] = frameReadCycle(iodirSave, iodirRead);
            pBuf[5] = frameReadCycle(iodirSave, iodirRead);
            pBuf[6] = frameReadCycle(iodirSave, iodirRead);
            pBuf[7] = frameReadCycle(iodirSave, iodirRead);
            pBuf += 8;
            // The block just read was the marked one, so there is no further block of this frame
            // to poll for. Ending on the third block returns 0x8003.
            if (lastMark != 0) {
                busIrqRestore(cpsr);
                return static_cast<unsigned>(pBuf - pStart) / 8 | ZL_FRAME_LAST_READ;
            }
            for (unsigned polls = ZL_FRAME_RX_POLLS; polls != 0; --polls)
                if ((busReadCycle(iodirSave, iodirRead, ZL_BUS_CMD_STATUS) & ZL_STATUS_RX_READY) != 0)
                    break;
            // A mark found here belongs to the block not yet read; if maxBlocks ends the loop now,
            // it goes out through *pLast for the next call to start from.
            lastMark = busReadCycle(iodirSave, iodirRead, ZL_BUS_CMD_STATUS) & ZL_STATUS_RX_LAST;
            busIrqRestore(cpsr);
        } while (pBuf != pEnd);
    }
    *pLast = lastMark != 0;
    return static_cast<unsigned>(pBuf - pStart) / 8;
}
