# Host build: the firmware compiled for this machine, linked against the
# virtual board.
find_package(CLI11 CONFIG REQUIRED)
find_package(GTest REQUIRED)
find_package(Threads REQUIRED)

# Every host target is held to these: the firmware, the virtual board, the
# benchmark and the tests, with GCC and with clang (the fuzz build).
set(VELMOR_WARNINGS -Wall -Wextra -Wformat=2 -Werror)

# libFuzzer targets (tests/fuzz), with AddressSanitizer and UBSan on every
# host library: configure with -DVELMOR_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++
# -DCMAKE_C_COMPILER=clang in a build folder of its own.
option(VELMOR_FUZZ "Build the libFuzzer targets (needs clang)" OFF)
# The same targets built for llvm-cov, without sanitizers, to replay a
# corpus and report the firmware's coverage (tests/fuzz/campaign.sh).
option(VELMOR_FUZZ_COVERAGE "With VELMOR_FUZZ: build the fuzz targets for llvm-cov" OFF)
# Sources built into every host program (velmor-sim, velmor-bench, the
# tests) for the checking builds below.
set(VELMOR_HOST_EXTRA)

# The whole host build with AddressSanitizer and UBSan (preset asan): the
# suite runs on it as it is.
option(VELMOR_SANITIZE "Build every host target with AddressSanitizer and UBSan" OFF)
if(VELMOR_SANITIZE OR (VELMOR_FUZZ AND NOT VELMOR_FUZZ_COVERAGE))
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
    set(VELMOR_HOST_EXTRA ${CMAKE_SOURCE_DIR}/tests/sanitizer_options.cpp)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        # GCC's flow analysis is unreliable on sanitized code (std::function
        # inside <regex> "may be used uninitialized"); the plain build keeps
        # the warning.
        list(APPEND VELMOR_WARNINGS -Wno-maybe-uninitialized)
    endif()
endif()
# gcov's counters in every host target (preset coverage). A process that
# ends in _exit (a test's fresh process, a power cut, a board fault) writes
# its counters first: tests/coverage_exit.cpp.
option(VELMOR_COVERAGE "Build every host target for gcov" OFF)
if(VELMOR_COVERAGE)
    add_compile_options(--coverage)
    add_link_options(--coverage -Wl,--wrap=_exit -Wl,--wrap=_Exit)
    add_compile_definitions(VELMOR_COVERAGE=1)
    list(APPEND VELMOR_HOST_EXTRA ${CMAKE_SOURCE_DIR}/tests/coverage_exit.cpp)
endif()

add_library(velmor_fw STATIC ${FIRMWARE_MODULES})
target_include_directories(velmor_fw PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_options(velmor_fw PRIVATE ${VELMOR_WARNINGS})

# The firmware's main() becomes velmorFirmwareMain(): the program's own main
# belongs to velmor-sim, which boots the firmware on the virtual board.
add_library(velmor_fw_main OBJECT ${FIRMWARE_MAIN})
target_include_directories(velmor_fw_main PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_definitions(velmor_fw_main PRIVATE main=velmorFirmwareMain)
target_compile_options(velmor_fw_main PRIVATE ${VELMOR_WARNINGS})

add_library(velmor_pintest_main OBJECT ${PINTEST_MAIN})
target_include_directories(velmor_pintest_main PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_definitions(velmor_pintest_main PRIVATE main=pintestMain)
target_compile_options(velmor_pintest_main PRIVATE ${VELMOR_WARNINGS})

file(GLOB SIM_CORE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/sim/*.cpp)
list(FILTER SIM_CORE_SOURCES EXCLUDE REGEX ".*/velmor_sim\\.cpp$")
add_library(velmor_sim_core STATIC ${SIM_CORE_SOURCES})
target_include_directories(velmor_sim_core PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_options(velmor_sim_core PRIVATE ${VELMOR_WARNINGS})
# User-mode networking (sim/net.cpp): Debian's libslirp-dev. Its pkg-config
# file wants glib's, which the header does not need.
find_path(SLIRP_INCLUDE_DIR libslirp.h PATH_SUFFIXES slirp REQUIRED)
find_library(SLIRP_LIBRARY slirp REQUIRED)
target_include_directories(velmor_sim_core PRIVATE ${SLIRP_INCLUDE_DIR})
target_link_libraries(velmor_sim_core PUBLIC ${SLIRP_LIBRARY})
# The ARM image on an emulated core (sim/emu): Debian's libunicorn-dev.
file(GLOB SIM_EMU_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/sim/emu/*.cpp)
target_sources(velmor_sim_core PRIVATE ${SIM_EMU_SOURCES})
find_path(UNICORN_INCLUDE_DIR unicorn/unicorn.h REQUIRED)
find_library(UNICORN_LIBRARY unicorn REQUIRED)
target_include_directories(velmor_sim_core PRIVATE ${UNICORN_INCLUDE_DIR})
target_link_libraries(velmor_sim_core PUBLIC ${UNICORN_LIBRARY})

add_executable(velmor-sim sim/velmor_sim.cpp $<TARGET_OBJECTS:velmor_fw_main> ${VELMOR_HOST_EXTRA})
target_link_libraries(velmor-sim PRIVATE velmor_sim_core velmor_fw velmor_sim_core CLI11::CLI11)
target_compile_options(velmor-sim PRIVATE ${VELMOR_WARNINGS})

# Cost figures as counts (bench/): not a test, run by hand.
add_executable(velmor-bench bench/velmor_bench.cpp $<TARGET_OBJECTS:velmor_fw_main> ${VELMOR_HOST_EXTRA})
target_link_libraries(velmor-bench PRIVATE velmor_sim_core velmor_fw velmor_sim_core CLI11::CLI11)
target_compile_options(velmor-bench PRIVATE ${VELMOR_WARNINGS})
target_compile_definitions(velmor-bench PRIVATE VELMOR_SOURCE_DIR="${CMAKE_SOURCE_DIR}")

enable_testing()
add_subdirectory(tests)
