#!/usr/bin/env bash
# Installs everything the project needs to build, test and run its demo on
# Debian 12, from Debian's packages only (with --windows also what the Windows
# build needs; with --with PACKAGE... also those, a benchmark's own needs).
# Safe to run again: it installs only what is missing.
set -euo pipefail

windows=0
extra=()
while (($#)); do
  case $1 in
    --windows) windows=1 ;;
    --with) shift; extra+=("$@"); break ;;
    *) echo "setup: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done

packages=(
  g++ cmake ninja-build ccache pkg-config
  libboost1.81-dev libboost-url1.81-dev nlohmann-json3-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev clang-format-14
  openssl curl procps iproute2 nftables util-linux
  chromium python3
)

# With --windows: the cross-compiler and wine for the Windows build and its
# tests.
if ((windows)); then
  packages+=(g++-mingw-w64-x86-64-posix wine wine64)
fi
packages+=("${extra[@]}")

# A JavaScript engine for the tests that run the PAC script: Debian's nodejs,
# unless a node is on PATH already.
if ! command -v node >/dev/null && ! command -v nodejs >/dev/null; then
  packages+=(nodejs)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
