// The board's 24LC256 serial EEPROM (32768 bytes, 512 pages of 64) on the
// I2C bus, and its console commands.
//
// Offsets go on the bus as two bytes, high first. Everything runs in the
// main loop; one transfer's queue-send-receive-get is never interleaved
// with another user of the I2C master.
#pragma once

// Sets the bus address 0xA0 | (eeAddr & 0x0F), probes up to 100 times and
// registers "eeprobe", plus the other five commands when the EEPROM
// answered. Returns 0 when it answered, else the last probe's result.
int ee24lc256Init(unsigned char eeAddr);

// Writes one byte, then polls (silently) for the end of the write cycle,
// as the page write does. The send's result when it failed, else the
// polling's (non-zero when the EEPROM never acknowledged again), or 0.
int ee24lc256WriteByte(unsigned short writeOffset, unsigned char writeData);
// Random read of one byte. 0 when a byte was delivered into *pReadData.
int ee24lc256ReadByte(unsigned short readOffset, unsigned char* pReadData);
// Reads readLen bytes (cut to 64) from the start of page pageNum (offset
// pageNum x 64, wrapping at 0x8000). -1 for a null buffer, a zero length
// or a failed transfer (the buffer is then left as it was), else 0.
int ee24lc256ReadPage(unsigned short pageNum, unsigned short readLen, unsigned char* pReadData);
// Writes writeLen bytes (cut to 64) to the start of page pageNum, then
// polls for the end of the write cycle. -1 for a null buffer or a zero
// length (nothing sent); else the send's result when it failed, or the
// polling's when the EEPROM never acknowledged again, or 0.
int ee24lc256WritePage(unsigned short pageNum, unsigned short writeLen, unsigned char* pWriteData);
// Probes up to 10000 times until the EEPROM acknowledges, prints
// "AckPoll cnt N" with the probes that went unanswered; the last probe's result.
int ee24lc256AckPoll(void);
// 512 pages of 64 bytes; -1 (nothing stored) when either pointer is null.
int ee24lc256GetDeviceInfo(unsigned int* pNumPages, unsigned int* pPageSize);

// Console commands.
int eeprobeHandler(int argc, char** argv, int flags);
int eereadHandler(int argc, char** argv, int flags);
int eewriteHandler(int argc, char** argv, int flags);
int readpageHandler(int argc, char** argv, int flags);
int writepageHandler(int argc, char** argv, int flags);
int zeropageHandler(int argc, char** argv, int flags);
