#!/usr/bin/env bash
# Builds the host builds and the ARM images, then runs every test: the
# default firmware and the one with the combined control-buffer module,
# then the default one again under AddressSanitizer and UBSan (README:
# Checks).
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup-debian.sh
cmake --preset arm
cmake --build --preset arm -j"$(nproc)"
# The all-ARM comparison build: it must still link and fit the chip
# (checked below), not the budget.
cmake --preset all-arm
cmake --build --preset all-arm -j"$(nproc)"
for preset in host host-combined; do
    cmake --preset "$preset"
    cmake --build --preset "$preset" -j"$(nproc)"
done
# A short run of each fuzz target, sanitized, from its committed corpus,
# every input run twice to check that it replays (README: "Fuzzing" for a
# campaign). A finding fails the run and leaves its input in build/fuzz.
cmake --preset fuzz
cmake --build --preset fuzz -j"$(nproc)"
for target in frames console switch store; do
    rm -rf "build/fuzz/corpus/$target"
    mkdir -p "build/fuzz/corpus/$target"
    VELMOR_FUZZ_TWICE=1 "build/fuzz/tests/fuzz/fuzz_$target" -seed=1 -max_len=4096 -max_total_time=5 \
        -timeout=60 -artifact_prefix=build/fuzz/ "build/fuzz/corpus/$target" "tests/fuzz/corpus/$target"
done
ctest --preset host-combined -j"$(nproc)" -E '^(arm_images|size_gate)$'
ctest --preset host -j"$(nproc)"
# The host suite once more, built with AddressSanitizer and UBSan: all of
# it but the scenarios' third run (image-exact:, the image's code paths
# again at another interrupt granularity) and the emulated core's stress
# tests (one code path run again after every instruction), which would
# double its time on two cores. ctest --preset asan runs everything.
cmake --preset asan
cmake --build --preset asan -j"$(nproc)" --target velmor_tests
ctest --preset asan -j"$(nproc)" -LE image-exact -E '^EmulatedImageStress\.'
/usr/bin/python3 tests/check_arm_images.py build/all-arm
