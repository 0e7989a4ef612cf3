#!/usr/bin/env bash
# Builds the firmware for this machine and starts it on the virtual board.
# Arguments go to velmor-sim (try --help). With --image, the ARM images
# (build/arm) are built too.
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup-debian.sh >&2
cmake --preset host >/dev/null
cmake --build --preset host -j"$(nproc)" --target velmor-sim >/dev/null
for arg in "$@"; do
    case "$arg" in
        --image | --image=*)
            cmake --preset arm >/dev/null
            cmake --build --preset arm -j"$(nproc)" >/dev/null
            break
            ;;
    esac
done
exec build/host/velmor-sim "$@"
