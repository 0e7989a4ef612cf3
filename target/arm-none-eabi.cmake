# Cross toolchain for the board's controller, an ARM7TDMI (ARMv4T), with
# Debian's arm-none-eabi GCC and newlib-nano.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-none-eabi-gcc)
set(CMAKE_CXX_COMPILER arm-none-eabi-g++)
set(CMAKE_ASM_COMPILER arm-none-eabi-gcc)
find_program(CMAKE_OBJCOPY arm-none-eabi-objcopy REQUIRED)
find_program(CMAKE_OBJDUMP arm-none-eabi-objdump)

# Without a start-up file an executable cannot link: let the compiler checks
# build a library instead.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# The images are sized for the chip in every build type: -Os throughout,
# debug information only in the ELF (never in flash). Which code is in
# Thumb and which in ARM state, and the link-time optimisation, are set in
# target/CMakeLists.txt (not cached here, so a build folder follows them).
set(VELMOR_ARM_COMMON "-mcpu=arm7tdmi -Os -g -ffunction-sections -Wall -Wextra -Werror")

set(CMAKE_C_FLAGS_INIT "${VELMOR_ARM_COMMON}")
set(CMAKE_CXX_FLAGS_INIT
    "${VELMOR_ARM_COMMON} -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit")
set(CMAKE_ASM_FLAGS_INIT "-mcpu=arm7tdmi -marm -g -Wall -Wextra -Werror")

# The build types append their own optimisation flags after these;
# target/CMakeLists.txt puts -Os back last, so every image is sized for the
# chip whatever the build type.

# Our own start-up code (target/crt0.S) replaces crt0 and crti/crtn; newlib's
# system calls come from target/syscalls.cpp, and a warning at link time
# (for example a nosys stub that always fails) stops the build. The core has
# no execute protection: the stack note that GCC omits for this target
# means nothing here, and -z noexecstack keeps ld from warning about it.
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "-nostartfiles --specs=nano.specs --specs=nosys.specs -Wl,--gc-sections -Wl,-z,noexecstack -Wl,--fatal-warnings")

