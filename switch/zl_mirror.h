// Port mirroring: the ZL50409 copies the ingress or egress traffic of one
// port to a reflection port. Two mirrors, one control register each
// (0x710, 0x711), and the console command "mirror" to list, add and
// remove them.
#pragma once

// Turns both mirrors off and registers "mirror". Returns 0.
int zarlinkMirrorInit(void);
// Writes both control registers again as the mirrors stand, for a chip
// brought up again after a reset. Returns the number of mirrors in use.
int zarlinkMirrorRestore(void);
