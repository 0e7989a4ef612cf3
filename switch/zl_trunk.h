// Trunk failover: two trunks, each an active and a standby switch port of
// which the chip sends the trunk's traffic over one at a time. Builds,
// activates and tears down trunks in the chip's trunk registers
// (0x200-0x22B), switches traffic between the two ports, keeps each trunk
// in the non-volatile store, and offers the console command "trunk".
#pragma once

#include "services/defs.h"

typedef struct {
    unsigned char activeChannel;   // 0xFF when none
    unsigned char standbyChannel;  // 0xFF when none
    int failoverStatus;            // 0 free, 1 built, 2 active
} trunk_t;
typedef trunk_t* pTrunk_t;

// failoverStatus values.
constexpr int kTrunkFree = 0;
constexpr int kTrunkBuilt = 1;  // also after a teardown
constexpr int kTrunkActive = 2;

constexpr int kTrunkCount = 2;
// Consecutive heartbeat timeouts of the active port before a failover,
// for a trunk whose threshold was never given.
constexpr int kTrunkDefaultThreshold = 1;

// Every operation taking a trunk id returns -1 for an id other than 0 or 1.
int zarlinkTrunkGetId(unsigned char channel);
int zarlinkTrunkBuild(unsigned char active, unsigned char standby);
int zarlinkTrunkActivate(int trunkId);
int zarlinkTrunkTeardown(int trunkId);
int zarlinkTrunkGetStatus(int trunkId);
// Traffic over the active / the standby port; an active trunk's store
// keeps which one carries it.
int zarlinkTrunkActiveSet(int trunkId);
int zarlinkTrunkStandbySet(int trunkId);
// Sets both entries free, registers "trunk", then brings back the trunks
// kept in the store: each is built again, and activated (heartbeat
// supervision of its ports on, traffic on the port that carried it) when
// it was active. Returns 0.
int zarlinkTrunkInit(void);
// Writes the registers of every active trunk again, traffic on the port
// that carries it now, and the heartbeat supervision of its ports, for a
// chip brought up again after a reset. Returns the number of active trunks.
int zarlinkTrunkRestore(void);

// What the port manager needs to drive failover.
typedef struct {
    trunk_t entry;
    int threshold;      // consecutive active-port timeouts before failover
    boolean onStandby;  // true while the traffic runs over the standby port
} trunkInfo_t;
int zarlinkTrunkGetInfo(int trunkId, trunkInfo_t* pInfo);
// One console line on a trunk in use, after pName and a colon: its ports,
// its threshold and where its traffic runs. Nothing for a free entry or an
// id other than 0 or 1.
void zarlinkTrunkShow(const char* pName, int trunkId);
