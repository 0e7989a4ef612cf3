#include "services/portmgr.h"

#include "console/clichar.h"
#include "services/cli.h"
#include "switch/zl_trunk.h"

namespace {

constexpr int kPorts = 10;  // switch ports 0 to 9

enum class Heartbeat : unsigned char { Unknown, Alive, Lost };

struct PortState {
    unsigned detects;
    unsigned timeouts;
    unsigned run;  // timeouts in a row since the last detect
    Heartbeat heartbeat;
};

PortState ports[kPorts];

// Failover and failback concern only active trunks whose ACTIVE port had
// the news; the standby port's heartbeat is counted but moves nothing.
void driveTrunks(int port, int code, unsigned run) {
    for (int id = 0; id < kTrunkCount; ++id) {
        trunkInfo_t t;
        if (zarlinkTrunkGetInfo(id, &t) != 0 || t.entry.failoverStatus != kTrunkActive ||
            t.entry.activeChannel != port)
            continue;
        if (code == PORTMGR_LHB_TIMEOUT && !t.onStandby &&
            run >= static_cast<unsigned>(t.threshold)) {
            zarlinkTrunkStandbySet(id);
            clicharReply("portmgr: trunk[%d] failed over to standby port[%d]\r\n", id,
                         t.entry.standbyChannel);
        } else if (code == PORTMGR_LHB_DETECT && t.onStandby) {
            zarlinkTrunkActiveSet(id);
            clicharReply("portmgr: trunk[%d] failed back to active port[%d]\r\n", id, port);
        }
    }
}

const char* heartbeatText(Heartbeat h) {
    switch (h) {
    case Heartbeat::Alive:
        return "alive";
    case Heartbeat::Lost:
        return "lost";
    default:
        return "-";
    }
}

// "portmgr": the heartbeat state of every port, then every trunk in use.
int portmgrHandler(int argc, char** argv, int flags) {
    (void)flags;
    if (argc != 1) return -1;
    for (int p = 0; p < kPorts; ++p) {
        const PortState& s = ports[p];
        clicharReply("%s: port[%d] heartbeat %s detect %u timeout %u in a row %u\r\n", argv[0], p,
                     heartbeatText(s.heartbeat), s.detects, s.timeouts, s.run);
    }
    for (int id = 0; id < kTrunkCount; ++id) zarlinkTrunkShow(argv[0], id);
    return 0;
}

}  // namespace

int portmgrInit(void) {
    cliRegisterCommand("portmgr", portmgrHandler,
                       "portmgr - show port heartbeat state and trunk failover");
    return 0;
}

// Ports outside 0 to 9 (an interrupt frame's port byte can hold any value)
// and unknown codes are ignored with -1.
int portmgrPortEventNotify(int port, int code) {
    if (port < 0 || port >= kPorts) return -1;
    PortState& s = ports[port];
    if (code == PORTMGR_LHB_DETECT) {
        ++s.detects;
        s.run = 0;
        s.heartbeat = Heartbeat::Alive;
    } else if (code == PORTMGR_LHB_TIMEOUT) {
        ++s.timeouts;
        if (s.run < 0xFFFFFFFFu) ++s.run;
        s.heartbeat = Heartbeat::Lost;
    } else {
        return -1;
    }
    driveTrunks(port, code, s.run);
    return 0;
}
