#include "switch/zl_trunk.h"

#include <cstdio>

#include "console/clichar.h"
#include "services/cli.h"
#include "services/nvstore.h"
#include "services/strutil.h"
#include "switch/zl_bus.h"
#include "switch/zl_lhb.h"

namespace {

constexpr unsigned short kRegMember = 0x200;  // + t
constexpr unsigned short kRegHash = 0x208;    // + 4t, four registers
constexpr unsigned short kRegPort = 0x228;    // + 2t
constexpr int kHashRegs = 4;

constexpr unsigned char kNoChannel = 0xFF;

// Ports with a bit in the member and port registers.
constexpr long kLastTrunkPort = 7;
constexpr long kMaxThreshold = 255;

// The stored record: byte 0 active port, byte 1 standby port, bytes 2 and
// 3 zero, bytes 4 to 7 the status, little-endian. Built byte by byte, so
// the struct's padding never reaches the flash.
constexpr unsigned char kRecordLen = 8;
// Threshold of trunk t in its own item (the record's layout is fixed),
// one byte; a second byte, 1, while the traffic runs over the standby
// port. Names are a prefix and the trunk's digit, at most 7 characters.
constexpr const char* kRecordName = "trunk";
constexpr const char* kThresholdName = "trkthr";

trunk_t trunks[kTrunkCount];
int thresholds[kTrunkCount];
boolean onStandby[kTrunkCount];

bool idValid(int trunkId) { return trunkId >= 0 && trunkId < kTrunkCount; }

unsigned char portBit(unsigned char port) {
    return port < 8 ? static_cast<unsigned char>(1u << port) : 0;
}

unsigned char hashValue(unsigned char port) {
    return static_cast<unsigned char>(((port & 0x0F) << 4) | (port & 0x0F));
}

void switchTo(int trunkId, unsigned char port) {
    const unsigned char h = hashValue(port);
    for (int i = 0; i < kHashRegs; ++i)
        zarlinkIndexedWrite(static_cast<unsigned short>(kRegHash + 4 * trunkId + i), h);
    zarlinkIndexedWrite(static_cast<unsigned short>(kRegPort + 2 * trunkId), portBit(port));
}

void writeMembers(int trunkId) {
    const trunk_t& t = trunks[trunkId];
    zarlinkIndexedWrite(static_cast<unsigned short>(kRegMember + trunkId),
                        portBit(t.activeChannel) | portBit(t.standbyChannel));
}

// trunkId is 0 or 1 here; the modulo lets the compiler see one digit.
void itemName(char* pName, std::size_t size, const char* pPrefix, int trunkId) {
    std::snprintf(pName, size, "%s%u", pPrefix, static_cast<unsigned>(trunkId) % kTrunkCount);
}

// 0 when stored; an empty value stands for no item.
int storeItem(const char* pPrefix, int trunkId, const void* pData, unsigned char length) {
    char nvItemName[8];
    itemName(nvItemName, sizeof nvItemName, pPrefix, trunkId);
    return nvstoreWrite(nvItemName, pData, length) == 0 ? 0 : -1;
}

// 0 when both the record and the threshold were stored. The threshold
// goes first: the record is what start-up looks for.
int trunkSave(int trunkId) {
    const trunk_t& t = trunks[trunkId];
    const auto status = static_cast<unsigned>(t.failoverStatus);
    const unsigned char record[kRecordLen] = {t.activeChannel,
                                              t.standbyChannel,
                                              0,
                                              0,
                                              static_cast<unsigned char>(status),
                                              static_cast<unsigned char>(status >> 8),
                                              static_cast<unsigned char>(status >> 16),
                                              static_cast<unsigned char>(status >> 24)};
    const unsigned char extra[2] = {static_cast<unsigned char>(thresholds[trunkId]), 1};
    if (storeItem(kThresholdName, trunkId, extra, onStandby[trunkId] ? 2 : 1) != 0) return -1;
    return storeItem(kRecordName, trunkId, record, kRecordLen);
}

// Reads the record back into the entry; writes no register. Fails, leaving
// the entry as it was, when the item is missing, not 8 bytes long, or no
// trunk (nonzero bytes 2-3, a free or unknown status).
int trunkLoad(int trunkId) {
    char nvItemName[8];
    itemName(nvItemName, sizeof nvItemName, kRecordName, trunkId);
    unsigned char record[kRecordLen] = {};
    unsigned char length = kRecordLen;
    if (nvstoreRead(nvItemName, record, &length) != 0 || length != kRecordLen) return -1;
    const unsigned status =
        record[4] | record[5] << 8 | record[6] << 16 | static_cast<unsigned>(record[7]) << 24;
    if (record[2] != 0 || record[3] != 0 || status == kTrunkFree || status > kTrunkActive)
        return -1;
    trunks[trunkId] = {record[0], record[1], static_cast<int>(status)};

    itemName(nvItemName, sizeof nvItemName, kThresholdName, trunkId);
    unsigned char extra[2] = {};
    length = 2;
    const bool haveExtra = nvstoreRead(nvItemName, extra, &length) == 0 && length != 0;
    thresholds[trunkId] = haveExtra && extra[0] != 0 ? extra[0] : kTrunkDefaultThreshold;
    onStandby[trunkId] = haveExtra && length == 2 && extra[1] != 0;
    return 0;
}

void superviseBoth(int trunkId, boolean on) {
    zarlinkLhbSetup(trunks[trunkId].activeChannel, on);
    zarlinkLhbSetup(trunks[trunkId].standbyChannel, on);
}

// Activates a trunk set up from the console or the store, with the chip
// supervising the heartbeat of both ports: that supervision is what brings
// the port manager the timeouts and detections that drive failover.
void startTrunk(int trunkId) {
    if (trunks[trunkId].failoverStatus != kTrunkActive) zarlinkTrunkActivate(trunkId);
    superviseBoth(trunkId, true);
}

// Sends the trunk's traffic over its standby port, or its active one.
void carry(int trunkId, bool standby) {
    const trunk_t& t = trunks[trunkId];
    switchTo(trunkId, standby ? t.standbyChannel : t.activeChannel);
    onStandby[trunkId] = standby;
}

int setCarrier(int trunkId, bool standby) {
    if (!idValid(trunkId)) return -1;
    const bool changed = onStandby[trunkId] != standby;
    carry(trunkId, standby);
    // An active trunk keeps the port that carries its traffic across a restart.
    if (changed && trunks[trunkId].failoverStatus == kTrunkActive) (void)trunkSave(trunkId);
    return 0;
}

// Nothing of the trunk is left in the chip (its port register and the
// supervision of its ports too), the entry is free at once, and its
// records are emptied, which start-up takes for none. 0 when stored.
int trunkDelete(int trunkId) {
    zarlinkTrunkTeardown(trunkId);
    zarlinkIndexedWrite(static_cast<unsigned short>(kRegPort + 2 * trunkId), 0);
    superviseBoth(trunkId, false);
    trunks[trunkId] = {kNoChannel, kNoChannel, kTrunkFree};
    onStandby[trunkId] = false;
    return storeItem(kRecordName, trunkId, nullptr, 0) | storeItem(kThresholdName, trunkId, nullptr, 0);
}

// One line on a trunk, as "portmgr" shows it: its ports, its threshold,
// and where its traffic runs (or pState instead, when given).
void sayTrunk(const char* pName, int trunkId, const char* pState) {
    const trunk_t& t = trunks[trunkId];
    if (pState == nullptr)
        pState = t.failoverStatus != kTrunkActive ? "not active"
                 : onStandby[trunkId]            ? "traffic on standby"
                                                 : "traffic on active";
    clicharReply("%s: trunk[%d] active port[%d] standby port[%d] threshold %d %s\r\n", pName, trunkId,
                 t.activeChannel, t.standbyChannel, thresholds[trunkId], pState);
}

int trunkHandler(int argc, char** argv, int flags);

}  // namespace

int zarlinkTrunkGetId(unsigned char channel) {
    for (int id = 0; id < kTrunkCount; ++id)
        if (trunks[id].activeChannel == channel || trunks[id].standbyChannel == channel) return id;
    return -1;
}

int zarlinkTrunkBuild(unsigned char active, unsigned char standby) {
    for (int id = 0; id < kTrunkCount; ++id) {
        if (trunks[id].failoverStatus != kTrunkFree) continue;
        trunks[id] = {active, standby, kTrunkBuilt};
        thresholds[id] = kTrunkDefaultThreshold;
        return id;
    }
    return -1;
}

int zarlinkTrunkActivate(int trunkId) {
    if (!idValid(trunkId) || trunks[trunkId].failoverStatus != kTrunkBuilt) return -1;
    writeMembers(trunkId);
    const int result = zarlinkTrunkActiveSet(trunkId);
    trunks[trunkId].failoverStatus = kTrunkActive;
    return result;
}

int zarlinkTrunkTeardown(int trunkId) {
    if (!idValid(trunkId)) return -1;
    zarlinkIndexedWrite(static_cast<unsigned short>(kRegMember + trunkId), 0);
    for (int i = 0; i < kHashRegs; ++i)
        zarlinkIndexedWrite(static_cast<unsigned short>(kRegHash + 4 * trunkId + i), 0);
    trunks[trunkId].failoverStatus = kTrunkBuilt;
    return 0;
}

int zarlinkTrunkGetStatus(int trunkId) {
    if (!idValid(trunkId)) return -1;
    return trunks[trunkId].failoverStatus;
}

int zarlinkTrunkActiveSet(int trunkId) { return setCarrier(trunkId, false); }

int zarlinkTrunkStandbySet(int trunkId) { return setCarrier(trunkId, true); }

int zarlinkTrunkRestore(void) {
    int restored = 0;
    for (int id = 0; id < kTrunkCount; ++id) {
        if (trunks[id].failoverStatus != kTrunkActive) continue;
        writeMembers(id);
        carry(id, onStandby[id]);
        superviseBoth(id, true);
        ++restored;
    }
    return restored;
}

int zarlinkTrunkGetInfo(int trunkId, trunkInfo_t* pInfo) {
    if (!idValid(trunkId) || pInfo == nullptr) return -1;
    *pInfo = {trunks[trunkId], thresholds[trunkId], onStandby[trunkId]};
    return 0;
}

void zarlinkTrunkShow(const char* pName, int trunkId) {
    if (idValid(trunkId) && trunks[trunkId].failoverStatus != kTrunkFree) sayTrunk(pName, trunkId, nullptr);
}

int zarlinkTrunkInit(void) {
    for (int id = 0; id < kTrunkCount; ++id) {
        trunks[id] = {kNoChannel, kNoChannel, kTrunkFree};
        thresholds[id] = kTrunkDefaultThreshold;
        onStandby[id] = false;
    }
    cliRegisterCommand("trunk", trunkHandler, "trunk [active] [standby] [thres] - sets up trunk");

    for (int id = 0; id < kTrunkCount; ++id) {
        if (trunkLoad(id) != 0) continue;
        // A stored active trunk is activated again from the built state,
        // its traffic where it was.
        const bool wasActive = trunks[id].failoverStatus == kTrunkActive;
        const bool standby = onStandby[id];
        trunks[id].failoverStatus = kTrunkBuilt;
        if (wasActive) {
            startTrunk(id);
            if (standby) carry(id, true);
        }
        sayTrunk("trunk", id, nullptr);
    }
    return 0;
}

namespace {

// trunk <active> <standby> <threshold>, all decimal: builds the trunk (or
// takes the entry that already holds both ports), activates it with the
// heartbeat of both ports supervised, keeps the threshold and stores
// both. Ports 0 to 7, the two different and in no other trunk; threshold
// 1 to 255. The ports of a trunk the other way round make its standby
// port the active one, which takes the traffic; in the same order only
// the threshold changes.
// trunk <port> <port> d(elete): deletes the trunk of the two ports.
int trunkHandler(int argc, char** argv, int flags) {
    (void)flags;
    if (argc < 4) return -1;
    const long active = strutilStrtol(argv[1], nullptr, 10);
    const long standby = strutilStrtol(argv[2], nullptr, 10);
    const bool remove = (argv[3][0] | 0x20) == 'd';
    const long threshold = remove ? 1 : strutilStrtol(argv[3], nullptr, 10);
    const auto a = static_cast<unsigned char>(active);
    const auto s = static_cast<unsigned char>(standby);
    const char* pProblem = nullptr;
    int trunkId = -1;
    if (active < 0 || active > kLastTrunkPort || standby < 0 || standby > kLastTrunkPort ||
        active == standby || threshold < 1 || threshold > kMaxThreshold)
        pProblem = "ports must be 0 to 7 and differ, threshold 1 to 255";
    else if ((trunkId = zarlinkTrunkGetId(a)) != zarlinkTrunkGetId(s))
        pProblem = "a port is in the other trunk";
    else if (trunkId < 0 && remove)
        pProblem = "no such trunk";
    else if (trunkId < 0 && (trunkId = zarlinkTrunkBuild(a, s)) < 0)
        pProblem = "no free trunk";

    int result = -1;
    if (pProblem == nullptr && remove) {
        sayTrunk(argv[0], trunkId, "deleted");
        result = trunkDelete(trunkId);
    } else if (pProblem == nullptr) {
        if (trunks[trunkId].activeChannel != a) trunks[trunkId] = {a, s, kTrunkBuilt};
        thresholds[trunkId] = static_cast<int>(threshold);
        startTrunk(trunkId);
        result = trunkSave(trunkId);
        sayTrunk(argv[0], trunkId, nullptr);
    }
    if (pProblem == nullptr && result != 0) pProblem = "not stored -- lost at the next start-up";
    if (pProblem != nullptr) clicharReply("%s: %s\r\n", argv[0], pProblem);
    return result;
}

}  // namespace
