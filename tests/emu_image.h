// The ARM firmware image the emulated core's tests load, and the skip for
// a build without it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "harness.h"

namespace test {
inline const std::string kFirmwareImage = armBuildDir() + "/firmware.elf";
}  // namespace test

#define REQUIRE_FIRMWARE()                                                                    \
    do {                                                                                      \
        if (access(::test::kFirmwareImage.c_str(), R_OK) != 0)                                \
            GTEST_SKIP() << ::test::kFirmwareImage << " is missing: build the ARM images first"; \
    } while (0)
