#!/usr/bin/env bash
# Builds the firmware for this machine and starts it on the virtual board.
# Arguments go to velmor-sim (try --help).
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup-debian.sh >&2
cmake --preset host >/dev/null
cmake --build --preset host -j"$(nproc)" --target velmor-sim >/dev/null
exec build/host/velmor-sim "$@"
