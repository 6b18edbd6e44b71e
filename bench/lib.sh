# Helpers shared by the benchmark and demo scripts (sourced). The scripts set
# `bin` (the directory of the programs) before starting anything; every
# process started here is recorded in `started_pids` (in this shell, never in
# a command substitution: the functions set variables instead of printing),
# and `stop_started` ends them all.

started_pids=()
# What the messages of these helpers start with.
lib_tag=${lib_tag:-bench}

# wait_line FILE PREFIX [SECONDS]: waits (10 s unless told) for a line
# starting with PREFIX in FILE and prints the rest of it. On a timeout it
# shows the end of FILE and of its .err sibling.
wait_line() {
  local tries=$(( ${3:-10} * 20 ))
  for _ in $(seq "$tries"); do
    if line=$(grep -m1 "^$2" "$1" 2>/dev/null); then echo "${line#"$2"}"; return 0; fi
    sleep 0.05
  done
  echo "$lib_tag: timed out waiting for '$2' in $1" >&2
  tail -n 20 "$1" "${1%.out}.err" >&2 2>/dev/null || true
  return 1
}

# A loopback port that nothing listens on right now.
free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 10000))
    if ! ss -Hltn "sport = :$p" | grep -q .; then echo "$p"; return; fi
  done
}

# The median of the numbers on standard input, one a line.
median() { sort -g | awk '{v[NR]=$1} END {if (NR%2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'; }

# field KEY: the value of the line "KEY VALUE" on standard input (the
# benchmark client's output).
field() { awk -v k="$1" '$1==k {print $2}'; }

# wait_listening PORT [COMMAND...]: waits (10 s) until something listens on
# PORT, looked at through COMMAND when given (e.g. one that enters a network
# namespace).
wait_listening() {
  local port=$1
  shift
  for _ in $(seq 200); do
    "$@" ss -Hltn "sport = :$port" | grep -q . && return 0
    sleep 0.05
  done
  echo "$lib_tag: nothing listens on port $port${1:+ (through $*)}" >&2
  return 1
}

# chromium_load URL FLAGS ERR HTML [COMMAND...]: one load of URL by a fresh
# headless Chromium with the extra FLAGS ("|" between them), run through
# COMMAND when given; its errors are appended to ERR and the page it ends
# with to HTML. Prints the ms from the navigation's start to the load event
# that the benchmark's page writes (bench/link_page.py), or nothing when the
# page did not load.
chromium_load() {
  local url=$1 flags err=$3 html=$4 profile
  IFS='|' read -ra flags <<<"$2"
  shift 4
  profile=$(mktemp -d)
  timeout 90 "$@" chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync \
    --user-data-dir="$profile" "${flags[@]}" --dump-dom "$url" 2>>"$err" |
    tee -a "$html" | sed -nE 's/.*LOADED ([0-9.]+)<.*/\1/p' || true
  rm -rf "$profile"
}

# build_programs PRESET TARGET...: configures PRESET and builds only these
# targets (the preset's tests and the rest are not needed to run them). The
# build's output goes to `build_out` (by default nowhere).
build_programs() {
  local preset=$1
  shift
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$(nproc)" --target "$@" >"${build_out:-/dev/null}"
}

# start_bg OUT ERR COMMAND...: runs COMMAND in the background with its
# standard output in OUT and error in ERR; its pid is recorded and left in
# `started_pid`.
start_bg() {
  local out=$1 err=$2
  shift 2
  # Emptied here, before the start, so that a wait never reads the last run's lines.
  if [ -f "$out" ]; then : >"$out"; fi
  "$@" >"$out" 2>"$err" &
  started_pid=$!
  started_pids+=("$started_pid")
}

# start_origin OUT ERR ARG...: an ostrel-origin on a free loopback port;
# sets `origin_port` (and `started_pid`).
start_origin() {
  local out=$1 err=$2 addr
  shift 2
  start_bg "$out" "$err" "$bin/ostrel-origin" --listen 127.0.0.1:0 "$@"
  addr=$(wait_line "$out" "listening ")
  origin_port=${addr##*:}
}

# bench_key GATEWAY_PORT API_PORT [DOMAINS [WINDOWS_ARGS]]: the benchmarks'
# key, one gateway, the domains (JSON strings, by default "tunnel.localhost")
# going to loopback, and the proxy's start-up options (none by default).
bench_key() {
  local args=""
  [ -n "${4:-}" ] && args=", \"args\": [{\"code\": \"windowsArgs\", \"value\": \"$4\"}]"
  cat <<JSON
{"userId": 7, "key": "bench-tunnel-key",
 "gateways": [[{"host": "127.0.0.1", "port": $1, "apiPort": $2}]],
 "domainRules": [{"originHost": "127.0.0.1", "domains": [${3:-"\"tunnel.localhost\""}]}]$args}
JSON
}

# issue_key JSON KEY_TXT [APP_DIR...]: issues the key described in the file
# JSON into KEY_TXT and writes it as the key file of each APP_DIR (the key
# tool's output on standard output).
issue_key() {
  local json=$1 key=$2 dir
  shift 2
  "$bin/ostrel-keytool" issue "$json" >"$key"
  for dir in "$@"; do "$bin/ostrel-keytool" write-keyfile "$dir" - <"$key"; done
}

# start_gateway OUT ERR ARG...: the development gateway (`gateway_bin`, by
# default $bin/ostrel-gateway) with these arguments; waits until its tunnel
# port, and its API port when --api is among them, listen. Sets `started_pid`.
start_gateway() {
  local out=$1 err=$2
  shift 2
  start_bg "$out" "$err" "${gateway_bin:-$bin/ostrel-gateway}" "$@"
  wait_line "$out" "listening tunnel " >/dev/null
  case " $* " in *" --api "*) wait_line "$out" "listening api " >/dev/null ;; esac
}

# start_proxy DIR OUT ERR [SECONDS] -- COMMAND...: runs `COMMAND start` in
# DIR (ostrel-win, or its launcher) and waits (10 s unless told) for its
# announcement; sets `proxy_addr`, `proxy_announcement` and `proxy_pid`.
start_proxy() {
  local dir=$1 out=$2 err=$3 secs=10
  shift 3
  if [ "$1" != "--" ]; then secs=$1; shift; fi
  shift
  if [ -f "$out" ]; then : >"$out"; fi
  (cd "$dir" && exec "$@" start >"$out" 2>"$err") &
  proxy_pid=$!
  started_pids+=("$proxy_pid")
  wait_line "$out" '{"command":"proxyInfo"' "$secs" >/dev/null
  proxy_announcement=$(grep -m1 '{"command":"proxyInfo"' "$out")
  proxy_addr=$(sed -E 's/.*"proxyAddr":"([^"]+)".*/\1/' <<<"$proxy_announcement")
}

# stop_one PID [SIGNAL]: ends one process started here (TERM unless told),
# waits for it and forgets it, so that a later stop_started never signals
# whatever process gets its pid next.
stop_one() {
  local pid=$1 i
  kill "-${2:-TERM}" "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  for i in "${!started_pids[@]}"; do
    if [ "${started_pids[$i]}" = "$pid" ]; then unset 'started_pids[i]'; fi
  done
}

# Ends every process started here (and whatever else the script recorded in
# started_pids) and waits for them.
stop_started() {
  local pid
  for pid in "${started_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
