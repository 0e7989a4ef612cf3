#include "services/i2cmaster.h"

#include <cstdint>

#include "board/lpc210x.h"
#include "board/seam.h"
#include "services/config.h"

namespace {

// I2CONSET / I2CONCLR bits
constexpr std::uint32_t kAA = 0x04;
constexpr std::uint32_t kSI = 0x08;
constexpr std::uint32_t kSTO = 0x10;
constexpr std::uint32_t kSTA = 0x20;
constexpr std::uint32_t kEN = 0x40;

// Master status codes
constexpr int kStart = 0x08;
constexpr int kRepeatedStart = 0x10;
constexpr int kAddrWAck = 0x18;
constexpr int kAddrWNak = 0x20;
constexpr int kDataWAck = 0x28;
constexpr int kDataWNak = 0x30;
constexpr int kArbitrationLost = 0x38;
constexpr int kAddrRAck = 0x40;
constexpr int kAddrRNak = 0x48;
constexpr int kDataRAck = 0x50;
constexpr int kDataRNak = 0x58;

// SCL period in PCLK cycles, rounded up so the bus is never faster than set.
constexpr std::uint32_t kDivider = (config::kPclkHz + config::kI2cHz - 1) / config::kI2cHz;
constexpr std::uint32_t kSclHigh = kDivider / 2;
constexpr std::uint32_t kSclLow = kDivider - kSclHigh;
static_assert(kSclHigh >= 4 && kSclLow <= 0xFFFF, "I2C bus clock out of the unit's range");
// The longest step is a byte, 9 SCL periods; allow two, at one PCLK a poll.
constexpr std::uint32_t kPollLimit = 2 * 9 * kDivider;
// A start takes one period on a free bus; one that waits longer waits for a
// bus that something holds (give up soon: acknowledge polling probes 10000
// times in a row).
constexpr std::uint32_t kStartPollLimit = 4 * kDivider;

constexpr unsigned kQueueSize = 66;
constexpr int kRxSize = 64;

// One record, so that the code reaches all of it from one base address.
struct State {
    std::uint8_t txQueue[kQueueSize];
    std::uint8_t rxBuf[kRxSize];
    unsigned txLen;
    int rxLen;  // bytes of the last receive, if it succeeded
    int rxPos;  // next one to hand out
    std::uint8_t txAddr;
    std::uint8_t rxAddr;
    bool txSpoilt;
    bool held;         // a transfer without stop left the bus ours (SI set)
    bool readPending;  // the last operation was a send with stop 0 ...
    int readResult;    // ... and this was its result
};
State st;

// The status code once SI rises, or -1 when it does not in time.
int waitSi(std::uint32_t limit = kPollLimit) {
    for (std::uint32_t n = 0; n < limit; ++n)
        if (mmio::read32(lpc::I2CONSET) & kSI) return static_cast<int>(mmio::read32(lpc::I2STAT));
    return -1;
}

// Clearing I2EN resets the unit: the way out when it cannot step on.
void resetUnit() {
    mmio::write32(lpc::I2CONCLR, kAA | kSI | kSTA | kEN);
    mmio::write32(lpc::I2CONSET, kEN);
    st.held = false;
}

// Ends the transfer and waits until the stop is on the wires (after a bus
// error the same bits only return the unit to idle).
int stopBus() {
    st.held = false;
    mmio::write32(lpc::I2CONSET, kSTO);
    mmio::write32(lpc::I2CONCLR, kSI);
    for (std::uint32_t n = 0; n < kPollLimit; ++n)
        if (!(mmio::read32(lpc::I2CONSET) & kSTO)) return I2CMASTER_OK;
    resetUnit();
    return I2CMASTER_ERR_TIMEOUT;
}

// Ends a failed transfer so that the bus is free; returns the result.
int fail(int status, int result) {
    if (status < 0) {
        resetUnit();
        return I2CMASTER_ERR_TIMEOUT;
    }
    if (status == kArbitrationLost) {
        // The unit has let go of the bus already.
        mmio::write32(lpc::I2CONCLR, kSI);
        st.held = false;
        return I2CMASTER_ERR_BUS;
    }
    const int r = stopBus();
    return r != I2CMASTER_OK ? r : result;
}

int clearSiAndWait() {
    mmio::write32(lpc::I2CONCLR, kSI);
    return waitSi();
}

// Start (repeated start when the bus is ours) and the address byte.
int begin(std::uint8_t addrByte) {
    mmio::write32(lpc::I2CONSET, kSTA);
    if (st.held) mmio::write32(lpc::I2CONCLR, kSI);
    st.held = false;
    int status = waitSi(kStartPollLimit);
    mmio::write32(lpc::I2CONCLR, kSTA);
    if (status != kStart && status != kRepeatedStart) return fail(status, I2CMASTER_ERR_BUS);
    mmio::write32(lpc::I2DAT, addrByte);
    status = clearSiAndWait();
    if (status == kAddrWAck || status == kAddrRAck) return I2CMASTER_OK;
    return fail(status, status == kAddrWNak || status == kAddrRNak ? I2CMASTER_ERR_NAK_ADDR
                                                                   : I2CMASTER_ERR_BUS);
}

// One transfer in the direction of the address byte's R/W bit: len bytes
// from pData, or into it. Ends with a stop unless stopFlag is 0.
int transfer(std::uint8_t addrByte, std::uint8_t* pData, int len, int stopFlag) {
    const bool read = addrByte & 1u;
    int result = begin(addrByte);
    for (int i = 0; result == I2CMASTER_OK && i < len; ++i) {
        int expected = kDataWAck;
        if (read) {
            // AA set: acknowledge the byte, the device goes on; clear: the last.
            const bool last = i + 1 == len;
            mmio::write32(last ? lpc::I2CONCLR : lpc::I2CONSET, kAA);
            expected = last ? kDataRNak : kDataRAck;
        } else {
            mmio::write32(lpc::I2DAT, pData[i]);
        }
        const int status = clearSiAndWait();
        if (status != expected)
            result = fail(status, status == kDataWNak ? I2CMASTER_ERR_NAK_DATA : I2CMASTER_ERR_BUS);
        else if (read)
            pData[i] = static_cast<std::uint8_t>(mmio::read32(lpc::I2DAT));
    }
    if (result != I2CMASTER_OK) return result;
    if (stopFlag != 0) return stopBus();
    st.held = true;
    return I2CMASTER_OK;
}

// A write transfer; one without stop is remembered for the receive after it.
int transmit(unsigned char addr, std::uint8_t* pData, int len, int stopFlag) {
    const int result = transfer(static_cast<std::uint8_t>(addr & 0xFE), pData, len, stopFlag);
    st.readPending = stopFlag == 0;
    st.readResult = result;
    return result;
}

}  // namespace

int i2cmasterInit(void) {
    mmio::write32(lpc::I2CONCLR, kAA | kSI | kSTA | kEN);
    mmio::write32(lpc::I2SCLH, kSclHigh);
    mmio::write32(lpc::I2SCLL, kSclLow);
    mmio::write32(lpc::I2CONSET, kEN);
    return 0;
}

int i2cmasterProbe(unsigned char addr) { return transmit(addr, nullptr, 0, 1); }

int i2cmasterPut(unsigned char addr, unsigned char data) {
    if (st.txLen == 0) st.txAddr = addr;
    if (st.txLen >= kQueueSize || addr != st.txAddr) {
        st.txSpoilt = true;
        return I2CMASTER_ERR_ARG;
    }
    st.txQueue[st.txLen++] = data;
    return I2CMASTER_OK;
}

int i2cmasterSend(unsigned char addr, int stop) {
    const unsigned len = st.txLen;
    const bool refused = st.txSpoilt || (len != 0 && st.txAddr != addr);
    st.txLen = 0;
    st.txSpoilt = false;
    if (refused) {
        if (st.held) stopBus();
        st.readPending = stop == 0;
        st.readResult = I2CMASTER_ERR_ARG;
        return I2CMASTER_ERR_ARG;
    }
    return transmit(addr, st.txQueue, static_cast<int>(len), stop);
}

int i2cmasterSendOne(unsigned char addr, unsigned char data, int stop) {
    return transmit(addr, &data, 1, stop);
}

int i2cmasterReceive(unsigned char addr, int count, int stop) {
    st.rxLen = 0;
    st.rxPos = 0;
    const bool continues = st.readPending;
    st.readPending = false;
    if (continues && st.readResult != I2CMASTER_OK)
        return st.readResult;  // the bus is free already
    if (count < 1 || count > kRxSize) {
        if (st.held) stopBus();
        return I2CMASTER_ERR_ARG;
    }
    const int result = transfer(static_cast<std::uint8_t>(addr | 1), st.rxBuf, count, stop);
    if (result == I2CMASTER_OK) {
        st.rxLen = count;
        st.rxAddr = addr;
    }
    return result;
}

int i2cmasterGet(unsigned char* pAddr, unsigned char* pData) {
    if (pData == nullptr || st.rxPos >= st.rxLen) return I2CMASTER_ERR_ARG;
    if (pAddr != nullptr) *pAddr = st.rxAddr;
    *pData = st.rxBuf[st.rxPos++];
    return I2CMASTER_OK;
}

int i2cmasterGetData(unsigned char* pData) { return i2cmasterGet(nullptr, pData); }
