// Timer 0: a free-running microsecond counter and the delay service on it.
#pragma once

int timer0Init(void);
// Blocks for `units` units of VELMOR_TIMER0_UNIT_US microseconds each.
void timer0Delay(unsigned int units);
