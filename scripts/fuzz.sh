#!/usr/bin/env bash
# Builds the fuzzers with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer) and
# runs each for SECONDS (default 60) over its committed corpus in fuzz/corpus/. A finding fails
# the run; the input that found it is copied into the corpus (commit it with the fix).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
"$root/scripts/install-deps.sh"
dir="$root/build/fuzz"
CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DZORVEN_WERROR=ON -DZORVEN_FUZZ=ON -DZORVEN_TESTS=OFF -DZORVEN_BENCH=OFF >/dev/null
targets=(form_reader midi_stream device_names clock_analysis recording)
ninja -C "$dir" "${targets[@]/#/fuzz_}" >&2

export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export LSAN_OPTIONS="suppressions=$root/tests/sanitizers/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
status=0
for t in "${targets[@]}"; do
  work=$(mktemp -d)  # what the fuzzer finds new goes here; the committed corpus seeds it
  findings="$dir/findings/$t/"
  mkdir -p "$findings"
  log="$dir/findings/$t.log"
  echo "== fuzz $t for $seconds s"
  if "$dir/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
       -artifact_prefix="$findings" "$work" "$root/fuzz/corpus/$t" >"$log" 2>&1; then
    grep -E "stat::number_of_executed_units|stat::peak_rss_mb" "$log" || true
  else
    status=1
    echo "fuzz $t found a fault:"
    tail -n 40 "$log"
    for f in "$findings"*; do
      [[ -f "$f" ]] && cp "$f" "$root/fuzz/corpus/$t/" && echo "added to the corpus: fuzz/corpus/$t/$(basename "$f")"
    done
  fi
  rm -rf "$work"
done
exit $status
