#include "switch/zl_frame.h"

#include <cstdint>
#include <cstring>

#include "console/clichar.h"
#include "services/timer0.h"
#include "switch/zl_bus.h"
#include "uip/uip.h"

namespace {

constexpr unsigned kLinkHeaderLen = 14;
constexpr unsigned kHeaderPartMax = 40;                        // IP and TCP headers
constexpr unsigned kBufferedLen = kLinkHeaderLen + kHeaderPartMax;  // always from uip_buf
constexpr unsigned crcBytes = 4;
constexpr unsigned kMinLength = 64;
constexpr unsigned kLengthMask = 0x3FFF;
constexpr unsigned kTxReadyPolls = 1000;
constexpr unsigned kTxStallWaits = 3;
constexpr unsigned char kCmdTxClose = 0x10;
constexpr unsigned char kCmdRxEnd = 0x08;

constexpr unsigned kBlockLen = 8;
constexpr unsigned kBufLen = sizeof uip_buf;
constexpr unsigned kBufBlocks = kBufLen / kBlockLen;              // whole blocks that fit
constexpr unsigned kBufTail = kBufLen - kBufBlocks * kBlockLen;  // of the block across the end
// More blocks than any 14-bit length needs: bounds the read of a frame
// whose length is no multiple of 8 and whose last block is never marked.
constexpr unsigned kMaxFrameBlocks = (kLengthMask + 1) / kBlockLen;

// Zeros for the check sequence and the pad: the most there is of them, for
// a 14-byte frame, is 64 - 14.
constexpr unsigned char kZeros[kMinLength - kLinkHeaderLen] = {};

// The 8-byte header last built by the writer or read by the reader.
unsigned char frameStatusData[8] = {};

struct FrameCounts {
    std::uint32_t rx, rxOversize, tx, txBadLen, txNotReady, txStalled;
};
FrameCounts counts = {};

// Transmit readiness wait: at most kTxReadyPolls polls, a delay after each
// one without the bit. `made` polls have been made already, without it.
bool txReadyWait(unsigned made = 0) {
    if (made != 0) timer0Delay(1);
    for (unsigned poll = made; poll < kTxReadyPolls; ++poll) {
        if ((zarlinkStatusRead() & ZL_STATUS_TX_READY) != 0) return true;
        timer0Delay(1);
    }
    return false;
}

// Receive data wait: polls without delay.
bool rxDataWait() {
    for (unsigned poll = 0; poll < ZL_FRAME_RX_POLLS; ++poll)
        if ((zarlinkStatusRead() & ZL_STATUS_RX_READY) != 0) return true;
    return false;
}

// One frame's transmit: the byte budget between readiness checks and the
// waits in its data that ended without the ready bit.
class TxFrame {
public:
    void setFifoBytes(unsigned fifoBytes) { fifoBytes_ = fifoBytes; }

    // Writes a section under the budget; false once the frame is given up.
    bool write(const unsigned char* pData, unsigned len) {
        while (len != 0) {
            if (fifoBytes_ == 0) {
                // A wait ended without the bit: no byte before another sees it.
                if (!txReadyWait()) {
                    if (++stalls_ == kTxStallWaits) return false;
                    continue;
                }
                fifoBytes_ = ZL_FRAME_TX_BURST;
            }
            const unsigned left = zarlinkFrameWriteBurst(pData, len, &fifoBytes_);
            pData += len - left;
            len = left;
            // Budget 0 now: the burst's poll found the chip not ready.
            if (fifoBytes_ == 0) {
                if (txReadyWait(1))
                    fifoBytes_ = ZL_FRAME_TX_BURST;
                else if (++stalls_ == kTxStallWaits)
                    return false;
            }
        }
        return true;
    }

private:
    unsigned fifoBytes_ = 0;
    unsigned stalls_ = 0;
};

}  // namespace

void zarlinkEthFrameWrite(void) {
    // Shorter than an Ethernet header, or longer than the buffer it
    // describes (its length would not fit the header's 14 bits either).
    const unsigned frameBytes = uip_len;
    if (frameBytes < kLinkHeaderLen || frameBytes > kBufLen) {
        ++counts.txBadLen;
        return;
    }
    const unsigned headerLen = frameBytes > kBufferedLen ? kHeaderPartMax : frameBytes - kLinkHeaderLen;
    const unsigned appLen = frameBytes > kBufferedLen ? frameBytes - kBufferedLen : 0;
    const unsigned alignAppData = appLen & 1;
    const unsigned frameLen = kLinkHeaderLen + headerLen + appLen + alignAppData;
    const unsigned t = frameLen + crcBytes;
    const unsigned padBytes = t < kMinLength ? kMinLength - t : (t % 8 != 0 ? 8 - t % 8 : 0);
    const unsigned length = (frameLen + padBytes + crcBytes) & kLengthMask;

    std::memset(frameStatusData, 0, sizeof frameStatusData);
    frameStatusData[0] = static_cast<unsigned char>(length & 0xFF);
    frameStatusData[1] = static_cast<unsigned char>((length >> 8) + 0x40);
    frameStatusData[6] = 0x00;
    frameStatusData[7] = 0x04;

    if (!txReadyWait()) {
        ++counts.txNotReady;
        return;
    }
    // The header, then the first poll of the wait before the data.
    unsigned fifoBytes = sizeof frameStatusData;
    (void)zarlinkFrameWriteBurst(frameStatusData, sizeof frameStatusData, &fifoBytes);
    if (fifoBytes == 0 && !txReadyWait(1)) {
        ++counts.txNotReady;
        zarlinkCommandWrite(kCmdTxClose);
        return;
    }

    TxFrame tx;
    tx.setFifoBytes(ZL_FRAME_TX_BURST);
    bool sent = tx.write(uip_buf, kLinkHeaderLen);
    tx.setFifoBytes(ZL_FRAME_TX_BURST);
    sent = sent && tx.write(uip_buf + kLinkHeaderLen, headerLen);
    sent = sent && tx.write(uip_appdata, appLen);
    // The last application byte of odd data never uses up the budget (the
    // budget runs out 8 + 16n bytes into it), so the alignment byte follows
    // it at once; it takes nothing from the budget.
    if (sent && alignAppData != 0) zarlinkFrameWrite8(0);
    sent = sent && tx.write(kZeros, crcBytes + padBytes);
    if (!sent) {
        ++counts.txStalled;
        zarlinkCommandWrite(kCmdTxClose);
        return;
    }
    (void)txReadyWait();
    zarlinkCommandWrite(kCmdTxClose);
    ++counts.tx;
}

unsigned short zarlinkEthFrameRead(void) {
    zarlinkFrameReadBurst(frameStatusData, sizeof frameStatusData);
    if (!rxDataWait()) return 0;
    const unsigned bytesLeft = (frameStatusData[0] | frameStatusData[1] << 8) & kLengthMask;
    bool lastOctet = (zarlinkStatusRead() & ZL_STATUS_RX_LAST) != 0;

    // A length that is a multiple of 8 ends the read when it is used up; any
    // other passes 0 unnoticed, and only a block marked last ends it.
    const unsigned limit = bytesLeft % kBlockLen == 0 ? bytesLeft / kBlockLen : kMaxFrameBlocks;
    unsigned result = zarlinkFrameReadBlocks(uip_buf, limit < kBufBlocks ? limit : kBufBlocks, &lastOctet);
    unsigned blocks = result & ~ZL_FRAME_LAST_READ;
    unsigned frameLen = blocks * kBlockLen;
    // Blocks beyond the whole ones that fit: the one across the end of
    // uip_buf keeps its part inside when the frame ends there and its length
    // can fit: up to the buffer's size, or the padded length of a frame of
    // 1497 to 1504 bytes. A 1503- or 1504-byte one then arrives cut, and
    // the stack's length checks refuse it. Anything longer is drained and
    // dropped.
    while ((result & ZL_FRAME_LAST_READ) == 0 && blocks != limit) {
        unsigned char block[kBlockLen];
        result = zarlinkFrameReadBlocks(block, 1, &lastOctet);
        frameLen = 0;
        if (++blocks == kBufBlocks + 1 && (bytesLeft <= kBufLen || bytesLeft == blocks * kBlockLen) &&
            ((result & ZL_FRAME_LAST_READ) != 0 || blocks == limit)) {
            std::memcpy(uip_buf + kBufBlocks * kBlockLen, block, kBufTail);
            frameLen = kBufLen;
        }
    }
    if (frameLen == 0 && blocks != 0) ++counts.rxOversize;
    zarlinkCommandWrite(kCmdRxEnd);
    if (frameLen != 0) ++counts.rx;
    return static_cast<unsigned short>(frameLen);
}

int framesHandler(int, char** argv, int) {
    clicharReply("%s: rx[%u] rxOversize[%u] tx[%u] txBadLen[%u] txNotReady[%u] txStalled[%u]\r\n",
                 argv[0], static_cast<unsigned>(counts.rx), static_cast<unsigned>(counts.rxOversize),
                 static_cast<unsigned>(counts.tx), static_cast<unsigned>(counts.txBadLen),
                 static_cast<unsigned>(counts.txNotReady), static_cast<unsigned>(counts.txStalled));
    return 0;
}
