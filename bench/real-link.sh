#!/usr/bin/env bash
# The link benchmark's new tunnels and page load on a link with a real delay:
# two network namespaces joined at the IP layer by bench/tun_link.py, which
# holds every packet LINK_MS each way, so the kernel's TCP on both ends pays
# for every handshake, acknowledgement and loss itself. It checks the model
# of bench/run-bench.sh --link (a relay between loopback sockets) against
# the real thing, for the paths: direct, ostrel-win (through its PAC script)
# and shadowsocks-libev.
#
#   bash bench/real-link.sh        (as root) prints a table
#
# far:  the page (bench/link_page.py) on every address, ostrel-origin and the
#       gateway (their ports carried to far's address by ostrel-delay-relay
#       with no delay) and ss-server; the page's hosts are loopback there (a mount
#       namespace of its own with its own /etc/hosts).
# near: ostrel-win, ss-local, ostrel-loadgen and headless Chromium (the direct
#       path maps the page's hosts to far's address).
# Per path, in ROUNDS rounds taking turns: LINK_SEQ (10) sequential requests
# on new tunnels and LOADS (4) page loads, each by a fresh Chromium. The
# figures are medians, in ms and in round trips (2 x LINK_MS).
#
# Environment: LINK_MS (25), ROUNDS (2), LOADS (4), LINK_SEQ (10), PATHS
# ("ostrel shadowsocks"; direct always). Logs go to build/bench/real-link/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

LINK_MS=${LINK_MS:-25}
ROUNDS=${ROUNDS:-2}
LOADS=${LOADS:-4}
LINK_SEQ=${LINK_SEQ:-10}
PATHS=${PATHS:-"ostrel shadowsocks"}
NEAR_ADDR=10.88.0.1 FAR_ADDR=10.88.0.2
GW_PORT=17001 API_PORT=17002 SS_PORT=17003 SOCKS_PORT=17004 PAGE_PORT=17005

if [ "$(id -u)" -ne 0 ]; then echo "real-link: needs root" >&2; exit 2; fi
if [ ! -c /dev/net/tun ]; then echo "real-link: no /dev/net/tun here" >&2; exit 2; fi
# The build's packages (Chromium among them) and the peer.
bash scripts/setup.sh --with shadowsocks-libev
# lib.sh's messages start with lib_tag.
# shellcheck disable=SC2034
lib_tag=real-link
# shellcheck source=bench/lib.sh
source bench/lib.sh
build_programs release ostrel_win ostrel_keytool ostrel_gateway ostrel_origin ostrel_loadgen \
  ostrel_delay_relay
bin="$root/build/bin"
export OSTREL_MAGIC_KEY="${OSTREL_MAGIC_KEY:-$(openssl rand -hex 16)}"
export OSTREL_KEYFILE_KEY="${OSTREL_KEYFILE_KEY:-$(openssl rand -hex 16)}"

work="$root/build/bench/real-link"
rm -rf "$work"
mkdir -p "$work/logs"
logs="$work/logs"
near="ostrelrl$$-near" far="ostrelrl$$-far"
cleanup() {
  stop_started
  ip netns pids "$near" 2>/dev/null | xargs -r kill 2>/dev/null || true
  ip netns pids "$far" 2>/dev/null | xargs -r kill 2>/dev/null || true
  ip netns del "$near" 2>/dev/null || true
  ip netns del "$far" 2>/dev/null || true
}
trap cleanup EXIT
for ns in "$near" "$far"; do
  ip netns add "$ns"
  ip -n "$ns" link set lo up
done
start_bg "$logs/link.out" "$logs/link.err" /usr/bin/python3 bench/tun_link.py \
  "$near" "$NEAR_ADDR" "$far" "$FAR_ADDR" "$LINK_MS"
link_pid=$started_pid
wait_line "$logs/link.out" "ready" >/dev/null

page_hosts="h1.bench.test,h2.bench.test,h3.bench.test,h4.bench.test,h5.bench.test,h6.bench.test"
{ echo "127.0.0.1 localhost"; tr ',' '\n' <<<"$page_hosts" | sed 's/^/127.0.0.1 /'; } \
  >"$work/hosts"
# in_far OUT ERR COMMAND...: a long-running process in far, the page's hosts
# loopback for it; in_near OUT ERR COMMAND...: one in near.
in_far() {
  local out=$1 err=$2
  shift 2
  start_bg "$out" "$err" ip netns exec "$far" unshare -m -- \
    sh -c 'mount --bind "$0" /etc/hosts && exec "$@"' "$work/hosts" "$@"
}
in_near() {
  local out=$1 err=$2
  shift 2
  start_bg "$out" "$err" ip netns exec "$near" "$@"
}

in_far "$logs/page.out" "$logs/page.err" /usr/bin/python3 bench/link_page.py "$PAGE_PORT" 0.0.0.0
wait_line "$logs/page.out" "listening " 30 >/dev/null
in_far "$logs/origin.out" "$logs/origin.err" "$bin/ostrel-origin" --listen 127.0.0.1:0 --name real
origin_port=$(wait_line "$logs/origin.out" "listening ")
origin_port=${origin_port##*:}
# expose PORT: far's loopback PORT on far's address too (the development
# tools listen on loopback only), through a relay with no delay of its own.
expose() {
  in_far "$logs/expose-$1.out" "$logs/expose-$1.err" "$bin/ostrel-delay-relay" \
    --listen "$FAR_ADDR:$1" --to "127.0.0.1:$1" --delay-ms 0 --connect-ms 0
  wait_line "$logs/expose-$1.out" "listening " >/dev/null
}
# The direct path's requests go to the origin on far's address.
expose "$origin_port"

declare -A path_args path_browser
path_args[direct]="--target $FAR_ADDR:$origin_port"
path_browser[direct]="--no-proxy-server|--host-resolver-rules=MAP *.bench.test $FAR_ADDR"
for path in $PATHS; do
  case $path in
    ostrel)
      app="$work/ostrel"
      mkdir -p "$app"
      cp "$bin/ostrel-win" "$app/"
      domains="\"tunnel.localhost\", \"${page_hosts//,/\", \"}\""
      bench_key "$GW_PORT" "$API_PORT" "$domains" |
        sed "s/\"host\": \"127.0.0.1\"/\"host\": \"$FAR_ADDR\"/" >"$app/key.json"
      issue_key "$app/key.json" "$app/key.txt" "$app" >/dev/null
      in_far "$logs/gateway.out" "$logs/gateway.err" "$bin/ostrel-gateway" \
        --listen "127.0.0.1:$GW_PORT" --api "127.0.0.1:$API_PORT" --key-file "$app/key.txt"
      wait_line "$logs/gateway.out" "listening tunnel " >/dev/null
      expose "$GW_PORT"
      expose "$API_PORT"
      start_proxy "$app" "$logs/ostrel.out" "$logs/ostrel.err" 20 -- \
        ip netns exec "$near" "$app/ostrel-win"
      path_args[ostrel]="--proxy $proxy_addr --target tunnel.localhost:$origin_port"
      path_browser[ostrel]="--proxy-pac-url=data:application/x-ns-proxy-autoconfig;base64,$(
        cd "$app" && ./ostrel-win pac "$proxy_addr")"
      ;;
    shadowsocks)
      password=$(openssl rand -hex 12)
      in_far "$logs/ss-server.out" "$logs/ss-server.err" \
        ss-server -s "$FAR_ADDR" -p "$SS_PORT" -k "$password" -m aes-192-cfb -n 65536
      in_near "$logs/ss-local.out" "$logs/ss-local.err" \
        ss-local -s "$FAR_ADDR" -p "$SS_PORT" -b 127.0.0.1 -l "$SOCKS_PORT" -k "$password" \
        -m aes-192-cfb -n 65536
      wait_listening "$SS_PORT" ip netns exec "$far"
      wait_listening "$SOCKS_PORT" ip netns exec "$near"
      path_args[shadowsocks]="--socks5 127.0.0.1:$SOCKS_PORT --target 127.0.0.1:$origin_port"
      path_browser[shadowsocks]="--proxy-server=socks5://127.0.0.1:$SOCKS_PORT"
      ;;
    *) echo "real-link: unknown path $path" >&2; exit 1 ;;
  esac
done
page_load() {  # PATH: the ms from the navigation's start to the load event
  local path=$1 ms
  ms=$(chromium_load "http://h1.bench.test:$PAGE_PORT/page?hosts=$page_hosts&port=$PAGE_PORT" \
    "${path_browser[$path]}" "$logs/chromium-$path.err" "$logs/pages-$path.html" \
    ip netns exec "$near")
  if [ -z "$ms" ]; then echo "real-link: $path: the page did not load" >&2; return 0; fi
  echo "$ms"
}

declare -A seq_med load_ms
rtt=$((2 * LINK_MS))
for round in $(seq "$ROUNDS"); do
  for path in direct $PATHS; do
    if ! kill -0 "$link_pid" 2>/dev/null; then
      echo "real-link: the link has gone (see $logs/link.err)" >&2
      exit 1
    fi
    read -ra args <<<"${path_args[$path]}"
    out=$(timeout 120 ip netns exec "$near" "$bin/ostrel-loadgen" seq "${args[@]}" \
      --count "$LINK_SEQ" 2>>"$logs/loadgen.err" | field median_ms || true)
    [ -n "$out" ] && seq_med[$path]+="$out "
    for _ in $(seq "$LOADS"); do load_ms[$path]+="$(page_load "$path") "; done
  done
  echo "real-link: round $round done" >&2
done

cell() {
  if [ $# = 0 ]; then echo "n/a"; return; fi
  printf '%s\n' "$@" | median | awk -v r="$rtt" '{printf "%.0f (%.2f)", $1, $1 / r}'
}
printf '\nReal link (TUN, %s ms each way, round trip %s ms), %s rounds; ms (round trips), medians.\n' \
  "$LINK_MS" "$rtt" "$ROUNDS"
printf '\n| path | new tunnel, sequential | page load (24 resources, 6 hosts) |\n|---|---|---|\n'
for path in direct $PATHS; do
  # shellcheck disable=SC2086
  printf '| %s | %s | %s |\n' "$path" "$(cell ${seq_med[$path]})" "$(cell ${load_ms[$path]})"
done
stop_one "$link_pid"
printf '\nThe link: %s\n' "$(tail -n 1 "$logs/link.err")"
