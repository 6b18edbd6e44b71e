#!/usr/bin/env bash
# Benchmark of the self-update path on loopback: the gateway hands the running
# proxy a refreshed key announcing a newer program of SIZE bytes; the proxy
# requests it, appends each chunk to a file as it arrives, checks the MD5 sum
# and installs the program beside itself. Figures:
#   - time from the request that carries the key to the installed program,
#     against a plain copy of a file of the same size on the same disk (cp,
#     which also reads and writes every byte once);
#   - ostrel-win's peak resident memory before and after: a transfer is never
#     held in memory, so the peak must not grow with SIZE.
# The transfer runs on a tunnel connection that a client holds open (the
# gateway puts the new key into its auth reply); the key updater is pointed at
# a closed port so that its one-second connections take no part.
#
# Environment: RUNS (default 3), SIZE (bytes, default 256 MiB), CHUNK (bytes
# per data message, default 65536).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

RUNS=${RUNS:-3}
SIZE=${SIZE:-268435456}
CHUNK=${CHUNK:-65536}

bash scripts/setup.sh
source bench/lib.sh
build_programs release ostrel_win ostrel_keytool ostrel_gateway ostrel_origin ostrel_loadgen

export OSTREL_MAGIC_KEY="${OSTREL_MAGIC_KEY:-$(openssl rand -hex 16)}"
export OSTREL_KEYFILE_KEY="${OSTREL_KEYFILE_KEY:-$(openssl rand -hex 16)}"

bin="$root/build/bin"
work="$root/build/update-bench"
rm -rf "$work"
mkdir -p "$work/logs"

cleanup() {
  exec 7>&- 2>/dev/null || true
  stop_started
}
trap cleanup EXIT

hwm_kib() { awk '/^VmHWM/ {print $2}' "/proc/$1/status"; }
now_ns() { date +%s%N; }

echo "bench: a program of $SIZE bytes" >&2
head -c "$SIZE" /dev/urandom >"$work/program.bin"

start_origin "$work/logs/origin.out" /dev/null --name bench

gw_port=$(free_port)
closed_port=$(free_port)  # the key updater's API port: nothing listens there
while [ "$closed_port" = "$gw_port" ]; do closed_port=$(free_port); done
key_json() {
  cat <<JSON
{"userId": 8, "key": "update-bench-key",
 "gateways": [[{"host": "127.0.0.1", "port": $gw_port, "apiPort": $closed_port}]],
 "domainRules": [{"originHost": "127.0.0.1", "domains": ["tunnel.localhost"]}],
 "app": {"windows": {"uiVersion": "1.0", "proxyVersion": "$1", "version": "1.0"}}}
JSON
}
key_json 1.0.0 >"$work/key-old.json"
key_json 1.0.1 >"$work/key-new.json"
"$bin/ostrel-keytool" issue "$work/key-old.json" >"$work/key-old.txt"
"$bin/ostrel-keytool" issue "$work/key-new.json" >"$work/key-new.txt"

start_gateway "$work/logs/gateway.out" "$work/logs/gateway.err" \
  --listen "127.0.0.1:$gw_port" --key-file "$work/key-old.txt" \
  --next-key "0:$work/key-new.txt" --key-in-auth-reply \
  --proxy-file "$work/program.bin" --proxy-version 1.0.1 --chunk-size "$CHUNK"

declare -a install_s copy_s hwm_before hwm_after
for i in $(seq "$RUNS"); do
  app="$work/app.$i"
  mkdir -p "$app"
  cp "$bin/ostrel-win" "$app/"
  "$bin/ostrel-keytool" write-keyfile "$app" - <"$work/key-old.txt" >/dev/null
  start_proxy "$app" "$work/logs/proxy.$i.out" "$work/logs/proxy.$i.err" -- ./ostrel-win
  proxy=$proxy_addr
  sleep 0.5
  hwm_before[$i]=$(hwm_kib "$proxy_pid")

  # One tunnel held open: its auth reply carries the new key, and the program
  # comes on that connection.
  fifo="$work/hold.$i"
  mkfifo "$fifo"
  start=$(now_ns)
  "$bin/ostrel-loadgen" hold --proxy "$proxy" --target "tunnel.localhost:$origin_port" \
    --count 1 --parallel 1 <"$fifo" >/dev/null 2>&1 &
  hold_pid=$!
  exec 7>"$fifo"
  for _ in $(seq 6000); do
    [ -e "$app/ostrel-win-v1.0.1.exe" ] && break
    sleep 0.01
  done
  end=$(now_ns)
  if ! cmp -s "$app/ostrel-win-v1.0.1.exe" "$work/program.bin"; then
    echo "bench: run $i: the program was not installed" >&2
    tail -n 5 "$work/logs/gateway.err" >&2
    exit 1
  fi
  install_s[$i]=$(awk -v a="$start" -v b="$end" 'BEGIN {printf "%.3f", (b - a) / 1e9}')
  hwm_after[$i]=$(hwm_kib "$proxy_pid")
  exec 7>&-
  wait "$hold_pid" 2>/dev/null || true
  rm -f "$fifo"
  stop_one "$proxy_pid"

  # The reference: one plain copy of the same bytes on the same disk.
  sync
  c0=$(now_ns)
  cp "$work/program.bin" "$app/copy.bin"
  sync -f "$app/copy.bin"
  c1=$(now_ns)
  copy_s[$i]=$(awk -v a="$c0" -v b="$c1" 'BEGIN {printf "%.3f", (b - a) / 1e9}')
  rm -rf "$app"
done

mi=$(printf '%s\n' "${install_s[@]}" | median)
mc=$(printf '%s\n' "${copy_s[@]}" | median)
hb=$(printf '%s\n' "${hwm_before[@]}" | median)
ha=$(printf '%s\n' "${hwm_after[@]}" | median)
mib=$(awk -v s="$SIZE" 'BEGIN {printf "%.0f", s / 1048576}')
printf '\n| Figure (median of %s) | Value |\n|---|---|\n' "$RUNS"
printf '| program of %s MiB received, checked and installed, s | %s (%s MB/s) |\n' "$mib" "$mi" \
  "$(awk -v s="$SIZE" -v t="$mi" 'BEGIN {printf "%.0f", s / t / 1e6}')"
printf '| plain copy of the same file (cp + sync), s | %s |\n' "$mc"
printf '| install time / copy time | %s |\n' "$(awk -v a="$mi" -v b="$mc" 'BEGIN {printf "%.2f", a / b}')"
printf '| ostrel-win peak resident memory before / after, MiB | %s / %s |\n' \
  "$(awk -v k="$hb" 'BEGIN {printf "%.1f", k / 1024}')" "$(awk -v k="$ha" 'BEGIN {printf "%.1f", k / 1024}')"
