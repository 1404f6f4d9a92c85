#!/usr/bin/env bash
# Installs what is missing, builds optimised, and runs every benchmark of bench/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
dir=$("$root/scripts/build.sh" release | tail -n 1)
export QT_QPA_PLATFORM=offscreen
"$dir/bench/bench_clock"
"$dir/bench/bench_startup" 20
"$dir/bench/bench_latency" 2000
"$dir/bench/bench_midi"
"$dir/bench/bench_timer" "${ZORVEN_TIMER_SECONDS:-60}"
"$dir/bench/bench_jack_clock" "${ZORVEN_JACK_SECONDS:-20}"
