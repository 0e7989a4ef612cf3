#!/usr/bin/env bash
# Builds the host build and both ARM images, then runs every test: the
# default firmware and the one with the combined control-buffer module.
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup-debian.sh
cmake --preset arm
cmake --build --preset arm -j"$(nproc)"
for preset in host host-combined; do
    cmake --preset "$preset"
    cmake --build --preset "$preset" -j"$(nproc)"
done
ctest --preset host-combined -j"$(nproc)" -E arm_images
ctest --preset host -j"$(nproc)"
