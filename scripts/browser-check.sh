#!/usr/bin/env bash
# Headless Chromium through ostrel-win, as a user's browser would go through
# it: once configured with the proxy's PAC script (the covered host goes
# through a tunnel, other hosts straight), once with the proxy as its only
# proxy (the uncovered host relayed directly by ostrel-win). The page loads
# scripts whose URLs carry what pages write unescaped (| [ ] { } ^ \ ` and
# stray percent signs); every one must run, and each request must have
# reached the page server. Loopback only; every process is its own.
#
#   bash scripts/browser-check.sh [BIN_DIR]   (default build/bin)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bin=$(cd "${1:-build/bin}" && pwd)

command -v chromium >/dev/null || {  # normally installed by scripts/setup.sh
  echo "browser-check: installing chromium"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends chromium >/dev/null
}

export OSTREL_MAGIC_KEY="${OSTREL_MAGIC_KEY:-$(openssl rand -hex 16)}"
export OSTREL_KEYFILE_KEY="${OSTREL_KEYFILE_KEY:-$(openssl rand -hex 16)}"

work=$(mktemp -d /tmp/ostrel-browser-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_line() {
  for _ in $(seq 100); do
    if line=$(grep -m1 "^$2" "$1" 2>/dev/null); then
      echo "${line#"$2"}"
      return 0
    fi
    sleep 0.1
  done
  echo "browser-check: no '$2' in $1" >&2
  return 1
}

page_port=$(free_port)
gateway_port=$(free_port)
api_port=$(free_port)
# Debian's python3 itself (setup.sh installs it): a wrapper earlier in PATH
# may run it as a child, which the cleanup's kill would leave running.
/usr/bin/python3 scripts/browser/page_server.py "$page_port" "$work/requests.log" 2>"$work/page.err" &
pids+=($!)

mkdir -p "$work/app"
cat >"$work/key.json" <<JSON
{"isEnabled": true, "userId": 7, "key": "browser-check-key",
 "gateways": [[{"host": "127.0.0.1", "port": $gateway_port, "apiPort": $api_port}]],
 "domainRules": [{"originHost": "127.0.0.1", "domains": ["covered.test"]}]}
JSON
"$bin/ostrel-keytool" issue "$work/key.json" >"$work/key.txt"
"$bin/ostrel-keytool" write-keyfile "$work/app" - <"$work/key.txt"
"$bin/ostrel-gateway" --listen "127.0.0.1:$gateway_port" --api "127.0.0.1:$api_port" \
  --key-file "$work/key.txt" >"$work/gateway.out" 2>"$work/gateway.err" &
pids+=($!)
wait_line "$work/gateway.out" "listening api " >/dev/null
cp "$bin/ostrel-win" "$work/app/"
(cd "$work/app" && exec ./ostrel-win start >"$work/proxy.out" 2>"$work/proxy.err") &
pids+=($!)
wait_line "$work/proxy.out" '{"command":"proxyInfo"' >/dev/null
proxy=$(sed -nE 's/.*"proxyAddr":"([^"]+)".*/\1/p' "$work/proxy.out" | head -n1)
pac=$(cd "$work/app" && ./ostrel-win pac "$proxy")

covered="http://covered.test:$page_port"
uncovered="http://127.0.0.1:$page_port"
# 5 scripts per origin (scripts/browser/page_server.py).
expect_ran() { local o out=""; for o in "$@"; do for i in 0 1 2 3 4; do out+="${out:+,}$((o * 100 + i))"; done; done; echo "RAN $out"; }

browse() {
  local name=$1 url=$2 expected=$3
  shift 3
  local dom
  dom=$(timeout 90 chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync \
    --user-data-dir="$work/profile-$name" "$@" --virtual-time-budget=10000 \
    --dump-dom "$url" 2>"$work/chromium-$name.err" || true)
  if grep -qF "$expected" <<<"$dom"; then
    echo "    $name: every script ran ($expected)"
  else
    echo "browser-check: $name: expected '$expected', page was:" >&2
    echo "$dom" | head -c 2000 >&2
    echo >&2
    tail -n 20 "$work/chromium-$name.err" "$work/proxy.err" "$work/gateway.err" >&2 || true
    exit 1
  fi
}

echo "==> headless Chromium with the PAC script of ostrel-win at $proxy"
before=$(grep -c "(host covered.test)" "$work/gateway.err" || true)
browse pac "$covered/page?origins=$covered,$uncovered" "$(expect_ran 0 1)" \
  --proxy-pac-url="data:application/x-ns-proxy-autoconfig;base64,$pac"
tunnelled=$(( $(grep -c "(host covered.test)" "$work/gateway.err" || true) - before ))
echo "    the covered host's page and scripts went through $tunnelled tunnel(s)"
[ "$tunnelled" -ge 6 ] || { echo "browser-check: expected at least 6 tunnels" >&2; exit 1; }

echo "==> headless Chromium with ostrel-win as its proxy (uncovered host relayed directly)"
browse direct "$uncovered/page?origins=$uncovered,$covered" "$(expect_ran 0 1)" \
  --proxy-server="http://$proxy" --proxy-bypass-list="<-loopback>"
relayed=$(grep -c "^GET /.* HTTP/1.1 | connection=close$" "$work/requests.log" || true)
echo "    requests the page server saw through ostrel-win (Connection: close): $relayed"

echo "==> what reached the page server, byte for byte as the browser wrote it:"
grep -a "/sub/" "$work/requests.log" | sort -u | head -n 10 | sed 's/^/    /'
for raw in '|Open+Sans&a[]=1&j={%22k%22:1}&c=^x' '`y`' '100%&y=%zz' 'path%5Ex[1]?id='; do
  grep -aqF "$raw" "$work/requests.log" || { echo "browser-check: nothing carried '$raw'" >&2; exit 1; }
done
echo "==> browser check passed"
