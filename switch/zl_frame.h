// CPU port frame transfer: one Ethernet frame at a time between the
// switch's CPU port and the TCP/IP stack's buffers (uip_buf, uip_len,
// uip_appdata), byte by byte with no copy in between. Main loop only.
//
// On the frame data port a frame is an 8-byte header (bytes 0-1: the
// length of what follows, 14 bits, little-endian) and then its bytes. A
// transmitted frame is the stack's frame, a zero after odd application data,
// four zeros where the check sequence goes and zeros up to a length that is
// at least 64 and a multiple of 8; the chip accepts 16 bytes per readiness
// check. A received frame comes in blocks of 8.
//
// What goes wrong is counted, for the "frames" command:
// - a transmit with uip_len below 14 (no Ethernet header) or beyond the
//   size of uip_buf is refused;
// - a chip not ready before the header, or after it, drops the frame;
// - a chip that stays not ready in the middle of the data gets the frame
//   given up at the kTxStallWaits-th readiness wait there that ends without
//   the ready bit (each lasts up to 1000 polls with a timer0Delay(1) after
//   every one: about 10 ms at the 10 us unit). A frame is closed with
//   command 0x10 as soon as its header is on the port, given up or not: the
//   chip then takes the next frame's header as a header, not as data of
//   this one, and a truncated frame fails its receiver's length checks;
// - a received frame whose bytes do not fit in uip_buf is read to its end,
//   ended with command 0x08 and dropped (result 0). The reader stores whole
//   blocks and of the block across the end of uip_buf the part inside it,
//   so frames of up to sizeof uip_buf bytes come through.
#pragma once

// Sends the frame that uip_len, uip_buf and uip_appdata describe (all left
// unchanged). Reports nothing.
void zarlinkEthFrameWrite(void);

// Reads one frame into uip_buf from index 0; returns the number of bytes
// stored (a multiple of 8, or sizeof uip_buf for a frame that ends in the
// block across the buffer's end), or 0 when the chip signalled no data or
// the frame did not fit. The caller stores the result in uip_len.
unsigned short zarlinkEthFrameRead(void);

// The "frames" command: frames moved and dropped on the CPU port.
int framesHandler(int argc, char** argv, int flags);
