#!/usr/bin/env bash
# Builds the host build and both ARM images, then runs every test.
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup-debian.sh
cmake --preset arm
cmake --build --preset arm -j"$(nproc)"
cmake --preset host
cmake --build --preset host -j"$(nproc)"
ctest --preset host -j"$(nproc)"
