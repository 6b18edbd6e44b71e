#!/usr/bin/env bash
# Benchmark of the tunnel path against the same path direct, on loopback:
#   (a) 1 GiB download and upload through a CONNECT tunnel vs direct;
#   (b) CPU seconds per GiB of ostrel-win plus the gateway;
#   (c) time per request for sequential small requests, each on a new
#       connection (a new tunnel each time) vs direct;
#   (d) concurrent idle tunnels held open: how many succeed, resident memory
#       of ostrel-win plus the gateway per tunnel, ostrel-win's thread count.
# It starts its own processes and stops them; it prints a table.
#
# Environment: RUNS (bulk runs per figure, default 3), BULK_BYTES (default
# 1 GiB), SEQ (sequential requests, default 200), HOLDS ("1000 10000").
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

RUNS=${RUNS:-3}
BULK_BYTES=${BULK_BYTES:-1073741824}
SEQ=${SEQ:-200}
HOLDS=${HOLDS:-"1000 10000"}
# Each held tunnel takes two descriptors in the proxy and two in the gateway.

bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" >/dev/null

export OSTREL_MAGIC_KEY="${OSTREL_MAGIC_KEY:-$(openssl rand -hex 16)}"
export OSTREL_KEYFILE_KEY="${OSTREL_KEYFILE_KEY:-$(openssl rand -hex 16)}"
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

bin="$root/build/bin"
work="$root/build/bench"
rm -rf "$work"
mkdir -p "$work/app" "$work/logs"
cp "$bin/ostrel-win" "$work/app/"

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

source bench/lib.sh

"$bin/ostrel-origin" --listen 127.0.0.1:0 --name bench >"$work/logs/origin.out" 2>/dev/null &
pids+=($!)
origin_port=$(wait_line "$work/logs/origin.out" "listening ")
origin_port=${origin_port##*:}

gw_port=$(free_port)
api_port=$(free_port)
cat >"$work/key.json" <<JSON
{"userId": 7, "key": "bench-tunnel-key",
 "gateways": [[{"host": "127.0.0.1", "port": $gw_port, "apiPort": $api_port}]],
 "domainRules": [{"originHost": "127.0.0.1", "domains": ["tunnel.localhost"]}]}
JSON
"$bin/ostrel-keytool" issue "$work/key.json" >"$work/key.txt"
"$bin/ostrel-keytool" write-keyfile "$work/app" - <"$work/key.txt" >/dev/null

"$bin/ostrel-gateway" --listen "127.0.0.1:$gw_port" --api "127.0.0.1:$api_port" \
  --key-file "$work/key.txt" ${GATEWAY_THREADS:+--threads $GATEWAY_THREADS} >"$work/logs/gateway.out" 2>/dev/null &
gw_pid=$!
pids+=("$gw_pid")
wait_line "$work/logs/gateway.out" "listening api " >/dev/null

(cd "$work/app" && exec ./ostrel-win start >"$work/logs/proxy.out" 2>/dev/null) &
proxy_pid=$!
pids+=("$proxy_pid")
wait_line "$work/logs/proxy.out" '{"command":"proxyInfo"' >/dev/null
proxy=$(sed -E 's/.*"proxyAddr":"([^"]+)".*/\1/' "$work/logs/proxy.out" | head -n1)

direct=(--target "127.0.0.1:$origin_port")
tunnel=(--proxy "$proxy" --target "tunnel.localhost:$origin_port")

field() { awk -v k="$1" '$1==k {print $2}'; }
cpu_ticks() { awk '{print $14+$15}' "/proc/$1/stat"; }
rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
threads() { awk '/^Threads/ {print $2}' "/proc/$1/status" 2>/dev/null || echo "n/a"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }

run_bulk() {  # mode, path-args...
  local mode=$1
  shift
  "$bin/ostrel-loadgen" "$mode" "$@" --bytes "$BULK_BYTES" | field MBps
}

declare -A down_d down_t up_d up_t
ticks_total=0
bytes_tunnel=0
hz=$(getconf CLK_TCK)
echo "bench: bulk transfers ($RUNS runs of $BULK_BYTES bytes each way)" >&2
for i in $(seq "$RUNS"); do
  down_d[$i]=$(run_bulk down "${direct[@]}")
  t0=$(( $(cpu_ticks "$proxy_pid") + $(cpu_ticks "$gw_pid") ))
  down_t[$i]=$(run_bulk down "${tunnel[@]}")
  up_d[$i]=$(run_bulk up "${direct[@]}")
  t1=$(( $(cpu_ticks "$proxy_pid") + $(cpu_ticks "$gw_pid") ))
  up_t[$i]=$(run_bulk up "${tunnel[@]}")
  t2=$(( $(cpu_ticks "$proxy_pid") + $(cpu_ticks "$gw_pid") ))
  ticks_total=$(( ticks_total + (t2 - t1) + (t1 - t0) ))
  bytes_tunnel=$(( bytes_tunnel + 2 * BULK_BYTES ))
done
# The direct upload ran between the two tunnel runs; its CPU is not the
# proxy's or the gateway's, so the ticks above only count the tunnel runs.
md_d=$(printf '%s\n' "${down_d[@]}" | median)
md_t=$(printf '%s\n' "${down_t[@]}" | median)
mu_d=$(printf '%s\n' "${up_d[@]}" | median)
mu_t=$(printf '%s\n' "${up_t[@]}" | median)
cpu_per_gib=$(awk -v t="$ticks_total" -v hz="$hz" -v b="$bytes_tunnel" \
  'BEGIN {printf "%.2f", (t / hz) / (b / 1073741824)}')

echo "bench: $SEQ sequential requests, each on a new connection" >&2
seq_d=$("$bin/ostrel-loadgen" seq "${direct[@]}" --count "$SEQ" | field median_ms)
seq_t=$("$bin/ostrel-loadgen" seq "${tunnel[@]}" --count "$SEQ" | field median_ms)

hold_rows=()
for n in $HOLDS; do
  echo "bench: holding $n tunnels" >&2
  sleep 1
  base=$(( $(rss_kib "$proxy_pid") + $(rss_kib "$gw_pid") ))
  fifo="$work/hold.$n"
  mkfifo "$fifo"
  "$bin/ostrel-loadgen" hold "${tunnel[@]}" --count "$n" --parallel 200 \
    <"$fifo" >"$work/logs/hold.$n.out" 2>"$work/logs/hold.$n.err" &
  hold_pid=$!
  exec 7>"$fifo"
  wait_line_long() { for _ in $(seq 1200); do grep -q "^held" "$1" && return 0; sleep 0.1; done; return 1; }
  wait_line_long "$work/logs/hold.$n.out" || true
  sleep 1
  held=$(field held <"$work/logs/hold.$n.out")
  now=$(( $(rss_kib "$proxy_pid") + $(rss_kib "$gw_pid") ))
  thr=$(threads "$proxy_pid")
  per=$(awk -v a="$now" -v b="$base" -v n="${held:-0}" 'BEGIN {if (n > 0) printf "%.1f", (a - b) / n; else print "n/a"}')
  kill -0 "$proxy_pid" 2>/dev/null || thr="proxy ended"
  hold_rows+=("$n|${held:-0}|$per|$thr")
  exec 7>&-
  wait "$hold_pid" 2>/dev/null || true
  rm -f "$fifo"
done

printf '\nDescriptor limit per process: %s (each held tunnel takes two in the proxy and two in the gateway)\n' "$(ulimit -n)"
printf '\n| Figure | Direct | Through ostrel-win | Ratio | Target |\n'
printf '|---|---|---|---|---|\n'
printf '| (a) 1 GiB download, MB/s (median of %s) | %s | %s | %s | >= 0.25 |\n' "$RUNS" "$md_d" "$md_t" "$(ratio "$md_t" "$md_d")"
printf '| (a) 1 GiB upload, MB/s (median of %s) | %s | %s | %s | >= 0.40 |\n' "$RUNS" "$mu_d" "$mu_t" "$(ratio "$mu_t" "$mu_d")"
printf '| (b) CPU s per GiB, ostrel-win + gateway | | %s | | <= 3.5 |\n' "$cpu_per_gib"
printf '| (c) new-tunnel request, ms (median of %s) | %s | %s | %s | <= 4 |\n' "$SEQ" "$seq_d" "$seq_t" "$(ratio "$seq_t" "$seq_d")"
for row in "${hold_rows[@]}"; do
  IFS='|' read -r n held per thr <<<"$row"
  printf '| (d) %s idle tunnels: held / KiB per tunnel (proxy+gateway) / proxy threads | | %s / %s / %s | | all / <= 16 / constant |\n' "$n" "$held" "$per" "$thr"
done
