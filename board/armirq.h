// Processor interrupt masking: the I (IRQ) and F (FIQ) bits of the CPSR.
//
// Every operation returns the whole CPSR as it was before the call; hand
// the result of a disable to the matching restore to end the stretch.
#pragma once

unsigned int disableIRQ(void);
unsigned int enableIRQ(void);
// Copies only bit 7 (I) from oldCPSR.
unsigned int restoreIRQ(unsigned int oldCPSR);
unsigned int disableFIQ(void);
unsigned int enableFIQ(void);
// Copies only bit 6 (F) from oldCPSR.
unsigned int restoreFIQ(unsigned int oldCPSR);
