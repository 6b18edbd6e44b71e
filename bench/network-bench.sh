#!/usr/bin/env bash
# Benchmark of the network cases: how a path's new tunnels fare when the
# network under them changes, goes stale or goes silent, on real kernel TCP
# between two namespaces (scripts/netns.sh), over a link with a delay.
# ostrel-win is measured beside shadowsocks-libev (ss-local -> ss-server,
# AES-192-CFB) in the same run.
#
#   bash bench/network-bench.sh        (as root) prints a table
#
# Each path gets a fresh bed (near and far namespaces joined by a veth):
#   far:  ostrel-origin on far's 127.0.0.1; for ostrel-win the gateway on
#         far's 127.0.0.1 (tunnel and API ports) behind two delay relays
#         (ostrel-delay-relay, LINK_MS each way, a new connection's start
#         a TCP handshake across it) listening on FAR_ADDR, the
#         key's gateway being FAR_ADDR with the relays' ports; for
#         shadowsocks ss-server on far's 127.0.0.1 behind one delay relay.
#   near: ostrel-win (its key file beside it, trace log on) or ss-local
#         pointing at the relay; every client run (ostrel-loadgen) too.
# So the kernel connection the cases hit is the local side's to the relay
# (near <-> far), and the relay adds LINK_MS each way (a round trip, RT, is
# 2 x LINK_MS plus the link's own).
#
# Cases, in this order, per path; a "page" is six new tunnels at once, one
# small request each (ostrel-loadgen wave), each request given up after
# PAGE_LIMIT_MS; its figures are the time until all six are answered and
# the slowest single request:
#   1. warm-up: 8 sequential requests on new tunnels, then a page;
#   2. the page before;
#   3. netns.sh change (the old address kept), 0.5 s, a page;
#   4. netns.sh change --remove-old (a second change), 0.5 s, a page;
#   5. netns.sh stale (the connections of the moment silently dead, no
#      notice), a page at once;
#   6. a download (/bytes/2000000000, read steadily) through a tunnel,
#      netns.sh cut under it: the time from the cut until the client's
#      connection ends, at most 60 s; then restore, a pause (SETTLE_SECONDS)
#      and a page to see the path has come back (in the notes);
#   7. netns.sh cut, at once a page with a 60 s limit per request, restore
#      CUT_SECONDS after the cut: when the requests finished, counted from
#      the cut, and how many failed;
#   8. the page right after case 7 ends;
#   9. netns.sh stale again, 2.5 s, a page (a ready connection is probed
#      every second: by then a dead one is known and not handed out).
# Every client run and command has a limit of its own: a hung request or
# process never holds the benchmark up.
#
# Environment: LINK_MS (default 25), LINK_CONNECT_MS (a new connection's
# start, 3 x LINK_MS: see ostrel-delay-relay), CUT_SECONDS (20), PATHS (default
# "ostrel shadowsocks"; "ostrel-warmN" is ostrel-win with at most N warm
# tunnels), BASE_BIN (directories, each with another build's ostrel-win and
# ostrel-gateway, measured as path "base" (several: base0, base1, ...)
# beside this build), PAGE_LIMIT_MS (30000), SETTLE_SECONDS (pause between
# cases, 2). Logs, the proxies' trace logs and each path's event times (to
# line them up with the trace) go to build/bench/network/logs/. Needs root.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

LINK_MS=${LINK_MS:-25}
LINK_CONNECT_MS=${LINK_CONNECT_MS:-$((3 * LINK_MS))}
CUT_SECONDS=${CUT_SECONDS:-20}
PATHS=${PATHS:-"ostrel shadowsocks"}
PAGE_LIMIT_MS=${PAGE_LIMIT_MS:-30000}
SETTLE_SECONDS=${SETTLE_SECONDS:-2}
CAP_MS=60000           # case 6's cap
CUT_LIMIT_MS=60000     # case 7's limit per request
DOWNLOAD_BYTES=2000000000
bases=()
for dir in ${BASE_BIN:-}; do bases+=("$dir"); done
declare -A base_dir
if ((${#bases[@]} == 1)); then
  base_dir[base]=${bases[0]}
  PATHS="base $PATHS"
else
  for ((i = ${#bases[@]} - 1; i >= 0; i--)); do
    base_dir[base$i]=${bases[$i]}
    PATHS="base$i $PATHS"
  done
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "network-bench: needs root (network namespaces)" >&2
  exit 2
fi

bash scripts/setup.sh --with shadowsocks-libev
# lib.sh's messages start with lib_tag.
# shellcheck disable=SC2034
lib_tag=network-bench
# shellcheck source=bench/lib.sh
source bench/lib.sh
build_programs release ostrel_win ostrel_keytool ostrel_gateway ostrel_origin ostrel_loadgen \
  ostrel_delay_relay

export OSTREL_MAGIC_KEY="${OSTREL_MAGIC_KEY:-$(openssl rand -hex 16)}"
export OSTREL_KEYFILE_KEY="${OSTREL_KEYFILE_KEY:-$(openssl rand -hex 16)}"
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

bin="$root/build/bin"
work="$root/build/bench/network"
logs="$work/logs"
rm -rf "$work"
mkdir -p "$logs"

netns() { timeout 30 bash "$root/scripts/netns.sh" "$@"; }
bed=""  # the bed of the path being measured
cleanup() {
  stop_started
  started_pids=()
  if [ -n "$bed" ]; then netns down "$bed" || true; fi
  bed=""
}
trap cleanup EXIT
trap 'exit 130' INT TERM

rtt=$((2 * LINK_MS))
now_ms() { date +%s%3N; }
# A time in ms with its round trips: "312 (6.2)".
ms_rt() { awk -v v="$1" -v r="$rtt" 'BEGIN {printf "%.0f (%.1f)", v, v / r}'; }

# now_text: the time of day to the millisecond.
now_text() {
  local t=$EPOCHREALTIME
  printf '%(%H:%M:%S)T.%s' "${t%[.,]*}" "${t: -6:3}"
}

# stamp: standard input to standard output, each line after the time it came
# (no process started per line: the stamps keep up with a busy log).
stamp() {
  local line t
  while IFS= read -r line || [ -n "$line" ]; do
    t=$EPOCHREALTIME
    printf '%(%H:%M:%S)T.%s %s\n' "${t%[.,]*}" "${t: -6:3}" "$line"
  done
}

# event TEXT: the moment of a step, stamped as the trace log's lines are, to
# line the proxy's trace log up with the cases.
event() {
  echo "$(now_text) $*" >>"$logs/$path-events.txt"
  echo "network-bench: $path: $*" >&2
}

# loadgen SECONDS ARG...: ostrel-loadgen inside near, killed after SECONDS.
loadgen() {
  local secs=$1
  shift
  timeout "$secs" bash "$root/scripts/netns.sh" exec "$bed" near "$bin/ostrel-loadgen" "$@"
}

# in_side SIDE OUT ERR COMMAND...: a long-running process inside SIDE.
in_side() {
  local side=$1 out=$2 err=$3
  shift 3
  start_bg "$out" "$err" bash "$root/scripts/netns.sh" exec "$bed" "$side" "$@"
}

# wait_listen SIDE PORT: until something listens on PORT inside SIDE.
wait_listen() { wait_listening "$2" bash "$root/scripts/netns.sh" exec "$bed" "$1"; }

# relay NAME PORT: a delay relay on FAR_ADDR to far's 127.0.0.1:PORT; sets
# relay_port.
relay() {
  local log="$logs/$path-relay-$1"
  in_side far "$log.out" "$log.err" "$bin/ostrel-delay-relay" \
    --listen "$FAR_ADDR:0" --to "127.0.0.1:$2" --delay-ms "$LINK_MS" --connect-ms "$LINK_CONNECT_MS"
  relay_port=$(wait_line "$log.out" "listening ")
  relay_port=${relay_port##*:}
}

# The far namespace is the bed's own: fixed ports are free there.
GW_PORT=17001 API_PORT=17002 SS_PORT=17003 SOCKS_PORT=17004

start_ostrel() {  # bin dir[, start-up options]: sets `args`
  local dir=$1 options=${2:-} gw_relay
  local app="$work/$path"
  mkdir -p "$app"
  cp "$dir/ostrel-win" "$app/"
  relay gateway "$GW_PORT"
  gw_relay=$relay_port
  relay api "$API_PORT"
  bench_key "$gw_relay" "$relay_port" '"tunnel.localhost"' "$options" |
    sed "s/\"host\": \"127.0.0.1\"/\"host\": \"$FAR_ADDR\"/" >"$app/key.json"
  issue_key "$app/key.json" "$app/key.txt" "$app" >/dev/null
  in_side far "$logs/$path-gateway.out" "$logs/$path-gateway.err" "$dir/ostrel-gateway" \
    --listen "127.0.0.1:$GW_PORT" --api "127.0.0.1:$API_PORT" --key-file "$app/key.txt"
  wait_line "$logs/$path-gateway.out" "listening tunnel " >/dev/null
  wait_line "$logs/$path-gateway.out" "listening api " >/dev/null
  # The trace log goes through a pipe that stamps each line to the
  # millisecond (the proxy's own stamps are to the second).
  mkfifo "$work/$path-trace"
  stamp <"$work/$path-trace" >"$logs/$path-proxy.err" &
  started_pids+=("$!")
  start_proxy "$app" "$logs/$path-proxy.out" "$work/$path-trace" 20 -- \
    bash "$root/scripts/netns.sh" exec "$bed" near env -u BRINXROOT OSTREL_TRACE=1 "$app/ostrel-win"
  args=(--proxy "$proxy_addr" --target "tunnel.localhost:$origin_port")
}

start_shadowsocks() {  # sets `args`
  local password
  password=$(openssl rand -hex 12)
  in_side far "$logs/$path-ss-server.out" "$logs/$path-ss-server.err" \
    ss-server -s 127.0.0.1 -p "$SS_PORT" -k "$password" -m aes-192-cfb -n 65536
  wait_listen far "$SS_PORT"
  relay ss "$SS_PORT"
  in_side near "$logs/$path-ss-local.out" "$logs/$path-ss-local.err" \
    ss-local -s "$FAR_ADDR" -p "$relay_port" -b 127.0.0.1 -l "$SOCKS_PORT" -k "$password" \
    -m aes-192-cfb -n 65536
  wait_listen near "$SOCKS_PORT"
  args=(--socks5 "127.0.0.1:$SOCKS_PORT" --target "127.0.0.1:$origin_port")
}

is_ostrel() { case $1 in ostrel | ostrel-warm[0-9]* | base*) return 0 ;; esac; return 1; }

# Results, by "path,case": the cell; and the figures the goals use, by
# "path,what".
declare -A cell fig notes

# page: one page (six new tunnels at once, PAGE_LIMIT_MS each); sets page_all,
# page_slowest (ms; "none" when nothing was answered), page_failed and
# page_out (the client's output; empty when it did not run to its end).
page() {
  page_out=$(loadgen $((PAGE_LIMIT_MS / 1000 + 30)) wave "${args[@]}" --parallel 6 \
    --limit-ms "$PAGE_LIMIT_MS" \
    2>>"$logs/$path-loadgen.err") || true
  page_all=$(field all_ms <<<"$page_out")
  page_slowest=$(field slowest_ms <<<"$page_out")
  page_failed=$(field failed <<<"$page_out")
  echo "$page_out" >>"$logs/$path-loadgen.out"
}

# page_cell: the last page's figures as a cell.
page_cell() {
  if [ -z "$page_all" ]; then echo "client error"; return; fi
  local c
  if [ "$page_slowest" = none ]; then
    c="none answered"
  else
    c="all $(ms_rt "$page_all") · slowest $(ms_rt "$page_slowest")"
  fi
  if [ "${page_failed:-0}" != 0 ]; then c+=" · **$page_failed failed**"; fi
  echo "$c"
}

# keep_page NAME: the last page's figures for the goals.
keep_page() {
  fig[$path,$1.all]=${page_all:-}
  fig[$path,$1.slowest]=${page_slowest:-}
  fig[$path,$1.failed]=${page_failed:-}
}

settle() { sleep "$SETTLE_SECONDS"; }

measure() {
  local out n
  # 1. Warm-up.
  event "1 warm-up"
  out=$(loadgen 120 seq "${args[@]}" --count 8 2>>"$logs/$path-loadgen.err") || true
  echo "$out" >>"$logs/$path-loadgen.out"
  page
  if [ -n "$(field median_ms <<<"$out")" ]; then
    cell[$path,1]="sequential: median $(ms_rt "$(field median_ms <<<"$out")") · slowest $(
      ms_rt "$(field p90_ms <<<"$out")"); page: $(page_cell)"
  else
    cell[$path,1]="sequential: client error; page: $(page_cell)"
  fi
  settle

  # 2. The page before.
  event "2 page before"
  page
  cell[$path,2]=$(page_cell)
  keep_page before
  settle

  # 3. and 4. After a change of address, the old one kept, then removed.
  for n in 3 4; do
    if [ "$n" = 3 ]; then
      event "3 change"
      netns change "$bed" >>"$logs/$path-netns.out"
    else
      event "4 change --remove-old"
      netns change "$bed" --remove-old >>"$logs/$path-netns.out"
    fi
    sleep 0.5
    event "$n page"
    page
    cell[$path,$n]=$(page_cell)
    keep_page "case$n"
    settle
  done

  # 5. After the connections of the moment died without notice.
  event "5 stale"
  netns stale "$bed"
  event "5 page"
  page
  cell[$path,5]=$(page_cell)
  keep_page stale
  settle

  # 6. A tunnel answering when the link dies.
  event "6 download"
  local dl="$logs/$path-download"
  : >"$dl.out"
  # Started here, not through loadgen(): the pid is timeout's, which passes
  # a kill on to the client.
  timeout $((CAP_MS / 1000 + 150)) bash "$root/scripts/netns.sh" exec "$bed" near \
    "$bin/ostrel-loadgen" until-closed "${args[@]}" --bytes "$DOWNLOAD_BYTES" \
    --limit-ms $((CAP_MS + 120000)) >"$dl.out" 2>"$dl.err" &
  local dl_pid=$! cut_ms ended end
  if wait_line "$dl.out" "receiving" 30 >/dev/null; then
    sleep 1  # downloading steadily
    netns cut "$bed"
    cut_ms=$(now_ms)
    event "6 cut"
    while ! grep -q '^end ' "$dl.out" && kill -0 "$dl_pid" 2>/dev/null &&
      (($(now_ms) - cut_ms < CAP_MS)); do sleep 0.05; done
    if ! grep -q '^end ' "$dl.out" && kill -0 "$dl_pid" 2>/dev/null; then
      kill "$dl_pid" 2>/dev/null || true
      wait "$dl_pid" 2>/dev/null || true
      cell[$path,6]="> 60 s"
      fig[$path,cut_end]=$((CAP_MS + 1))
    else
      wait "$dl_pid" 2>/dev/null || true
      ended=$(field ended_at_ms <"$dl.out")
      end=$(sed -n 's/^end //p' "$dl.out")
      if [ -n "$ended" ]; then
        cell[$path,6]="$(ms_rt $((ended - cut_ms))) ($end)"
        fig[$path,cut_end]=$((ended - cut_ms))
      else
        cell[$path,6]="client error"
      fi
    fi
    event "6 ended: $(tr '\n' ' ' <"$dl.out")"
  else
    kill "$dl_pid" 2>/dev/null || true
    wait "$dl_pid" 2>/dev/null || true
    cell[$path,6]="the download did not start"
  fi
  netns restore "$bed"
  event "6 restore"
  sleep "$SETTLE_SECONDS"
  event "6 page after the restore"
  page
  notes[$path]="after case 6's restore and a ${SETTLE_SECONDS} s pause, a page: $(page_cell)"
  settle

  # 7. Requests made at a silent cut's start.
  netns cut "$bed"
  cut_ms=$(now_ms)
  event "7 cut"
  local wave="$logs/$path-cut-page"
  timeout $((CUT_LIMIT_MS / 1000 + 30)) bash "$root/scripts/netns.sh" exec "$bed" near \
    "$bin/ostrel-loadgen" wave "${args[@]}" --parallel 6 --limit-ms "$CUT_LIMIT_MS" \
    >"$wave.out" 2>"$wave.err" &
  local wave_pid=$!
  sleep "$(awk -v c="$CUT_SECONDS" -v e=$(($(now_ms) - cut_ms)) 'BEGIN {s = c - e / 1000; print (s > 0 ? s : 0)}')"
  netns restore "$bed"
  event "7 restore"
  wait "$wave_pid" 2>/dev/null || true
  event "7 page ended"
  local start_at offset
  start_at=$(field start_at_ms <"$wave.out")
  if [ -n "$start_at" ] && [ -n "$(field all_ms <"$wave.out")" ]; then
    offset=$((start_at - cut_ms))
    # Every request's end, counted from the cut.
    local ends
    ends=$(awk -v o="$offset" '$1 == "request" {printf "%s%.0f%s", sep, o + $4, ($3 == "failed" ? " (failed)" : ""); sep = ", "}' "$wave.out")
    local all failed
    all=$(awk -v o="$offset" -v a="$(field all_ms <"$wave.out")" 'BEGIN {print o + a}')
    failed=$(field failed <"$wave.out")
    cell[$path,7]="all done $(ms_rt "$all") after the cut"
    if [ "$failed" != 0 ]; then cell[$path,7]+=" · **$failed failed**"; fi
    notes[$path]+="; case 7, each request's end after the cut (ms): $ends"
    fig[$path,cut_page.all]=$all
    fig[$path,cut_page.failed]=$failed
  else
    cell[$path,7]="client error"
  fi

  # 8. The page after the restore.
  event "8 page after the restore"
  page
  cell[$path,8]=$(page_cell)
  keep_page after
  settle

  # 9. The connections of the moment die again; the page comes once a ready
  # connection's probe (every second) has had time to go unanswered.
  event "9 stale"
  netns stale "$bed"
  sleep 2.5
  event "9 page"
  page
  cell[$path,9]=$(page_cell)
  keep_page stale_later
  event "done"
}

echo "network-bench: link of $LINK_MS ms each way, cut of $CUT_SECONDS s; paths: $PATHS" >&2
beds=0
for path in $PATHS; do
  bed="nb$$-$((++beds))"
  up=$(netns up "$bed")
  FAR_ADDR=$(sed -n 's/^FAR_ADDR=//p' <<<"$up")
  echo "$up" >"$logs/$path-netns.out"
  # The kernel adds the veth's IPv6 link-local address once its duplicate
  # check is over, a second or two after the link comes up: a proxy that
  # started before would take it for a network change in mid-warm-up.
  for _ in $(seq 100); do
    [ -z "$(netns exec "$bed" near ip -6 addr show tentative)$(netns exec "$bed" far ip -6 addr show tentative)" ] && break
    sleep 0.1
  done
  in_side far "$logs/$path-origin.out" "$logs/$path-origin.err" "$bin/ostrel-origin" \
    --listen 127.0.0.1:0 --name bench
  origin_port=$(wait_line "$logs/$path-origin.out" "listening ")
  origin_port=${origin_port##*:}
  case $path in
    ostrel) start_ostrel "$bin" ;;
    ostrel-warm[0-9]*) start_ostrel "$bin" " --warm-tunnels=${path#ostrel-warm}" ;;
    base*) start_ostrel "${base_dir[$path]}" ;;
    shadowsocks) start_shadowsocks ;;
    *) echo "network-bench: unknown path $path" >&2; exit 2 ;;
  esac
  measure
  cleanup
done

label() {
  case $1 in
    ostrel) echo "ostrel-win" ;;
    ostrel-warm*) echo "ostrel-win, ≤ ${1#ostrel-warm} warm" ;;
    base*) echo "$1 (${base_dir[$1]})" ;;
    shadowsocks) echo "shadowsocks-libev" ;;
  esac
}
rows=(
  "1. warm-up: 8 sequential new tunnels, then a page"
  "2. page before"
  "3. after a change, old address kept"
  "4. after a change, old address removed"
  "5. after the connections of the moment died (no notice)"
  "6. a tunnel answering when the link dies: cut → connection ended"
  "7. requests made at a ${CUT_SECONDS} s silent cut's start (60 s limit each)"
  "8. the page after the restore"
  "9. 2.5 s after the connections of the moment died (no notice)"
)
printf '\nLink of %s ms each way (round trip %s ms); ms (round trips). A page: six new tunnels at once, one request each: all = until all six answered, slowest = the slowest request.\n\n' \
  "$LINK_MS" "$rtt"
header="| case |"
rule="|---|"
for path in $PATHS; do header+=" $(label "$path") |"; rule+="---|"; done
echo "$header"
echo "$rule"
for i in "${!rows[@]}"; do
  line="| ${rows[$i]} |"
  for path in $PATHS; do line+=" ${cell[$path,$((i + 1))]:-n/a} |"; done
  echo "$line"
done
echo
for path in $PATHS; do echo "- $(label "$path"): ${notes[$path]:-}"; done

# The goals for ostrel-win, checked against the figures above.
verdict() { if awk "BEGIN {exit !($1)}"; then echo "met"; else echo "**missed**"; fi; }
for path in $PATHS; do
  is_ostrel "$path" || continue
  before=${fig[$path,before.all]:-}
  [ -n "$before" ] || { echo "- $(label "$path"): no page before, goals not checked"; continue; }
  checks=""
  for c in case3 case4; do
    a=${fig[$path,$c.all]:-1e12} s=${fig[$path,$c.slowest]:-none} f=${fig[$path,$c.failed]:-1}
    [ "$s" = none ] && s=1e12
    checks+="${c#case}: $(awk -v a="$a" -v b="$before" 'BEGIN {printf "%.2f", a / b}')x the page before, slowest $(printf '%.0f' "$s") ms (≤ 2x, none over 2 s, none failed: $(verdict "$a <= 2 * $before && $s <= 2000 && $f == 0")); "
  done
  s=${fig[$path,stale.slowest]:-none}
  [ "$s" = none ] && s=1e12
  bs=${fig[$path,before.slowest]}
  # A tunnel that took a connection in the second after it died silently
  # waits for that connection's drop (its bytes are never sent twice).
  checks+="5: slowest $(printf '%.0f' "$s") ms (≤ 20 s, none failed: $(verdict "$s <= 20000 && ${fig[$path,stale.failed]:-1} == 0")); "
  s=${fig[$path,stale_later.slowest]:-none}
  [ "$s" = none ] && s=1e12
  checks+="9: slowest $(printf '%.0f' "$s") ms (≤ 2 s: $(verdict "$s <= 2000 && ${fig[$path,stale_later.failed]:-1} == 0")); "
  e=${fig[$path,cut_end]:-1e12}
  checks+="6: $(awk -v e="$e" 'BEGIN {printf (e > 6e4 ? "> 60" : "%.1f"), e / 1000}') s (≤ 20 s: $(verdict "$e <= 20000")); "
  a=${fig[$path,after.all]:-1e12}
  checks+="8: $(awk -v a="$a" -v b="$before" 'BEGIN {printf "%.2f", a / b}')x the page before (as fast: $(verdict "$a <= 1.5 * $before && ${fig[$path,after.failed]:-1} == 0"))"
  echo "- goals, $(label "$path"): $checks"
done
echo
echo "Logs, trace logs and event times: $logs"
