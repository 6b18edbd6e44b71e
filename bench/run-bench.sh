#!/usr/bin/env bash
# Benchmark of the tunnel path, and of comparable proxies, against the same
# transfer made direct, on loopback, all in one run:
#   (a) 1 GiB download and upload through each path vs direct;
#   (b) CPU seconds per GiB of the path's own processes (for ostrel-win: the
#       proxy plus the gateway, and the proxy alone);
#   (c) time per request for sequential small requests, each on a new
#       connection (a new tunnel each time) vs direct;
#   (d) concurrent idle connections held open: how many succeed, resident
#       memory of the path's processes per connection, the local side's
#       thread count.
# The peers, from Debian's packages and configured here on loopback:
#   tinyproxy          HTTP CONNECT, plain relay (no encryption);
#   shadowsocks-libev  ss-local (SOCKS5) -> ss-server, AES-192-CFB;
#   v2ray              HTTP in -> VMess with AES-128-GCM -> v2ray -> origin.
# Every path is measured with the same client (ostrel-loadgen) and origin
# (ostrel-origin). It starts its own processes and stops them; it prints a
# table.
#
#   bash bench/run-bench.sh            the table
#   bash bench/run-bench.sh --profile  where ostrel-win's and the gateway's CPU
#                                      goes during a bulk download and upload
#                                      and during sequential new-tunnel
#                                      requests (perf, cpu-clock samples),
#                                      written to build/bench/profile/ and
#                                      summarised; for the requests also the
#                                      CPU each process spends per request and
#                                      its system calls per request, beside
#                                      shadowsocks-libev's
#   bash bench/run-bench.sh --link     the same paths over a link with a delay
#                                      (see below), in place of the table
#
# Link mode: a delay relay (ostrel-delay-relay, LINK_MS each way, default 25;
# it delays every chunk both ways, and a new connection's start by a TCP
# handshake across the link, LINK_CONNECT_MS, default 3 x LINK_MS) sits between
# each path's local and remote side: ostrel-win <-> gateway, ss-local <->
# ss-server, v2ray client <-> server, tinyproxy <-> origin, client <-> origin
# for direct. Per path, in milliseconds and in round trips (2 x LINK_MS):
#   - a request on a new tunnel, one after another (median and p90);
#   - six new tunnels at once, one request each: the time until all six are
#     answered (median of LINK_BURSTS bursts, LINK_BURST_GAP_MS apart, default
#     1000: pages a user opens one after another; 0 makes them back to back);
#   - a page load: headless Chromium (through the PAC script for ostrel-win,
#     with the path's local side as its proxy for the peers) loads a page whose
#     24 resources come from 6 hosts (bench/link_page.py): the time to the
#     load event, the median of the loads.
# The paths take turns in LINK_ROUNDS rounds (default 3), each round making
# LINK_SEQ (10) sequential requests, LINK_BURSTS (3) bursts and LINK_LOADS (2)
# page loads per path; a figure is the median of the rounds' figures (of all
# loads for the page load). The peers' remote sides (and tinyproxy) run in a
# mount namespace of their own whose /etc/hosts makes the page's hosts
# (h1..h6.bench.test) loopback; the direct path's Chromium maps them itself.
#
# Environment: RUNS (bulk runs per figure, default 3), BULK_BYTES (default
# 1 GiB), SEQ (sequential requests, default 200), HOLDS ("1000 10000", for
# ostrel-win), PEER_HOLDS ("1000", for the peers), PATHS (default
# "ostrel tinyproxy shadowsocks v2ray"; "ostrel-cold" is ostrel-win with
# warm tunnels off, "ostrel-warmN" with at most N kept, "ostrel-fixed" with
# the page loads' browser given the proxy instead of the PAC script), BASE_BIN (directories, each with
# another build's ostrel-win and ostrel-gateway: each is measured as a path
# "baseN" beside this build, to compare a change against the builds before).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

PROFILE=0 LINK=0
if [ "${1:-}" = "--profile" ]; then PROFILE=1; fi
if [ "${1:-}" = "--link" ]; then LINK=1; fi
LINK_MS=${LINK_MS:-25}
LINK_CONNECT_MS=${LINK_CONNECT_MS:-$((3 * LINK_MS))}
LINK_ROUNDS=${LINK_ROUNDS:-3}
LINK_SEQ=${LINK_SEQ:-10}
LINK_BURSTS=${LINK_BURSTS:-3}
LINK_LOADS=${LINK_LOADS:-2}
LINK_BURST_GAP_MS=${LINK_BURST_GAP_MS:-1000}
RUNS=${RUNS:-3}
BULK_BYTES=${BULK_BYTES:-1073741824}
SEQ=${SEQ:-200}
HOLDS=${HOLDS:-"1000 10000"}
PEER_HOLDS=${PEER_HOLDS:-"1000"}
PATHS=${PATHS:-"ostrel tinyproxy shadowsocks v2ray"}
bases=()
for dir in ${BASE_BIN:-}; do bases+=("$dir"); done
for i in "${!bases[@]}"; do PATHS="base$i $PATHS"; done
# The profile compares the new-tunnel request with the closest peer.
if ((PROFILE)); then PATHS="ostrel shadowsocks"; fi
# Each held tunnel takes two descriptors in the proxy and two in the gateway.

# The peers and the profiler are the benchmark's own needs.
bash scripts/setup.sh --with tinyproxy shadowsocks-libev v2ray linux-perf strace
source bench/lib.sh
build_programs release ostrel_win ostrel_keytool ostrel_gateway ostrel_origin ostrel_loadgen \
  ostrel_delay_relay

export OSTREL_MAGIC_KEY="${OSTREL_MAGIC_KEY:-$(openssl rand -hex 16)}"
export OSTREL_KEYFILE_KEY="${OSTREL_KEYFILE_KEY:-$(openssl rand -hex 16)}"
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

bin="$root/build/bin"
work="$root/build/bench"
rm -rf "$work"
mkdir -p "$work/logs"
rm -f "$work"/logs/pages-*.html

trap stop_started EXIT

start_origin "$work/logs/origin.out" /dev/null --name bench

page_hosts="h1.bench.test,h2.bench.test,h3.bench.test,h4.bench.test,h5.bench.test,h6.bench.test"
remote_side=()  # what the peers' remote sides run under
relays=0
if ((LINK)); then
  page_port=$(free_port)
  # Debian's python3 itself: a wrapper earlier in PATH may run it as a child,
  # which stopping the recorded pid would leave running.
  start_bg "$work/logs/page.out" "$work/logs/page.err" \
    /usr/bin/python3 bench/link_page.py "$page_port"
  wait_line "$work/logs/page.out" "listening " 30 >/dev/null
  # The page's hosts are loopback for the peers' remote sides (ostrel's
  # gateway takes them from the key's domain rules, Chromium from a rule).
  { echo "127.0.0.1 localhost"; tr ',' '\n' <<<"$page_hosts" | sed 's/^/127.0.0.1 /'; } \
    >"$work/hosts"
  remote_side=(unshare -m -- sh -c 'mount --bind "$0" /etc/hosts && exec "$@"' "$work/hosts")
fi

# linked PORT: in link mode, starts a delay relay to the loopback PORT and sets
# `link_port` to the relay's port; otherwise sets it to PORT.
linked() {
  link_port=$1
  ((LINK)) || return 0
  local log="$work/logs/relay.$((++relays))"
  start_bg "$log.out" "$log.err" "$bin/ostrel-delay-relay" \
    --listen 127.0.0.1:0 --to "127.0.0.1:$1" --delay-ms "$LINK_MS" --connect-ms "$LINK_CONNECT_MS"
  link_port=$(wait_line "$log.out" "listening ")
  link_port=${link_port##*:}
}

# Per path: the loadgen arguments, the processes whose CPU and memory count
# (the local side first), and a label; for the link mode's page load, the
# port in the page's URLs and Chromium's proxy arguments ("|" between them).
declare -A path_args path_pids path_label path_page_port path_browser

start_ostrel() {  # name, bin dir[, start-up options]
  local name=$1 dir=$2 options=${3:-} gw_port api_port gw_pid
  mkdir -p "$work/$name"
  cp "$dir/ostrel-win" "$work/$name/"
  gw_port=$(free_port)
  api_port=$(free_port)
  linked "$gw_port"
  local domains='"tunnel.localhost"'
  ((LINK)) && domains+=", \"${page_hosts//,/\", \"}\""
  bench_key "$link_port" "$api_port" "$domains" "$options" >"$work/$name/key.json"
  issue_key "$work/$name/key.json" "$work/$name/key.txt" "$work/$name" >/dev/null
  gateway_bin="$dir/ostrel-gateway" start_gateway "$work/logs/$name-gateway.out" /dev/null \
    --listen "127.0.0.1:$gw_port" --api "127.0.0.1:$api_port" \
    --key-file "$work/$name/key.txt" ${GATEWAY_THREADS:+--threads $GATEWAY_THREADS}
  gw_pid=$started_pid
  start_proxy "$work/$name" "$work/logs/$name-proxy.out" "$work/logs/$name-proxy.err" -- ./ostrel-win
  path_args[$name]="--proxy $proxy_addr --target tunnel.localhost:$origin_port"
  path_pids[$name]="$proxy_pid $gw_pid"
  if ((LINK)); then
    path_page_port[$name]=$page_port
    path_browser[$name]="--proxy-pac-url=data:application/x-ns-proxy-autoconfig;base64,$(
      cd "$work/$name" && ./ostrel-win pac "$proxy_addr")"
  fi
}

start_tinyproxy() {
  local port
  port=$(free_port)
  cat >"$work/tinyproxy.conf" <<CONF
Port $port
Listen 127.0.0.1
Timeout 600
MaxClients 20000
Allow 127.0.0.1
LogLevel Critical
CONF
  "${remote_side[@]}" tinyproxy -d -c "$work/tinyproxy.conf" >"$work/logs/tinyproxy.out" 2>&1 &
  local pid=$!
  started_pids+=("$pid")
  wait_listening "$port"
  # tinyproxy is the local side: the link is between it and the origin.
  linked "$origin_port"
  path_args[tinyproxy]="--proxy 127.0.0.1:$port --target 127.0.0.1:$link_port"
  if ((LINK)); then
    linked "$page_port"
    path_page_port[tinyproxy]=$link_port
    path_browser[tinyproxy]="--proxy-server=http://127.0.0.1:$port"
  fi
  path_pids[tinyproxy]="$pid"
  path_label[tinyproxy]="tinyproxy (HTTP CONNECT, plain relay)"
}

start_shadowsocks() {
  local server_port local_port password
  server_port=$(free_port)
  local_port=$(free_port)
  password=$(openssl rand -hex 12)
  "${remote_side[@]}" ss-server -s 127.0.0.1 -p "$server_port" -k "$password" -m aes-192-cfb -n 65536 \
    >"$work/logs/ss-server.out" 2>&1 &
  local server_pid=$!
  started_pids+=("$server_pid")
  linked "$server_port"
  ss-local -s 127.0.0.1 -p "$link_port" -b 127.0.0.1 -l "$local_port" -k "$password" \
    -m aes-192-cfb -n 65536 >"$work/logs/ss-local.out" 2>&1 &
  local local_pid=$!
  started_pids+=("$local_pid")
  wait_listening "$server_port"
  wait_listening "$local_port"
  path_args[shadowsocks]="--socks5 127.0.0.1:$local_port --target 127.0.0.1:$origin_port"
  path_page_port[shadowsocks]=${page_port:-}
  path_browser[shadowsocks]="--proxy-server=socks5://127.0.0.1:$local_port"
  path_pids[shadowsocks]="$local_pid $server_pid"
  path_label[shadowsocks]="shadowsocks-libev (SOCKS5, AES-192-CFB)"
}

start_v2ray() {
  local server_port local_port id
  server_port=$(free_port)
  local_port=$(free_port)
  id=$(cat /proc/sys/kernel/random/uuid)
  linked "$server_port"
  cat >"$work/v2ray-server.json" <<JSON
{"log": {"loglevel": "none"},
 "inbounds": [{"listen": "127.0.0.1", "port": $server_port, "protocol": "vmess",
   "settings": {"clients": [{"id": "$id", "alterId": 0}]}}],
 "outbounds": [{"protocol": "freedom"}]}
JSON
  cat >"$work/v2ray-local.json" <<JSON
{"log": {"loglevel": "none"},
 "inbounds": [{"listen": "127.0.0.1", "port": $local_port, "protocol": "http"}],
 "outbounds": [{"protocol": "vmess", "settings": {"vnext": [{"address": "127.0.0.1",
   "port": $link_port, "users": [{"id": "$id", "alterId": 0, "security": "aes-128-gcm"}]}]}}]}
JSON
  "${remote_side[@]}" v2ray -config "$work/v2ray-server.json" >"$work/logs/v2ray-server.out" 2>&1 &
  local server_pid=$!
  started_pids+=("$server_pid")
  v2ray -config "$work/v2ray-local.json" >"$work/logs/v2ray-local.out" 2>&1 &
  local local_pid=$!
  started_pids+=("$local_pid")
  wait_listening "$server_port"
  wait_listening "$local_port"
  path_args[v2ray]="--proxy 127.0.0.1:$local_port --target 127.0.0.1:$origin_port"
  path_page_port[v2ray]=${page_port:-}
  path_browser[v2ray]="--proxy-server=http://127.0.0.1:$local_port"
  path_pids[v2ray]="$local_pid $server_pid"
  path_label[v2ray]="v2ray (HTTP in, VMess AES-128-GCM)"
}

for path in $PATHS; do
  case $path in
    ostrel)
      start_ostrel ostrel "$bin"
      path_label[ostrel]="ostrel-win + ostrel-gateway (CONNECT)"
      ;;
    ostrel-cold)
      start_ostrel ostrel-cold "$bin" " --warm-tunnels=0"
      path_label[ostrel-cold]="ostrel-win, no warm tunnels (CONNECT)"
      ;;
    ostrel-fixed)
      start_ostrel ostrel-fixed "$bin"
      ((LINK)) && path_browser[ostrel-fixed]="--proxy-server=$proxy_addr"
      path_label[ostrel-fixed]="ostrel-win, the browser given the proxy (no PAC)"
      ;;
    ostrel-warm[0-9]*)
      start_ostrel "$path" "$bin" " --warm-tunnels=${path#ostrel-warm}"
      path_label[$path]="ostrel-win, at most ${path#ostrel-warm} warm tunnels (CONNECT)"
      ;;
    base*)
      start_ostrel "$path" "${bases[${path#base}]}"
      path_label[$path]="build in ${bases[${path#base}]}"
      ;;
    tinyproxy) start_tinyproxy ;;
    shadowsocks) start_shadowsocks ;;
    v2ray) start_v2ray ;;
    *) echo "bench: unknown path $path" >&2; exit 2 ;;
  esac
done

direct=(--target "127.0.0.1:$origin_port")


cpu_ticks() {  # pids...: user+system ticks of all of them, threads included
  local t=0 pid
  for pid in "$@"; do t=$(( t + $(awk '{print $14+$15}' "/proc/$pid/stat") )); done
  echo "$t"
}
rss_kib() {  # pids...
  local t=0 pid
  for pid in "$@"; do t=$(( t + $(awk '/^VmRSS/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0) )); done
  echo "$t"
}
threads() { awk '/^Threads/ {print $2}' "/proc/$1/status" 2>/dev/null || echo "n/a"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
run_bulk() {  # mode, path-args...
  local mode=$1
  shift
  "$bin/ostrel-loadgen" "$mode" "$@" --bytes "$BULK_BYTES" | field MBps
}

if ((LINK)); then
  linked "$origin_port"
  path_args[direct]="--target 127.0.0.1:$link_port"
  linked "$page_port"
  path_page_port[direct]=$link_port
  path_browser[direct]="--no-proxy-server|--host-resolver-rules=MAP *.bench.test 127.0.0.1"
  path_label[direct]="direct"
  rtt=$((2 * LINK_MS))
  # page_load PATH: one load of the page by a fresh headless Chromium; prints
  # the ms from the navigation's start to the load event.
  page_load() {
    local path=$1 port=${path_page_port[$1]} ms
    ms=$(chromium_load "http://h1.bench.test:$port/page?hosts=$page_hosts&port=$port" \
      "${path_browser[$path]}" "$work/logs/chromium-$path.err" "$work/logs/pages-$path.html")
    if [ -z "$ms" ]; then echo "bench: $path: the page did not load" >&2; return 0; fi
    echo "$ms"
  }
  declare -A seq_med seq_p90 burst_med load_ms load_cpu
  hz=$(getconf CLK_TCK)
  echo "bench: link of $LINK_MS ms each way; $LINK_ROUNDS rounds over direct $PATHS" >&2
  for round in $(seq "$LINK_ROUNDS"); do
    for path in direct $PATHS; do
      read -ra args <<<"${path_args[$path]}"
      # A request a path fails is reported and leaves that figure out; the
      # run goes on.
      out=$("$bin/ostrel-loadgen" seq "${args[@]}" --count "$LINK_SEQ") ||
        echo "bench: $path: a sequential request failed (round $round)" >&2
      seq_med[$path]+="$(field median_ms <<<"$out") "
      seq_p90[$path]+="$(field p90_ms <<<"$out") "
      out=$("$bin/ostrel-loadgen" burst "${args[@]}" --count "$LINK_BURSTS" \
        --parallel 6 --gap-ms "$LINK_BURST_GAP_MS") ||
        echo "bench: $path: a burst's request failed (round $round)" >&2
      burst_med[$path]+="$(field median_ms <<<"$out") "
      for _ in $(seq "$LINK_LOADS"); do
        # shellcheck disable=SC2086
        ticks=$(cpu_ticks ${path_pids[$path]:-})
        load_ms[$path]+="$(page_load "$path") "
        # shellcheck disable=SC2086
        load_cpu[$path]+="$(( ($(cpu_ticks ${path_pids[$path]:-}) - ticks) * 1000 / hz )) "
      done
    done
    echo "bench: round $round done" >&2
  done
  quartiles() {  # numbers...: their 25th and 75th percentiles
    if [ $# = 0 ]; then echo "n/a"; return; fi
    printf '%s\n' "$@" | sort -n | awk '{v[NR] = $1} END {
      printf "%.0f-%.0f", v[int((NR - 1) * 0.25) + 1], v[int((NR - 1) * 0.75 + 0.5) + 1]}'
  }
  cell() {  # numbers...: their median in ms and in round trips
    if [ $# = 0 ]; then echo "n/a"; return; fi
    printf '%s\n' "$@" | median | awk -v r="$rtt" '{printf "%.0f (%.2f)", $1, $1 / r}'
  }
  printf '\nLink of %s ms each way (round trip %s ms; a new connection reaches the far side %s ms after its connect), %s rounds; ms (round trips), medians.\n' \
    "$LINK_MS" "$rtt" "$LINK_CONNECT_MS" "$LINK_ROUNDS"
  printf '\n| path | new tunnel, sequential: median | p90 | six new tunnels at once | page load (24 resources, 6 hosts) | page load p25-p75 ms | CPU of the path per page load, ms |\n'
  printf '|---|---|---|---|---|---|---|\n'
  for path in direct $PATHS; do
    # shellcheck disable=SC2086
    printf '| %s | %s | %s | %s | %s | %s | %s |\n' "${path_label[$path]}" "$(cell ${seq_med[$path]})" \
      "$(cell ${seq_p90[$path]})" "$(cell ${burst_med[$path]})" "$(cell ${load_ms[$path]})" \
      "$(quartiles ${load_ms[$path]})" "$(printf '%s\n' ${load_cpu[$path]} | median)"
  done
  exit 0
fi

if ((PROFILE)); then
  # cpu-clock samples (hardware counters may not be there on a virtual
  # machine) of each process during one download and one upload.
  prof="$work/profile"
  mkdir -p "$prof"
  read -r proxy_pid gw_pid <<<"${path_pids[ostrel]}"
  read -ra args <<<"${path_args[ostrel]}"
  # seq_costs PATH COUNT: COUNT sequential new-connection requests through
  # PATH; prints the median ms and, per process of the path, its CPU time
  # per request in microseconds.
  seq_costs() {
    local path=$1 count=$2 ps a b median pid i=0
    read -ra ps <<<"${path_pids[$path]}"
    read -ra a <<<"${path_args[$path]}"
    local before=() after=()
    for pid in "${ps[@]}"; do before+=("$(cpu_ticks "$pid")"); done
    median=$("$bin/ostrel-loadgen" seq "${a[@]}" --count "$count" | field median_ms)
    for pid in "${ps[@]}"; do after+=("$(cpu_ticks "$pid")"); done
    printf '%s: median %s ms; CPU per request:' "$path" "$median"
    for pid in "${ps[@]}"; do
      b=$(awk -v t="$(( after[i] - before[i] ))" -v hz="$hz" -v n="$count" \
        'BEGIN {printf "%.0f", t / hz / n * 1e6}')
      printf ' %s %s us' "$(tr '\0' ' ' <"/proc/$pid/cmdline" | awk '{print $1}' | xargs basename)" "$b"
      i=$((i + 1))
    done
    printf '\n'
  }
  # syscalls PATH COUNT: the system calls each process of PATH makes per
  # request over COUNT sequential requests (strace -c; slows the requests,
  # so only the counts are kept).
  syscalls() {
    local path=$1 count=$2 ps a pid tracers=()
    read -ra ps <<<"${path_pids[$path]}"
    read -ra a <<<"${path_args[$path]}"
    for pid in "${ps[@]}"; do
      strace -q -c -f -p "$pid" -o "$prof/strace-$path-$pid.txt" 2>/dev/null &
      tracers+=($!)
    done
    sleep 0.5
    "$bin/ostrel-loadgen" seq "${a[@]}" --count "$count" >/dev/null
    kill -INT "${tracers[@]}"
    wait "${tracers[@]}" 2>/dev/null || true
    for pid in "${ps[@]}"; do
      printf '  %s:' "$(tr '\0' ' ' <"/proc/$pid/cmdline" | awk '{print $1}' | xargs basename)"
      awk '$NF != "total" && $1 ~ /^[0-9.]+$/ {print $NF, $4}' "$prof/strace-$path-$pid.txt" |
        sort -k2,2nr | awk -v n="$count" '{t += $2; if (NR <= 8) top = top sprintf(" %s %.1f", $1, $2 / n)}
          END {printf " %.1f calls/request:%s\n", t / n, top}'
    done
  }
  hz=$(getconf CLK_TCK)
  printf '\n== new-tunnel requests, sequential (%s per path, the paths taking turns)\n' "$SEQ"
  for round in 1 2 3; do
    for path in ostrel shadowsocks; do seq_costs "$path" "$SEQ"; done
  done
  printf -- '-- system calls per request (%s requests)\n' "$SEQ"
  for path in ostrel shadowsocks; do echo "$path"; syscalls "$path" "$SEQ"; done
  for mode in down up seq; do
    perf record -q -e cpu-clock -F 2000 -g -p "$proxy_pid" -o "$prof/proxy-$mode.data" 2>/dev/null &
    rec1=$!
    perf record -q -e cpu-clock -F 2000 -g -p "$gw_pid" -o "$prof/gateway-$mode.data" 2>/dev/null &
    rec2=$!
    sleep 0.5
    if [ "$mode" = seq ]; then
      mbps="$("$bin/ostrel-loadgen" seq "${args[@]}" --count "$((SEQ * 5))" | field median_ms) ms a request"
    else
      mbps="$(run_bulk "$mode" "${args[@]}") MB/s"
    fi
    kill -INT "$rec1" "$rec2"
    wait "$rec1" "$rec2" 2>/dev/null || true
    echo "bench: profiled $mode at $mbps" >&2
    for who in proxy gateway; do
      # Wide columns are squeezed; libcrypto has no symbols, so a summary
      # by library comes first.
      tidy() { sed -E '/^$/d; s/ +- +- *$//; s/ +$//; s/ {2,}/  /g'; }
      perf report -q -i "$prof/$who-$mode.data" --no-children --sort dso -g none \
        2>/dev/null | tidy >"$prof/$who-$mode.dso.txt"
      perf report -q -i "$prof/$who-$mode.data" --no-children --sort dso,symbol \
        --percent-limit 0.3 -g none 2>/dev/null | tidy >"$prof/$who-$mode.txt"
      perf report -q -i "$prof/$who-$mode.data" --children --sort symbol \
        --percent-limit 2 -g caller 2>/dev/null | tidy >"$prof/$who-$mode.children.txt"
      printf '\n== %s, %s: self time by library\n' "$who" "$mode"
      head -n 6 "$prof/$who-$mode.dso.txt"
      printf -- '-- by function (top 15; all in %s, callers in %s)\n' \
        "$prof/$who-$mode.txt" "$prof/$who-$mode.children.txt"
      head -n 15 "$prof/$who-$mode.txt"
    done
  done
  exit 0
fi

declare -A down_t up_t ticks_path ticks_local bytes_path
down_d=()
up_d=()
for path in $PATHS; do ticks_path[$path]=0; ticks_local[$path]=0; bytes_path[$path]=0; done
hz=$(getconf CLK_TCK)
echo "bench: bulk transfers ($RUNS runs of $BULK_BYTES bytes each way, paths: $PATHS)" >&2
for i in $(seq "$RUNS"); do
  down_d+=("$(run_bulk down "${direct[@]}")")
  up_d+=("$(run_bulk up "${direct[@]}")")
  for path in $PATHS; do
    read -ra args <<<"${path_args[$path]}"
    read -ra ps <<<"${path_pids[$path]}"
    for mode in down up; do
      t0=$(cpu_ticks "${ps[@]}")
      l0=$(cpu_ticks "${ps[0]}")
      v=$(run_bulk "$mode" "${args[@]}")
      t1=$(cpu_ticks "${ps[@]}")
      l1=$(cpu_ticks "${ps[0]}")
      if [ "$mode" = down ]; then down_t[$path]+="$v "; else up_t[$path]+="$v "; fi
      ticks_path[$path]=$(( ${ticks_path[$path]} + t1 - t0 ))
      ticks_local[$path]=$(( ${ticks_local[$path]} + l1 - l0 ))
      bytes_path[$path]=$(( ${bytes_path[$path]} + BULK_BYTES ))
    done
  done
done
md_d=$(printf '%s\n' "${down_d[@]}" | median)
mu_d=$(printf '%s\n' "${up_d[@]}" | median)
per_gib() { awk -v t="$1" -v hz="$hz" -v b="$2" 'BEGIN {printf "%.2f", (t / hz) / (b / 1073741824)}'; }

# In RUNS rounds, each path (direct first) in turn, so that a busy moment of
# a shared machine falls on all of them alike; the figure is the median of
# the rounds' medians.
echo "bench: $RUNS rounds of $SEQ sequential requests, each on a new connection" >&2
seq_ds=()
declare -A seq_ts seq_t
for i in $(seq "$RUNS"); do
  seq_ds+=("$("$bin/ostrel-loadgen" seq "${direct[@]}" --count "$SEQ" | field median_ms)")
  for path in $PATHS; do
    read -ra args <<<"${path_args[$path]}"
    seq_ts[$path]+="$("$bin/ostrel-loadgen" seq "${args[@]}" --count "$SEQ" | field median_ms) "
  done
done
seq_d=$(printf '%s\n' "${seq_ds[@]}" | median)
for path in $PATHS; do seq_t[$path]=$(printf '%s\n' ${seq_ts[$path]} | median); done

declare -A hold_rows
for path in $PATHS; do
  read -ra args <<<"${path_args[$path]}"
  read -ra ps <<<"${path_pids[$path]}"
  counts=$PEER_HOLDS
  case $path in ostrel | base*) counts=$HOLDS ;; esac
  for n in $counts; do
    echo "bench: $path: holding $n connections" >&2
    sleep 1
    base=$(rss_kib "${ps[@]}")
    base_local=$(rss_kib "${ps[0]}")
    thr0=$(threads "${ps[0]}")
    fifo="$work/hold.$path.$n"
    mkfifo "$fifo"
    "$bin/ostrel-loadgen" hold "${args[@]}" --count "$n" --parallel 200 --limit-ms 60000 \
      <"$fifo" >"$work/logs/hold.$path.$n.out" 2>"$work/logs/hold.$path.$n.err" &
    hold_pid=$!
    exec 7>"$fifo"
    wait_line_long() { for _ in $(seq 3000); do grep -q "^held" "$1" && return 0; sleep 0.1; done; return 1; }
    wait_line_long "$work/logs/hold.$path.$n.out" || true
    sleep 1
    held=$(field held <"$work/logs/hold.$path.$n.out")
    now=$(rss_kib "${ps[@]}")
    now_local=$(rss_kib "${ps[0]}")
    thr=$(threads "${ps[0]}")
    per=$(awk -v a="$now" -v b="$base" -v la="$now_local" -v lb="$base_local" -v n="${held:-0}" \
      'BEGIN {if (n > 0) printf "%.1f (%.1f)", (a - b) / n, (la - lb) / n; else print "n/a"}')
    kill -0 "${ps[0]}" 2>/dev/null || thr="ended"
    failed=$(field failed <"$work/logs/hold.$path.$n.out")
    hold_rows[$path]+="$n|${held:-0}${failed:+ ($failed failed)}|$per|$thr0→$thr;"
    exec 7>&-
    wait "$hold_pid" 2>/dev/null || true
    rm -f "$fifo"
  done
done

printf '\nDescriptor limit per process: %s. Direct: download %s MB/s, upload %s MB/s, new-connection request %s ms (medians).\n' \
  "$(ulimit -n)" "$md_d" "$mu_d" "$seq_d"
printf 'Ratios are against the direct transfer of the same run; CPU counts the path'"'"'s own processes (local side + server side), the local side alone in brackets.\n'
printf '\n| path | download MB/s (×direct) | upload MB/s (×direct) | CPU s/GiB (local side) | new-connection request ms (×direct) | held connections: held / KiB each (local side) / local threads before→after |\n'
printf '|---|---|---|---|---|---|\n'
for path in $PATHS; do
  d=$(printf '%s\n' ${down_t[$path]} | median)
  u=$(printf '%s\n' ${up_t[$path]} | median)
  holds=""
  IFS=';' read -ra rows <<<"${hold_rows[$path]}"
  for row in "${rows[@]}"; do
    IFS='|' read -r n held per thr <<<"$row"
    holds+="$n: $held / $per / $thr; "
  done
  printf '| %s | %s (%s) | %s (%s) | %s (%s) | %s (%s) | %s |\n' "${path_label[$path]}" \
    "$d" "$(ratio "$d" "$md_d")" "$u" "$(ratio "$u" "$mu_d")" \
    "$(per_gib "${ticks_path[$path]}" "${bytes_path[$path]}")" \
    "$(per_gib "${ticks_local[$path]}" "${bytes_path[$path]}")" \
    "${seq_t[$path]}" "$(ratio "${seq_t[$path]}" "$seq_d")" "${holds%; }"
done
printf '\nGoals for ostrel-win: download >= 0.26x, upload >= 0.50x, CPU <= 2.6 s/GiB, new tunnel <= 3.0x, <= 14 KiB per held tunnel, threads flat, 10000 held.\n'
