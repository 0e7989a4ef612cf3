// What the chip's start-up code does before main, for the host build: the
// clock set-up, then the firmware's main.
#include "board/lpc_clock.h"

int velmorFirmwareMain();

namespace sim {
int firmwareReset() {
    lpcClockInit();
    return velmorFirmwareMain();
}
}  // namespace sim
