# Firmware sources shared by the host build (velmor-sim, tests) and the ARM
# image. Module code is the same in both; only board/seam.h differs.
# Every .cpp of a module folder is a module (paths relative to the top).
option(VELMOR_ZL_CTRL_COMBINED
    "Use the combined control-buffer module (zl_ctrl, with ctl1show/ctl1get) instead of zl_ctrl1 + zl_ctrl2"
    OFF)

file(GLOB FIRMWARE_MODULES CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR}
    ${CMAKE_SOURCE_DIR}/services/*.cpp
    ${CMAKE_SOURCE_DIR}/console/*.cpp
    ${CMAKE_SOURCE_DIR}/board/*.cpp
    ${CMAKE_SOURCE_DIR}/switch/*.cpp
    ${CMAKE_SOURCE_DIR}/i2c/*.cpp
    ${CMAKE_SOURCE_DIR}/uip/*.cpp)
# The start-up sequence; holds main().
set(FIRMWARE_MAIN services/main.cpp)
list(REMOVE_ITEM FIRMWARE_MODULES ${FIRMWARE_MAIN})
if(VELMOR_ZL_CTRL_COMBINED)
    list(REMOVE_ITEM FIRMWARE_MODULES switch/zl_ctrl1.cpp switch/zl_ctrl2.cpp)
else()
    list(REMOVE_ITEM FIRMWARE_MODULES switch/zl_ctrl.cpp)
endif()
# The pin test image: its main() and nothing else of the firmware.
set(PINTEST_MAIN pintest/debug.cpp)
