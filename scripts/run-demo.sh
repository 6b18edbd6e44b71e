#!/usr/bin/env bash
# Sets everything up, builds, and runs the whole system on loopback: a small
# origin, the development gateway, a demo key issued with the key tool, and
# ostrel-win in a directory of its own with its key file. It prints the
# proxy's announcement and PAC script, makes one request through a covered
# host (tunnelled through the gateway) and one through an uncovered host
# (direct), and keeps running until interrupted (Ctrl-C stops everything).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"

# Deployment settings: a deployment sets its own; the demo makes fresh ones.
export OSTREL_MAGIC_KEY="${OSTREL_MAGIC_KEY:-$(openssl rand -hex 16)}"
export OSTREL_KEYFILE_KEY="${OSTREL_KEYFILE_KEY:-$(openssl rand -hex 16)}"

bin="$root/build/bin"
demo="$root/build/demo"
gateway_port=17001   # as in scripts/demo/key.json
api_port=17002
rm -rf "$demo"
mkdir -p "$demo/app" "$demo/logs"
cp "$bin/ostrel-win" "$demo/app/"

pids=()
cleanup() {
  trap - EXIT INT TERM
  echo
  echo "==> stopping"
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 0' INT TERM

# Waits for a line starting with $2 in file $1 and prints the rest of it.
wait_line() {
  local file=$1 prefix=$2
  for _ in $(seq 100); do
    if line=$(grep -m1 "^$prefix" "$file" 2>/dev/null); then
      echo "${line#"$prefix"}"
      return 0
    fi
    sleep 0.1
  done
  echo "demo: timed out waiting for '$prefix' in $file" >&2
  cat "$file" "${file%.out}.err" >&2 2>/dev/null || true
  return 1
}

echo "==> origin"
"$bin/ostrel-origin" --listen 127.0.0.1:0 --name demo-origin \
  >"$demo/logs/origin.out" 2>"$demo/logs/origin.err" &
pids+=($!)
origin=$(wait_line "$demo/logs/origin.out" "listening ")
origin_port=${origin##*:}
echo "    http://127.0.0.1:$origin_port"

echo "==> demo key (scripts/demo/key.json), issued with ostrel-keytool"
"$bin/ostrel-keytool" issue scripts/demo/key.json >"$demo/key.txt"
"$bin/ostrel-keytool" write-keyfile "$demo/app" - <"$demo/key.txt"

echo "==> development gateway on 127.0.0.1:$gateway_port (key updater API on $api_port)"
"$bin/ostrel-gateway" --listen "127.0.0.1:$gateway_port" --api "127.0.0.1:$api_port" \
  --key-file "$demo/key.txt" >"$demo/logs/gateway.out" 2>"$demo/logs/gateway.err" &
pids+=($!)
wait_line "$demo/logs/gateway.out" "listening api " >/dev/null

echo "==> ostrel-win start (in $demo/app)"
(cd "$demo/app" && exec ./ostrel-win start >"$demo/logs/proxy.out" 2>"$demo/logs/proxy.err") &
pids+=($!)
wait_line "$demo/logs/proxy.out" '{"command":"proxyInfo"' >/dev/null
announcement=$(grep -m1 proxyInfo "$demo/logs/proxy.out")
echo "    $announcement"
proxy_addr=$(sed -E 's/.*"proxyAddr":"([^"]+)".*/\1/' <<<"$announcement")

echo
echo "==> ostrel-win pac $proxy_addr"
pac=$(cd "$demo/app" && ./ostrel-win pac "$proxy_addr")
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
echo "==> both requests worked. The system keeps running (logs in $demo/logs);"
echo "    point a browser at http://$proxy_addr or use the PAC script above. Ctrl-C stops it."
while true; do
  sleep 3600 &
  wait $! || true
done
