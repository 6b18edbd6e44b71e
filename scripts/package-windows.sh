#!/usr/bin/env bash
# Makes the Windows package: build/win/package/ostrel-<version>-windows-x86_64.zip
# holding ostrel-bootstrap.exe, ostrel-win-v<version>.exe, ostrel-keytool.exe
# and a short text on how to start them. The programs in the zip are
# stripped; their debug information stays beside the zip (<program>.debug,
# linked from the program by name).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/setup.sh --windows
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$(nproc)" --target ostrel_win ostrel_bootstrap ostrel_keytool

version=$(sed -n 's/^project(ostrel VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
name="ostrel-${version}-windows-x86_64"
out="$root/build/win/package"
stage="$out/$name"
rm -rf "$out"
mkdir -p "$stage"

bin="$root/build/win/bin"
ship() {  # ship <built program> <name in the package>
  local debug="$out/$2.debug"
  x86_64-w64-mingw32-objcopy --only-keep-debug "$bin/$1" "$debug"
  x86_64-w64-mingw32-objcopy --strip-all --add-gnu-debuglink="$debug" "$bin/$1" "$stage/$2"
}
ship ostrel-bootstrap.exe ostrel-bootstrap.exe
ship ostrel-win.exe "ostrel-win-v${version}.exe"
ship ostrel-keytool.exe ostrel-keytool.exe

sed "s/@VERSION@/${version}/g" scripts/windows-readme.txt | sed 's/$/\r/' >"$stage/README.txt"

(cd "$out" && rm -f "$name.zip" && cmake -E tar cf "$name.zip" --format=zip "$name")
rm -rf "$stage"
echo "package: $out/$name.zip"
ls -l "$out"
