/*
 * Apart from init, which reports success, each call fails with -1 before using its arguments, so
 * even null pointers are never dereferenced.
 */
#include "i2c/i2cpacket.h"

int i2cpacketInit(void) { return 0; }

int i2cpacketGet(pi2cPacket_t* ppPacket, int maxBytes) {
    (void)ppPacket;
    (void)maxBytes;
    return -1;
}

int i2cpacketPut(i2cPacket_t* pPacket) {
    (void)pPacket;
    return -1;
}

int i2cpacketSend(i2cPacket_t* pPacket) {
    (void)pPacket;
    return -1;
}

int i2cpacketReceive(pi2cPacket_t* ppPacket, unsigned char receiveAddr) {
    (void)ppPacket;
    (void)receiveAddr;
    return -1;
}
