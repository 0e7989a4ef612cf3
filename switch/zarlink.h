// Switch bring-up: finds the ZL50409 on the switch bus and writes its
// working configuration.
#pragma once

// Probes for the chip and configures it, leaving its four interrupt sources
// (frames, control buffers 1 and 2, chip reset) masked. Returns 0, or -1
// (with a console message) when the chip does not answer; nothing is then
// written to it. Runs at start-up and again after "zlreset".
int zarlinkInit(void);

// Tells the chip that initialisation is complete; the start-up sequence
// calls it last.
void zarlinkInitDone(void);
