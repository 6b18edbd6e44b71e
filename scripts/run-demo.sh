#!/usr/bin/env bash
# Sets everything up, builds, and runs the whole system on loopback: a small
# origin, the development gateway, a demo key issued with the key tool, and
# ostrel-win installed in a directory of its own (as ostrel-win-v1.0.0.exe,
# beside its key file) and started through the launcher ostrel-bootstrap.
# It prints the proxy's announcement and PAC script, makes one request through
# a covered host (tunnelled through the gateway) and one through an uncovered
# host (direct); then the gateway starts handing out a refreshed key, which
# the proxy's key updater picks up within one period (30 s): it downloads the
# newer archive and program, installs them beside itself and rewrites its key
# file, and the refreshed domain rules apply. It keeps running until
# interrupted; Ctrl-C ends the launcher, and with it the proxy.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/setup.sh
lib_tag=demo
source bench/lib.sh
# Only the programs the demo runs, with the build's progress shown.
build_out=/dev/stdout build_programs release \
  ostrel_win ostrel_bootstrap ostrel_gateway ostrel_keytool ostrel_origin

# Deployment settings: a deployment sets its own; the demo makes fresh ones.
export OSTREL_MAGIC_KEY="${OSTREL_MAGIC_KEY:-$(openssl rand -hex 16)}"
export OSTREL_KEYFILE_KEY="${OSTREL_KEYFILE_KEY:-$(openssl rand -hex 16)}"

bin="$root/build/bin"
demo="$root/build/demo"
gateway_port=17001   # as in scripts/demo/key.json
api_port=17002
refresh_after=10     # seconds after the gateway's start
rm -rf "$demo"
mkdir -p "$demo/app" "$demo/logs" "$demo/updates"
# The installed layout: the launcher beside a versioned program, the key file
# and the user-interface archive.
cp "$bin/ostrel-bootstrap" "$demo/app/"
cp "$bin/ostrel-win" "$demo/app/ostrel-win-v1.0.0.exe"
echo "demo user-interface archive 1.0.0" >"$demo/app/app.asar"

cleanup() {
  trap - EXIT INT TERM
  echo
  echo "==> stopping"
  if [ -n "${launcher_pid:-}" ] && kill -0 "$launcher_pid" 2>/dev/null; then
    # The proxy watches start.lock, which the launcher holds: once the
    # launcher is gone, even killed outright, the proxy ends by itself within
    # two seconds. (An interrupt from the terminal reaches the launcher too,
    # which passes it on; then both are gone already.)
    local proxy_pid start
    proxy_pid=$(pgrep -P "$launcher_pid" || true)
    kill -KILL "$launcher_pid" 2>/dev/null || true
    start=$(date +%s%N)
    if [ -n "$proxy_pid" ]; then
      # Ended: gone, or a zombie waiting for whoever adopted it.
      for _ in $(seq 100); do
        grep -qs '^State:[[:space:]]*[^Z[:space:]]' "/proc/$proxy_pid/status" || break
        sleep 0.05
      done
      if grep -qs '^State:[[:space:]]*[^Z[:space:]]' "/proc/$proxy_pid/status"; then
        echo "    ostrel-win did not end after its launcher; killing it"
        kill -KILL "$proxy_pid" 2>/dev/null || true
      else
        echo "    ostrel-bootstrap killed; ostrel-win ended on its own after" \
          "$(( ($(date +%s%N) - start) / 1000000 )) ms"
      fi
    fi
  fi
  stop_started
}
trap cleanup EXIT
trap 'exit 0' INT TERM

echo "==> origin"
start_origin "$demo/logs/origin.out" "$demo/logs/origin.err" --name demo-origin
echo "    http://127.0.0.1:$origin_port"

echo "==> demo key (scripts/demo/key.json), issued with ostrel-keytool"
issue_key scripts/demo/key.json "$demo/key.txt" "$demo/app"

echo "==> a refreshed key for later (ostrel-keytool bump): archive 1.1.0, program 1.0.1,"
echo "    and one more covered domain, refreshed.localhost"
"$bin/ostrel-keytool" bump - --ui-version 1.1.0 --proxy-version 1.0.1 --set \
  'domainRules=[{"originHost":"127.0.0.1","domains":["tunnel.localhost","*.tunnel.localhost",".demo.localhost","refreshed.localhost"]}]' \
  <"$demo/key.txt" >"$demo/key-2.txt"
# What the gateway serves with it: a newer archive and a newer program (this
# build's ostrel-win again, standing in for version 1.0.1).
echo "demo user-interface archive 1.1.0" >"$demo/updates/app.asar"
cp "$bin/ostrel-win" "$demo/updates/ostrel-win"

echo "==> development gateway on 127.0.0.1:$gateway_port (key updater API on $api_port);"
echo "    it hands out the refreshed key ${refresh_after} s after its start"
start_gateway "$demo/logs/gateway.out" "$demo/logs/gateway.err" \
  --listen "127.0.0.1:$gateway_port" --api "127.0.0.1:$api_port" \
  --key-file "$demo/key.txt" --next-key "$refresh_after:$demo/key-2.txt" \
  --ui-file "$demo/updates/app.asar" \
  --proxy-file "$demo/updates/ostrel-win" --proxy-version 1.0.1
gateway_started=$(date +%s)

echo "==> ostrel-bootstrap start (in $demo/app): starts the newest ostrel-win-v*.exe"
start_proxy "$demo/app" "$demo/logs/proxy.out" "$demo/logs/proxy.err" -- ./ostrel-bootstrap
launcher_pid=$proxy_pid
echo "    $proxy_announcement"

echo
echo "==> ostrel-win-v1.0.0.exe pac $proxy_addr"
pac=$(cd "$demo/app" && ./ostrel-win-v1.0.0.exe pac "$proxy_addr")
echo "$pac"
echo "--- decoded:"
base64 -d <<<"$pac"
echo

echo
echo "==> a covered host, tunnelled through the gateway:"
echo "    curl -x http://$proxy_addr http://tunnel.localhost:$origin_port/"
curl -sS --max-time 20 -x "http://$proxy_addr" "http://tunnel.localhost:$origin_port/"
echo "    (and through a CONNECT tunnel: curl -p -x http://$proxy_addr ...)"
curl -sS --max-time 20 -p -x "http://$proxy_addr" "http://tunnel.localhost:$origin_port/connect"
echo "    gateway log:"
sed 's/^/      /' "$demo/logs/gateway.err" | grep -E "connect|auth" | tail -n 4 || true

echo
echo "==> an uncovered host, relayed directly by the proxy:"
echo "    curl -x http://$proxy_addr http://127.0.0.1:$origin_port/"
curl -sS --max-time 20 -x "http://$proxy_addr" "http://127.0.0.1:$origin_port/"

echo
echo "==> key refresh: waiting for the proxy's key updater (a cycle every 30 s) to"
echo "    pick up the gateway's refreshed key..."
# Normally the second cycle: the updater keeps that cycle's connection open
# while the transfers the new key asked for are arriving.
old_sum=$(head -c 32 "$demo/key.txt")
new_sum=$(head -c 32 "$demo/key-2.txt")
refreshed=
for _ in $(seq 900); do
  if [ "$("$bin/ostrel-keytool" read-keyfile "$demo/app" 2>/dev/null | head -c 32)" = "$new_sum" ]; then
    refreshed=yes
    break
  fi
  sleep 0.1
done
if [ -z "$refreshed" ]; then
  echo "demo: the key was not refreshed" >&2
  tail -n 20 "$demo/logs/gateway.err" "$demo/logs/proxy.err" >&2
  exit 1
fi
echo "    refreshed $(( $(date +%s) - gateway_started - refresh_after )) s after the gateway began" \
  "handing out the new key. Gateway log:"
grep -E "now gets|sum request|sending the|sent in" "$demo/logs/gateway.err" | sed 's/^/      /'
echo "    key file sum: $old_sum -> $("$bin/ostrel-keytool" read-keyfile "$demo/app" | head -c 32)"
echo "    installed beside the program:"
(cd "$demo/app" && ls -l --time-style=+%T | tail -n +2 | sed 's/^/      /')
echo "    app.asar now reads: $(cat "$demo/app/app.asar")"

echo
echo "==> the refreshed rules apply: refreshed.localhost is now tunnelled"
echo "    curl -x http://$proxy_addr http://refreshed.localhost:$origin_port/"
curl -sS --max-time 20 -x "http://$proxy_addr" "http://refreshed.localhost:$origin_port/"
grep -m1 "(host refreshed.localhost)" "$demo/logs/gateway.err" | sed 's/^/      /' || true

echo
echo "==> everything worked. The next 'ostrel-bootstrap start' runs ostrel-win-v1.0.1.exe."
echo "    The system keeps running (logs in $demo/logs); point a browser at"
echo "    http://$proxy_addr or use the PAC script above. Ctrl-C stops everything: the"
echo "    launcher passes the interrupt on to the proxy; a launcher killed outright"
echo "    lets go of start.lock, and the proxy then ends within two seconds."
while true; do sleep 1; done
