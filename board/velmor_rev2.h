// Board revision 2: pin set-up of both GPIO ports, the green and orange
// LEDs, and the four SFP cages (power switch and insertion input each).
#pragma once

#include "services/defs.h"

// Pin functions, directions and starting levels, the real-time clock, and
// the LED events. Runs before the switch bus is used. Returns 0.
int velmorInit(void);

void velmorSetGreenLed(boolean onOff);
void velmorToggleGreenLed(void);
void velmorSetOrangeLed(boolean onOff);
void velmorToggleOrangeLed(void);

// true when the cage's insertion input P1.(16 + channel) is high.
boolean velmorSfpInsertStateGet(int channel);
// powerState 1 powers the cage, anything else cuts its power. Channel 0 is
// P0.22, channels 1 to 3 are P1.21 to P1.23; callers keep to 0 to 3.
void velmorSfpPowerStateSet(int channel, boolean powerState);
