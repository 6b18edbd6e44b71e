#!/usr/bin/env bash
# Sets everything up, builds, and shows the system working: a demo key issued
# with the key tool, written as the key file beside ostrel-win, and the PAC
# script that ostrel-win prints for it.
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
rm -rf "$demo"
mkdir -p "$demo"
cp "$bin/ostrel-win" "$demo/"

echo "==> issuing a demo key (scripts/demo/key.json) with ostrel-keytool"
key_text=$("$bin/ostrel-keytool" issue scripts/demo/key.json)
echo "$key_text" | "$bin/ostrel-keytool" write-keyfile "$demo" -

echo
echo "==> $demo/ostrel-win pac 127.0.0.1:8080"
pac=$(cd / && "$demo/ostrel-win" pac 127.0.0.1:8080)
echo "$pac"
echo
echo "==> the same, decoded"
echo "$pac" | base64 -d
echo
