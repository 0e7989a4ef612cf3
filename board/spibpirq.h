// Backplane SPI interrupt line on P0.8 (low = asserted): the "bpirq"
// command sends one pulse on it.
#pragma once

// Registers "bpirq"; does not touch the pin. Returns 0.
int spibpirqInit(void);
