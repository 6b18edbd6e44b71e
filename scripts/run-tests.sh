#!/usr/bin/env bash
# Sets everything up and runs every test: all tests under AddressSanitizer
# and UndefinedBehaviorSanitizer, a 30-second chaos run (bench/chaos.sh) on
# that build, the end-to-end tests under ThreadSanitizer,
# and each fuzz target for a bounded number of inputs. Exits non-zero on any
# failure. (The optimised build is the demo's and the benchmark's; building it
# here as well would add a third full build to every run.)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
jobs=$(nproc)
programs=(ostrel_win ostrel_keytool ostrel_gateway ostrel_origin ostrel_bootstrap)

step() { printf '\n==> %s\n' "$*"; }

step "sanitizer build (ASan+UBSan) and tests"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ctest --preset asan

step "chaos run, 30 s (sanitizer build)"
DURATION=30 CLIENTS=8 PRESET=asan SKIP_BUILD=1 bash bench/chaos.sh

step "headless Chromium through ostrel-win (PAC script and plain proxy)"
bash scripts/browser-check.sh build/asan/bin

step "ThreadSanitizer build and end-to-end tests"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs" --target e2e_test "${programs[@]}"
ctest --preset tsan -L e2e

step "fuzz targets"
bash scripts/run-fuzzers.sh

step "all tests passed"
