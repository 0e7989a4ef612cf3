/*
 * Reads and writes an I2C EEPROM by single byte or by 64-byte page, and offers the same operations
 * as console commands. An access queues a two-byte offset through the I2C master. A write adds its
 * data, sends the queue and polls until the EEPROM acknowledges again; a read sends the offset
 * alone, then receives from there. ee24lc256Init must run first, since it sets the slave address
 * that the other accesses use. The page commands share one RAM buffer.
 */
#include "i2c/ee24lc256.h"


#include "console/clichar.h"
#include "services/cli.h"
#include "services/i2cmaster.h"
#include "services/strutil.h"

namespace {

// 512 pages of 64 bytes make 32768 bytes, offsets 0 to 0x7FFF. The mask in pageOffset is a
// separate literal, so a change of size must be made in both places.
constexpr unsigned kNumPages = 512;
constexpr unsigned kPageSize = 64;
constexpr int kInitProbes = 100;
constexpr int kAckPolls = 10000;

unsigned char slaveAddr;
// Keeps its contents between commands: "readpage" fills it from the EEPROM, "writepage" with a
// test pattern, "zeropage" with zeros.
unsigned char eePageBuffer[kPageSize];

// The EEPROM expects the high byte first: 0x1234 is queued as 0x12, then 0x34. Data bytes must be
// queued after these two.
void queueOffset(unsigned short offset) {
    i2cmasterPut(slaveAddr, static_cast<unsigned char>(offset >> 8));
    i2cmasterPut(slaveAddr, static_cast<unsigned char>(offset & 0xFF));
}

// Page numbers past the end wrap: page 3 gives 0x00C0, page 511 gives 0x7FC0, and page 512 gives
// 0x8000, which the mask turns into 0.
unsigned short pageOffset(unsigned short pageNum) {
    return static_cast<unsigned short>((pageNum * kPageSize) & 0x7FFF);
}

int cutToPage(unsigned short len) { return len > kPageSize ? kPageSize : len; }

// Page and length of "readpage"/"writepage": false for a wrong argument count.
bool pageArgs(int argc, char** argv, unsigned short* pPage, unsigned char* pLen) {
    if (argc != 2 && argc != 3) return false;
    *pLen = argc == 3 ? static_cast<unsigned char>(strutilStrtol(argv[2], nullptr, 10)) : kPageSize;
    // A length of 0 or one such as 100 becomes a full page, so the handlers never index past
    // eePageBuffer.
    if (*pLen == 0 || *pLen > kPageSize) *pLen = kPageSize;
    *pPage = static_cast<unsigned short>(strutilStrtol(argv[1], nullptr, 10));
    return true;
}

// Probes until the EEPROM acknowledges again (its write cycle is over), at
// most kAckPolls times; with `report` the count is printed.
int ackPoll(bool report) {
    int result = -1;
    int count = 0;
    for (; count < kAckPolls; ++count) {
        result = i2cmasterProbe(slaveAddr);
        if (result == 0) break;
    }
    // The count is of failed probes: 0 when the first one was acknowledged, 10000 when none was.
    if (report) clicharReply("AckPoll cnt %d\r\n", count);
    return result;
}

// Sends the queued write and waits for its write cycle: until it ends the
// EEPROM refuses everything, the next write too. An EEPROM that never
// answers again has not shown the write done.
int writeQueued(bool report) {
    const int result = i2cmasterSend(slaveAddr, 1);
    // Polls even after a failed send; the send's error then takes precedence over the poll's
    // result.
    const int pollResult = ackPoll(report);
    return result != 0 ? result : pollResult;
}

// "eeprobe" must stay first: without an EEPROM, ee24lc256Init registers just the first entry.
constexpr cliCommand_t commands[] = {
    {"eeprobe", eeprobeHandler, "eeprobe - look for eeprom"},
    {"eeread", eereadHandler, "eeread [offset] - read a single byte"},
    {"eewrite", eewriteHandler, "eewrite [offset] [value] - write a single byte"},
    {"readpage", readpageHandler, "readpage [page] [length] - read a ee page"},
    {"writepage", writepageHandler, "writepage [page] [length] - write a ee page"},
    {"zeropage", zeropageHandler, "zeropage - clears the ee page buffer"},
};
constexpr int kCommandCount = sizeof commands / sizeof commands[0];

}  // namespace

int ee24lc256Init(unsigned char eeAddr) {
    // Only the low four bits of eeAddr count: both 0x02 and 0x52 give 0xA2.
    slaveAddr = static_cast<unsigned char>(0xA0 | (eeAddr & 0x0F));
    int result = -1;
    for (int i = 0; i < kInitProbes && result != 0; ++i) result = i2cmasterProbe(slaveAddr);
    // "eeprobe" always; the rest only for an EEPROM that answered.
    const int count = result == 0 ? kCommandCount : 1;
    for (int i = 0; i < count; ++i)
        cliRegisterCommand(commands[i].name, commands[i].handler, commands[i].helpText);
    return result;
}

int ee24lc256WriteByte(unsigned short writeOffset, unsigned char writeData) {
    queueOffset(writeOffset);
    i2cmasterPut(slaveAddr, writeData);
    return writeQueued(false);
}

int ee24lc256ReadByte(unsigned short readOffset, unsigned char* pReadData) {
    if (pReadData == nullptr) return -1;
    unsigned char fromAddr = 0;
    queueOffset(readOffset);
    // Sending the offset without data sets the EEPROM's internal address; the receive that follows
    // reads from that position.
    i2cmasterSend(slaveAddr, 0);
    i2cmasterReceive(slaveAddr, 1, 1);
    return i2cmasterGet(&fromAddr, pReadData);
}

int ee24lc256ReadPage(unsigned short pageNum, unsigned short readLen, unsigned char* pReadData) {
    const unsigned short offset = pageOffset(pageNum);
    // Checked before anything is queued, so a rejected call leaves no stray offset bytes for the
    // next transfer.
    if (pReadData == nullptr || readLen == 0) return -1;
    const int len = cutToPage(readLen);
    queueOffset(offset);
    i2cmasterSend(slaveAddr, 0);
    // A failed receive delivers nothing: say so rather than pass the
    // buffer's old contents off as the page.
    if (i2cmasterReceive(slaveAddr, len, 1) != 0) return -1;
    for (int i = 0; i < len; ++i) i2cmasterGetData(&pReadData[i]);
    return 0;
}

int ee24lc256WritePage(unsigned short pageNum, unsigned short writeLen, unsigned char* pWriteData) {
    const unsigned short offset = pageOffset(pageNum);
    if (pWriteData == nullptr || writeLen == 0) return -1;
    // Starting on a page boundary and stopping at 64 bytes keeps the write inside one page; the
    // EEPROM would wrap a longer one onto the page's own start.
    const int len = cutToPage(writeLen);
    queueOffset(offset);
    for (int i = 0; i < len; ++i) i2cmasterPut(slaveAddr, pWriteData[i]);
    return writeQueued(true);
}

int ee24lc256AckPoll(void) { return ackPoll(true); }

int ee24lc256GetDeviceInfo(unsigned int* pNumPages, unsigned int* pPageSize) {
    if (pNumPages == nullptr || pPageSize == nullptr) return -1;
    *pNumPages = kNumPages;
    *pPageSize = kPageSize;
    return 0;
}

int eeprobeHandler(int argc, char** argv, int flags) {
    (void)argc;
    (void)flags;
    const bool found = i2cmasterProbe(slaveAddr) == 0;
    // A missing EEPROM is reported in the text only; the command still returns 0.
    clicharReply("%s: eeprom %s at [%02x]\n", argv[0], found ? "found" : "not found", slaveAddr);
    return 0;
}

int eereadHandler(int argc, char** argv, int flags) {
    (void)flags;
    if (argc != 2) return -1;
    // Offset and value are hexadecimal here and in "eewrite", so "10" means byte 16, whereas the
    // page commands take decimal numbers.
    const auto offset = static_cast<unsigned short>(strutilStrtol(argv[1], nullptr, 16));
    unsigned char data = 0;
    const int result = ee24lc256ReadByte(offset, &data);
    if (result == 0)
        clicharReply("%s: read [%02x] from offset[%04x]\n", argv[0], data, offset);
    else
        clicharReply("%s: read ERROR from offset[%04x]\n", argv[0], offset);
    return result;
}

int eewriteHandler(int argc, char** argv, int flags) {
    (void)flags;
    if (argc != 3) return -1;
    const auto offset = static_cast<unsigned short>(strutilStrtol(argv[1], nullptr, 16));
    const auto value = static_cast<unsigned char>(strutilStrtol(argv[2], nullptr, 16));
    clicharReply("%s: writing [%02x] to offset[%04x]\n", argv[0], value, offset);
    const int result = ee24lc256WriteByte(offset, value);
    if (result != 0) clicharReply("%s: write ERROR to offset[%04x]\n", argv[0], offset);
    return result;
}

int readpageHandler(int argc, char** argv, int flags) {
    (void)flags;
    unsigned short page = 0;
    unsigned char len = 0;
    if (!pageArgs(argc, argv, &page, &len)) return -1;
    const int result = ee24lc256ReadPage(page, len, eePageBuffer);
    if (result != 0)
        clicharReply("%s: error reading [%02x] bytes from page[%04x]\n", argv[0], len, page);
    else
        strutilHexdump(eePageBuffer, kPageSize);  // the whole buffer, whatever was read
    return result;
}

int writepageHandler(int argc, char** argv, int flags) {
    (void)flags;
    unsigned short page = 0;
    unsigned char len = 0;
    if (!pageArgs(argc, argv, &page, &len)) return -1;
    // The pattern counts up from 1, so a full page holds 0x01 to 0x40 and a later "readpage" shows
    // a misplaced byte at once.
    for (unsigned i = 0; i < len; ++i) eePageBuffer[i] = static_cast<unsigned char>(i + 1);
    const int result = ee24lc256WritePage(page, len, eePageBuffer);
    if (result != 0)
        clicharReply("%s: ERROR writing [%u] bytes to page[%u]\n", argv[0], unsigned{len}, unsigned{page});
    else
        clicharReply("%s: [%u] bytes written to page[%u]\n", argv[0], unsigned{len}, unsigned{page});
    return result;
}

int zeropageHandler(int argc, char** argv, int flags) {
    (void)argc;
    (void)argv;
    (void)flags;
    // Clears the RAM buffer only, not the EEPROM. After it, a short "readpage" shows zeros beyond
    // the bytes it read.
    for (unsigned char& b : eePageBuffer) b = 0;
    return 0;
}
