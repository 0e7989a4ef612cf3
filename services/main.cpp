// The firmware's start-up sequence. Order matters: pins and the RTC first
// (the switch bus and its delay unit need them), the VIC before any source
// is enabled, the console's UART before the first prompt; interrupts are
// let in only once every routine and handler is bound.
#include "board/armirq.h"
#include "board/armvic.h"
#include "board/spibpirq.h"
#include "board/velmor_rev2.h"
#include "console/clichar.h"
#include "console/clivar.h"
#include "services/eventq.h"
#include "services/timer0.h"
#include "services/uart0.h"

int main(void) {
    velmorInit();
    armvicInit();
    eventqInit();
    timer0Init();
    uart0Init();
    clicharInit();

    // [switch: bring-up, events and handlers; unmask once all are bound]
    // [network: frame path, CPU MAC]

    armvicInit2();
    spibpirqInit();
    clivarInit();
    // [switch: port features, utilities]
    // [i2c: EEPROM, bus switch]
    // [switch: zarlinkInitDone last]

    enableIRQ();
    eventqRun();
    return 0;
}
