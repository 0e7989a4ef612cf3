#!/usr/bin/env bash
# Builds the host builds and the ARM images, then runs every test: the
# default firmware and the one with the combined control-buffer module.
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
cmake -S . -B build/fuzz -DVELMOR_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang
cmake --build build/fuzz -j"$(nproc)" --target fuzz_frames fuzz_console fuzz_switch fuzz_store
for target in frames console switch store; do
    rm -rf "build/fuzz/corpus/$target"
    mkdir -p "build/fuzz/corpus/$target"
    VELMOR_FUZZ_TWICE=1 "build/fuzz/tests/fuzz/fuzz_$target" -seed=1 -max_len=4096 -max_total_time=5 \
        -timeout=60 -artifact_prefix=build/fuzz/ "build/fuzz/corpus/$target" "tests/fuzz/corpus/$target"
done
ctest --preset host-combined -j"$(nproc)" -E '^(arm_images|size_gate)$'
ctest --preset host -j"$(nproc)"
/usr/bin/python3 tests/check_arm_images.py build/all-arm
