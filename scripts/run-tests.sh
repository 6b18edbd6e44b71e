#!/usr/bin/env bash
# Sets everything up and runs every test: the optimised build, the same tests
# under AddressSanitizer and UndefinedBehaviorSanitizer, and each fuzz target
# for a bounded number of inputs. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
jobs=$(nproc)

step() { printf '\n==> %s\n' "$*"; }

step "release build and tests"
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs"
ctest --preset release

step "sanitizer build (ASan+UBSan) and tests"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ctest --preset asan

step "fuzz targets"
bash scripts/run-fuzzers.sh

step "all tests passed"
