# Firmware sources shared by the host build (velmor-sim, tests) and the ARM
# image. Module code is the same in both; only board/seam.h differs.
set(FIRMWARE_MODULES
    services/cli.cpp
    services/eventq.cpp
    services/uart0.cpp
    services/timer0.cpp
    services/nvstore.cpp
    services/strutil.cpp
    console/clichar.cpp
    console/clivar.cpp
    board/armvic.cpp
    board/armirq.cpp
    board/velmor_rev2.cpp
    board/spibpirq.cpp
    board/lpc_clock.cpp
)
# The start-up sequence; holds main().
set(FIRMWARE_MAIN services/main.cpp)
# The pin test image: its main() and nothing else of the firmware.
set(PINTEST_MAIN pintest/debug.cpp)
