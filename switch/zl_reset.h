// The chip's reset: reported by the chip itself (interrupt bit 7) or made
// by "zlreset". Either leaves the chip at its power-on values; the firmware
// warns and brings it up again with everything it had set on it.
#pragma once

// Binds the handler of EVT_SWITCH_RESET. Returns 0.
int zarlinkResetInit(void);

// After a reset of the chip: the warning, the bring-up (zarlinkInit, which
// reports a chip that does not answer), then what the firmware had set:
// CPU MAC address, the heartbeat registers, trunks (with the heartbeat
// supervision of their ports, the only one the firmware switches on) on
// the port that carries their traffic now, mirrors, the end of
// initialisation, the interrupt masks; one line says so. The chip's reset
// reports counted when it begins count as answered: the report of
// "zlreset"'s own reset, served behind it, restarts nothing. Returns
// zarlinkInit's result.
int zarlinkRestart(void);
