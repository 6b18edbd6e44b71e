#!/usr/bin/env bash
# Chaos run: many concurrent clients make downloads, uploads and
# client-speaks-first CONNECT exchanges of random sizes through ostrel-win,
# each checked end to end (ostrel-chaos-client), while the two gateway groups
# of the key are killed and started again at random moments, and the second
# group at times comes back refusing every key or never sending its ticket.
# Loopback only; every process is its own and is stopped at the end; bounded
# in time (DURATION plus the clients' deadline and a minute at most).
#
# Prints requests completed correct, failed cleanly, corrupted and hung, the
# gateway connections per request, and the proxy's descriptors, threads and
# resident memory at the start and once the clients are gone. Exits non-zero
# on any corrupted or hung request.
#
# Environment: DURATION (seconds, default 180), CLIENTS (default 16), PRESET
# (build preset whose programs run, default release), SKIP_BUILD=1 (use the
# programs as built), SEED.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

DURATION=${DURATION:-180}
CLIENTS=${CLIENTS:-16}
PRESET=${PRESET:-release}
SEED=${SEED:-$RANDOM}
DEADLINE=45  # seconds without progress before a request counts as hung
RANDOM=$SEED

source bench/lib.sh
if [ "${SKIP_BUILD:-}" != 1 ]; then
  build_programs "$PRESET" ostrel_win ostrel_keytool ostrel_gateway ostrel_origin \
    ostrel_chaos_client
fi
# The release preset writes its programs to build/bin, the others to build/PRESET/bin.
bin="$root/build/$PRESET/bin"
[ "$PRESET" = release ] && bin="$root/build/bin"

export OSTREL_MAGIC_KEY="${OSTREL_MAGIC_KEY:-$(openssl rand -hex 16)}"
export OSTREL_KEYFILE_KEY="${OSTREL_KEYFILE_KEY:-$(openssl rand -hex 16)}"

work="$root/build/chaos"
rm -rf "$work"
mkdir -p "$work/app" "$work/logs"
cp "$bin/ostrel-win" "$work/app/"

# Every process started goes into started_pids, the gateways' restarts too.
trap stop_started EXIT

start_origin "$work/logs/echo.out" /dev/null --echo
echo_port=$origin_port
start_origin "$work/logs/origin.out" /dev/null

declare -A gw_port api_port gw_pid gw_mode
gw_starts=0
for g in A B; do
  gw_port[$g]=$(free_port)
  api_port[$g]=$(free_port)
done
cat >"$work/key.json" <<JSON
{"userId": 7, "key": "chaos-tunnel-key",
 "gateways": [[{"host": "127.0.0.1", "port": ${gw_port[A]}, "apiPort": ${api_port[A]}}],
              [{"host": "127.0.0.1", "port": ${gw_port[B]}, "apiPort": ${api_port[B]}}]],
 "args": [{"code": "windowsArgs", "value": " --fail-try=3"}],
 "domainRules": [{"originHost": "127.0.0.1", "domains": ["tunnel.localhost"]}]}
JSON
issue_key "$work/key.json" "$work/key.txt" "$work/app" >/dev/null

start_group() {  # group, mode (normal, refuse, silent)
  local g=$1 mode=$2 flags=()
  case $mode in
    refuse) flags=(--refuse-tokens) ;;
    silent) flags=(--no-ticket) ;;
  esac
  # Each start has a log of its own (gw-A.1.log, gw-B.2.log, ...).
  start_gateway "$work/logs/gw-$g.out" "$work/logs/gw-$g.$((++gw_starts)).log" \
    --listen "127.0.0.1:${gw_port[$g]}" --api "127.0.0.1:${api_port[$g]}" \
    --key-file "$work/key.txt" "${flags[@]}"
  gw_pid[$g]=$started_pid
  gw_mode[$g]=$mode
}
stop_group() { stop_one "${gw_pid[$1]}" KILL; }
start_group A normal
start_group B normal

start_proxy "$work/app" "$work/logs/proxy.out" "$work/logs/proxy.err" -- ./ostrel-win
proxy=$proxy_addr

fds() { ls "/proc/$proxy_pid/fd" 2>/dev/null | wc -l; }
threads() { awk '/^Threads/ {print $2}' "/proc/$proxy_pid/status"; }
rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$proxy_pid/status"; }
between() { awk -v a="$1" -v b="$2" -v r="$RANDOM" 'BEGIN {printf "%.2f", a + (b - a) * r / 32767}'; }

sleep 2  # the key updater's first exchange
fds0=$(fds) thr0=$(threads) rss0=$(rss_kib)

echo "chaos: $CLIENTS clients for $DURATION s through $proxy (seed $SEED)" >&2
timeout $((DURATION + DEADLINE + 60)) "$bin/ostrel-chaos-client" --proxy "$proxy" \
  --origin "$origin_port" --echo "$echo_port" --seconds "$DURATION" --clients "$CLIENTS" \
  --deadline "$DEADLINE" --seed "$SEED" >"$work/logs/client.out" 2>"$work/logs/client.err" &
client_pid=$!

kills=0
end=$((SECONDS + DURATION))
while kill -0 "$client_pid" 2>/dev/null && [ "$SECONDS" -lt "$end" ]; do
  sleep "$(between 1 5)"
  [ "$SECONDS" -lt "$end" ] || break
  g=$([ $((RANDOM % 2)) = 0 ] && echo A || echo B)
  stop_group "$g"
  kills=$((kills + 1))
  sleep "$(between 0.2 2)"
  mode=normal
  if [ "$g" = B ]; then
    case $((RANDOM % 10)) in
      0 | 1) mode=refuse ;;
      2 | 3) mode=silent ;;
    esac
  fi
  start_group "$g" "$mode"
done
status=0
wait "$client_pid" || status=$?
if [ "$status" != 0 ]; then
  echo "chaos: the client ended with status $status" >&2
  cat "$work/logs/client.err" >&2
  exit 1
fi

# Once the clients are gone, every tunnel's sockets go (silent gateways'
# handshakes end at their deadline).
for _ in $(seq 60); do
  [ "$(fds)" -le "$fds0" ] && break
  sleep 0.5
done
fds1=$(fds) thr1=$(threads) rss1=$(rss_kib)

field() { awk -v k="$1" '$1==k {print $2}' "$work/logs/client.out"; }
correct=$(field correct) failed=$(field failed) corrupted=$(field corrupted) hung=$(field hung)
requests=$((correct + failed + corrupted + hung))
conns=$(cat "$work"/logs/gw-*.log | grep -c "on the tunnel port" || true)
tickets=$(grep -c '"command":"ticket"' "$work/logs/proxy.out" || true)

printf '\nChaos run: %s s, %s clients, %s gateway kills (seed %s)\n\n' "$DURATION" "$CLIENTS" "$kills" "$SEED"
printf '| Figure | Value |\n|---|---|\n'
printf '| requests | %s |\n' "$requests"
printf '| completed correct | %s (%s MiB checked) |\n' "$correct" "$(($(field bytes) / 1048576))"
printf '| failed cleanly (closed or error status) | %s |\n' "$failed"
printf '| corrupted (must be 0) | %s |\n' "$corrupted"
printf '| hung past %s s (must be 0) | %s |\n' "$DEADLINE" "$hung"
per() { awk -v c="$1" -v r="$requests" 'BEGIN {if (r) printf "%.2f", c / r; else print "n/a"}'; }
# The pool races one address of each of the two groups, so every attempt
# opens two TCP connections and keeps one; handshakes are the tickets.
printf '| gateway handshakes (ticket records) per request | %s (%s) |\n' "$(per "$tickets")" "$tickets"
printf '| gateway TCP connections per request (2 groups raced) | %s (%s) |\n' "$(per "$conns")" "$conns"
printf '| proxy descriptors, start / end | %s / %s |\n' "$fds0" "$fds1"
printf '| proxy threads, start / end | %s / %s |\n' "$thr0" "$thr1"
printf '| proxy resident KiB, start / end | %s / %s |\n' "$rss0" "$rss1"

[ "$corrupted" = 0 ] && [ "$hung" = 0 ]
