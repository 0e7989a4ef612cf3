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
# A short fuzzing run of the CPU port frame path into the stack, sanitized
# (README: "Fuzzing" for a long one). New inputs stay in build/fuzz/corpus.
cmake -S . -B build/fuzz -DVELMOR_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang
cmake --build build/fuzz -j"$(nproc)" --target fuzz_frames
mkdir -p build/fuzz/corpus
build/fuzz/tests/fuzz/fuzz_frames -max_len=2000 -max_total_time=20 build/fuzz/corpus tests/fuzz/corpus
ctest --preset host-combined -j"$(nproc)" -E '^(arm_images|size_gate)$'
ctest --preset host -j"$(nproc)"
/usr/bin/python3 tests/check_arm_images.py build/all-arm
