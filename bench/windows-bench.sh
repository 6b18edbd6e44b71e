#!/usr/bin/env bash
# The Windows build under wine beside the Linux build, in one run, on
# loopback with the same gateway, origin and client:
#   (a) the platform crypto: AES-CFB-128 on 64 KiB messages, MB/s (CNG under
#       wine against OpenSSL);
#   (b) a BULK_BYTES download and upload through a CONNECT tunnel, MB/s,
#       direct / ostrel-win / ostrel-win.exe (median of RUNS);
#   (c) HOLD idle tunnels: resident memory per tunnel of each proxy process.
# No targets: wine is not Windows. It prints a table.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

RUNS=${RUNS:-3}
BULK_BYTES=${BULK_BYTES:-268435456}
HOLD=${HOLD:-1000}

bash scripts/setup.sh --windows
source bench/lib.sh
build_programs release ostrel_win ostrel_keytool ostrel_gateway ostrel_origin ostrel_loadgen \
  ostrel_crypto_speed
build_programs windows ostrel_win ostrel_crypto_speed

export OSTREL_MAGIC_KEY="${OSTREL_MAGIC_KEY:-$(openssl rand -hex 16)}"
export OSTREL_KEYFILE_KEY="${OSTREL_KEYFILE_KEY:-$(openssl rand -hex 16)}"
export WINEPREFIX="${WINEPREFIX:-$HOME/.cache/ostrel-wine}" WINEDEBUG=-all
unset DISPLAY
[ -f "$WINEPREFIX/system.reg" ] || wineboot --init
wineserver -p 2>/dev/null || true  # already running: fine
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

bin="$root/build/bin"
winbin="$root/build/win/bin"
work="$root/build/windows-bench"
rm -rf "$work"
mkdir -p "$work/linux" "$work/windows" "$work/logs"
cp "$bin/ostrel-win" "$work/linux/"
cp "$winbin/ostrel-win.exe" "$work/windows/"

cleanup() {
  stop_started
  wineserver -k 2>/dev/null || true
}
trap cleanup EXIT

echo "windows-bench: crypto" >&2
crypto_linux=$("$bin/ostrel-crypto-speed" 2)
crypto_wine=$(cmake/wine-run.sh "$winbin/ostrel-crypto-speed.exe" 2 | tr -d '\r')

start_origin "$work/logs/origin.out" /dev/null --name bench
gw_port=$(free_port)
api_port=$(free_port)
bench_key "$gw_port" "$api_port" >"$work/key.json"
issue_key "$work/key.json" "$work/key.txt" "$work/linux" "$work/windows" >/dev/null
start_gateway "$work/logs/gateway.out" /dev/null \
  --listen "127.0.0.1:$gw_port" --api "127.0.0.1:$api_port" --key-file "$work/key.txt"

start_proxy "$work/linux" "$work/linux/proxy.out" /dev/null 60 -- ./ostrel-win
linux_pid=$proxy_pid
linux_addr=$proxy_addr
start_proxy "$work/windows" "$work/windows/proxy.out" /dev/null 60 -- \
  "$root/cmake/wine-run.sh" ./ostrel-win.exe
wine_pid=$proxy_pid
wine_addr=$proxy_addr

rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
bulk() {  # mode [proxy]
  local args=(--target "127.0.0.1:$origin_port")
  [ -n "${2:-}" ] && args=(--proxy "$2" --target "tunnel.localhost:$origin_port")
  "$bin/ostrel-loadgen" "$1" "${args[@]}" --bytes "$BULK_BYTES" | field MBps
}

declare -a dd dl dw ud ul uw
echo "windows-bench: bulk transfers ($RUNS runs of $BULK_BYTES bytes each way)" >&2
for i in $(seq "$RUNS"); do
  dd+=("$(bulk down)")
  dl+=("$(bulk down "$linux_addr")")
  dw+=("$(bulk down "$wine_addr")")
  ud+=("$(bulk up)")
  ul+=("$(bulk up "$linux_addr")")
  uw+=("$(bulk up "$wine_addr")")
done
med() { printf '%s\n' "$@" | median; }

hold() {  # pid addr: KiB per idle tunnel held by that proxy process
  local pid=$1 addr=$2 fifo="$work/hold.fifo" out="$work/logs/hold.out"
  rm -f "$fifo" "$out"
  mkfifo "$fifo"
  sleep 1
  local base
  base=$(rss_kib "$pid")
  "$bin/ostrel-loadgen" hold --proxy "$addr" --target "tunnel.localhost:$origin_port" \
    --count "$HOLD" --parallel 100 <"$fifo" >"$out" 2>/dev/null &
  local hold_pid=$!
  exec 7>"$fifo"
  for _ in $(seq 1200); do grep -q "^held" "$out" && break; sleep 0.1; done
  sleep 1
  local held now
  held=$(field held <"$out")
  now=$(rss_kib "$pid")
  exec 7>&-
  wait "$hold_pid" 2>/dev/null || true
  awk -v a="$now" -v b="$base" -v n="${held:-0}" \
    'BEGIN {if (n > 0) printf "%s held, %.1f", n, (a - b) / n; else print "none held"}'
}
echo "windows-bench: holding $HOLD idle tunnels through each proxy" >&2
hold_linux=$(hold "$linux_pid" "$linux_addr")
hold_wine=$(hold "$wine_pid" "$wine_addr")

printf '\n(a) AES-CFB-128, 64 KiB messages, MB/s\n\n| Cipher | OpenSSL (Linux) | CNG (wine) |\n|---|---|---|\n'
paste <(echo "$crypto_linux") <(echo "$crypto_wine") |
  awk -F'\t' '{split($1, a, " "); split($2, b, " "); printf "| %s %s | %s | %s |\n", a[1], a[2], a[3], b[3]}'
printf '\n(b) %s bytes through a CONNECT tunnel, MB/s (median of %s)\n\n' "$BULK_BYTES" "$RUNS"
printf '| Direction | Direct | ostrel-win (Linux) | ostrel-win.exe (wine) |\n|---|---|---|---|\n'
printf '| download | %s | %s | %s |\n' "$(med "${dd[@]}")" "$(med "${dl[@]}")" "$(med "${dw[@]}")"
printf '| upload | %s | %s | %s |\n' "$(med "${ud[@]}")" "$(med "${ul[@]}")" "$(med "${uw[@]}")"
printf '\n(c) %s idle tunnels: KiB of the proxy process per tunnel\n\n' "$HOLD"
printf '| ostrel-win (Linux) | ostrel-win.exe (wine) |\n|---|---|\n| %s | %s |\n' "$hold_linux" "$hold_wine"
