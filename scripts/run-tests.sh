#!/usr/bin/env bash
# Sets everything up and runs every test. Three builds: the sanitizer build
# (clang, ASan+UBSan) for the floors check of the includes
# (scripts/check-layers.py), every test, each fuzz target for a bounded number
# of inputs, a 30-second chaos run (bench/chaos.sh) and the headless browser;
# the Windows build (mingw-w64) for its unit tests under wine, the end-to-end
# tests that concern Windows with the Windows programs under wine, and its
# package; the ThreadSanitizer build (gcc) for the end-to-end tests. The
# Windows and ThreadSanitizer builds run in the background, at the lowest
# priority, while the tests before them run; ccache serves every build. Each
# step prints the time since the start. Exits non-zero on any failure. (The
# optimised build is the demo's and the benchmark's; building it here would
# add a fourth.)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh --windows
jobs=$(nproc)
programs=(ostrel_win ostrel_keytool ostrel_gateway ostrel_origin ostrel_bootstrap)

started=$SECONDS
step() { printf '\n==> [%dm%02ds] %s\n' $(((SECONDS - started) / 60)) $(((SECONDS - started) % 60)) "$*"; }

step "floors: no upward include, no cycle between areas, no platform conditional above platform/"
python3 scripts/check-layers.py

# Builds that wait for their turn run in the background at the lowest
# priority while tests that mostly wait run in front: the two cores stay busy
# and the tests keep the processor when they want it.
cleanup() {
  # Background builds of a run that stopped early stop with it.
  local pids
  pids=$(jobs -p)
  [[ -n $pids ]] && kill $pids 2>/dev/null
  if [[ -n ${WINEPREFIX:-} ]]; then wineserver -k 2>/dev/null || true; fi
  return 0
}
trap cleanup EXIT
background() {  # background NAME COMMAND...: starts COMMAND, output to build/NAME.log
  local name=$1
  shift
  mkdir -p build
  nice -n 19 "$@" >"build/$name.log" 2>&1 &
  eval "bg_$name=\$!"
}
await() {  # await NAME: waits for the background build NAME; its log on failure
  local name=$1 pid
  eval "pid=\$bg_$name"
  if ! wait "$pid"; then
    tail -n 80 "build/$name.log"
    echo "run-tests: the $name build failed (build/$name.log)" >&2
    exit 1
  fi
}

step "sanitizer build (clang, ASan+UBSan, with the fuzz targets)"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"

step "Windows build (mingw-w64) in the background, meanwhile the sanitizer build's tests"
cmake --preset windows >/dev/null
background windows cmake --build --preset windows -j "$jobs"
ctest --preset asan

step "fuzz targets"
bash scripts/run-fuzzers.sh

step "chaos run, 30 s (sanitizer build)"
DURATION=30 CLIENTS=8 PRESET=asan SKIP_BUILD=1 bash bench/chaos.sh

step "headless Chromium through ostrel-win (PAC script and plain proxy)"
bash scripts/browser-check.sh build/asan/bin

step "Windows unit tests under wine; the ThreadSanitizer build in the background"
await windows
cmake --preset tsan >/dev/null
background tsan cmake --build --preset tsan -j "$jobs" --target e2e_test "${programs[@]}"
# A wine prefix of this run's own; its server is stopped at the end (cleanup).
export WINEPREFIX="$PWD/build/wine" WINEDEBUG=-all
unset DISPLAY
# Always: on a prefix left by an earlier run it starts the prefix's services
# (about a second), which the first test program otherwise waits for, past
# the test discovery's time limit.
wineboot --init
wineserver -p 2>/dev/null || true  # already running: fine
ctest --preset windows

step "whole-program tests with the Windows programs under wine"
# The tests that concern what differs on Windows: the PAC bytes, tunnels and
# direct relays, a gateway drop, a key without gateways, the listener's port,
# a self-update beside the running .exe, the launcher and its lock, and the
# device identity.
wine_tests='^(WindowsBuild\.|Proxy\.(AnnouncesItsListener|CoveredTunnelCarriesMegabytes|CoveredPlainRequest|UncoveredHostsAreRelayedDirectly|ReconnectsWhenTheGatewayDrops|WindowsArgsSwitchTheCipherMethod|ClientBytesLeaveInDataMessages|InDevelopmentModeATakenPort)|Failure\.AKeyThatNamesNoGateway|SelfUpdate\.KeyUpdaterInstallsArchiveAndProgramBesideTheProgram|LauncherAndProxy\.|Entry\.(PacPrintsTheScript|CommandWords)|HttpClients\.(DeclinedUpgrade|APlainRequest|HalfClosedClient|Http10))'
OSTREL_E2E_WINDOWS_BIN="$PWD/build/win/bin" ctest --preset asan -L e2e -R "$wine_tests"

step "Windows package"
bash scripts/package-windows.sh

step "ThreadSanitizer end-to-end tests"
await tsan
ctest --preset tsan -L e2e

step "all tests passed"
