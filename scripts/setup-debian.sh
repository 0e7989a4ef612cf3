#!/usr/bin/env bash
# Installs what the two commands (run.sh, test.sh) need from Debian's
# packages, nothing for looking at their output: GTKWave, for the --vcd
# waveforms, is the user's own (README).
# Runs apt-get only when something is missing; uses sudo when not root.
set -euo pipefail

packages=(
    cmake g++ make python3
    libgtest-dev libcli11-dev
    gcc-arm-none-eabi libstdc++-arm-none-eabi-newlib binutils-arm-none-eabi
    libslirp-dev tshark
    libunicorn-dev gdb-multiarch
    telnet python3-scapy clang libclang-rt-dev
    python3-serial picocom tmux
)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
