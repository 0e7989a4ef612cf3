// Port manager: keeps per-port heartbeat state and drives trunk failover.
#pragma once

// Codes of portmgrPortEventNotify.
constexpr int PORTMGR_LHB_DETECT = 1;   // a heartbeat was detected on the port
constexpr int PORTMGR_LHB_TIMEOUT = 2;  // the heartbeat timed out on the port

int portmgrInit(void);
// Called in the main loop with a switch port number and one of the codes.
int portmgrPortEventNotify(int port, int code);
