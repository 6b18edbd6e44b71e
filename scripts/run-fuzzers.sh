#!/usr/bin/env bash
# Builds the libFuzzer targets (part of the sanitizer build, preset "asan",
# clang) and runs each of them for
# a bounded number of inputs on a scratch copy of its seed corpus
# (fuzz/corpus/<target>/). Every executable named *_fuzz in the build's fuzz/
# folder is a target, so new targets join without changes here.
#
#   scripts/run-fuzzers.sh [target...]     only the named targets
#
# Environment:
#   FUZZ_RUNS       inputs per target (default 200000)
#   FUZZ_MAX_TIME   seconds per target, a second cap (default 300)
#   FUZZ_MAX_LEN    largest input in bytes (default 8192)
#   FUZZ_BUILD_DIR  build folder (default: the preset's, build/asan)
#
# Exits non-zero if a target crashes, leaks, trips a sanitizer or times out on
# an input; the failing input is kept in <build>/fuzz-artifacts/<target>/.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
runs=${FUZZ_RUNS:-200000}
max_time=${FUZZ_MAX_TIME:-300}
max_len=${FUZZ_MAX_LEN:-8192}
build=${FUZZ_BUILD_DIR:-$root/build/asan}

cd "$root"
# Only the targets: the rest of the sanitizer build is the tests'.
fuzz_names=()
for src in fuzz/*_fuzz.cpp; do fuzz_names+=("$(basename "$src" .cpp)"); done
cmake --preset asan -B "$build" >/dev/null
cmake --build "$build" --target "${fuzz_names[@]}"

targets=()
if [[ $# -gt 0 ]]; then
  for name in "$@"; do targets+=("$build/fuzz/$name"); done
else
  while IFS= read -r t; do targets+=("$t"); done \
    < <(find "$build/fuzz" -maxdepth 1 -type f -name '*_fuzz' -perm -u+x | sort)
fi
if [[ ${#targets[@]} -eq 0 ]]; then
  echo "run-fuzzers: no *_fuzz programs in $build/fuzz" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:allocator_may_return_null=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

failed=()
for target in "${targets[@]}"; do
  name=$(basename "$target")
  if [[ ! -x $target ]]; then
    echo "run-fuzzers: $target is not built" >&2
    failed+=("$name")
    continue
  fi
  corpus=$work/$name
  mkdir -p "$corpus"
  if [[ -d fuzz/corpus/$name ]]; then
    cp -R "fuzz/corpus/$name/." "$corpus/"
  else
    echo "run-fuzzers: warning: no seeds in fuzz/corpus/$name" >&2
  fi
  artifacts=$build/fuzz-artifacts/$name
  mkdir -p "$artifacts"
  log=$work/$name.log
  echo "== $name: up to $runs runs or ${max_time}s"
  if "$target" -runs="$runs" -max_total_time="$max_time" -max_len="$max_len" -timeout=30 \
      -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus" >"$log" 2>&1; then
    grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' "$log" || true
  else
    echo "run-fuzzers: $name FAILED; end of its log:" >&2
    tail -n 60 "$log" >&2
    failed+=("$name")
  fi
done

if [[ ${#failed[@]} -gt 0 ]]; then
  echo "run-fuzzers: failed: ${failed[*]}" >&2
  exit 1
fi
echo "run-fuzzers: all ${#targets[@]} targets passed"
