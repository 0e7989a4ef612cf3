// A packet record for I2C transfers and the interface around it. Present
// for callers to come: it moves nothing yet, and says so (-1) wherever a
// caller could take silence for work done.
#pragma once

enum i2cPacketStatus {
    notSent = 0,
    receiverNak = 1,
    sentOK = 2,
    receivedOK = 3,
};

typedef struct {
    i2cPacketStatus status;
    char receiveAddr;  // bus address the packet came from
    int packetLen;     // payload bytes in use
    int maxPacketLen;  // payload capacity
    char* payload;
} i2cPacket_t;

typedef i2cPacket_t* pi2cPacket_t;

// Returns 0.
int i2cpacketInit(void);
// Each of these leaves the packet and the caller's pointer as they were and
// returns -1: there is no pool and nothing goes on the bus.
int i2cpacketGet(pi2cPacket_t* ppPacket, int maxBytes);
int i2cpacketPut(i2cPacket_t* pPacket);
int i2cpacketSend(i2cPacket_t* pPacket);
int i2cpacketReceive(pi2cPacket_t* ppPacket, unsigned char receiveAddr);
