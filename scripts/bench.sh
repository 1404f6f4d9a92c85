#!/usr/bin/env bash
# Installs what is missing, builds optimised, runs every benchmark of bench/, and prints one
# table of the figures with their goals. Takes about ten minutes (the timer, the program at
# work, zorven-probe and zorven-analyser run for a minute each). The runs' own output goes to build/release/bench-output.txt.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
dir=$("$root/scripts/build.sh" release | tail -n 1)
out="$dir/bench-output.txt"
: >"$out"
export QT_QPA_PLATFORM=offscreen

run() {  # run LABEL COMMAND...: shows progress, keeps the output
  echo "== $1" >&2
  shift
  "$@" 2>&1 | tee -a "$out" >/dev/null
}

# Google Benchmark programs report as CSV: name, iterations, real time, CPU time, unit, ...
gbench() {  # gbench KEY PROGRAM FILTER COLUMN: one figure as a REPORT line
  local key=$1 program=$2 filter=$3 column=$4
  "$dir/bench/$program" --benchmark_filter="$filter" --benchmark_format=csv 2>/dev/null |
    awk -F, -v key="$key" -v col="$column" '$1 ~ /^"BM_/ { print "REPORT " key "=" $col; exit }'
}

echo "== Google Benchmark: clock path, evaluation, delivery chain" >&2
{
  gbench clock_ns bench_clock '^BM_ClockMessage$' 3
  gbench evaluation_ns bench_clock '^BM_Evaluation$' 3
  gbench chain_per_s bench_midi 'BM_DeliveryChain/65536' 7
  gbench analysis_ns bench_analysis 'BM_AnalysisPerClock/jitter_ns/1000000' 3
  gbench analysis_wander_ns bench_analysis 'BM_AnalysisPerClock/jitter_ns/-1000' 3
  gbench replay_per_s bench_replay 'BM_ReplayWhole/jittered:0' 7
  gbench replay_jitter_per_s bench_replay 'BM_ReplayWhole/jittered:1' 7
  gbench replay_check_per_s bench_replay 'BM_CheckRecording' 7
} >>"$out"
"$dir/bench/bench_analysis" --benchmark_format=console 2>/dev/null | sed -n 's/.*allocations=\([0-9.]*\).*/REPORT analysis_allocations=\1/p' | head -n 1 >>"$out"
run "timer, 60 s" "$dir/bench/bench_timer" 60
run "program at work, 30 s idle + 60 s listening over JACK" "$dir/bench/bench_listen" 60 30
run "cold start, 20 runs" "$dir/bench/bench_startup" 20
run "Start to label, 2000 Starts" "$dir/bench/bench_latency" 2000
run "clock intervals over JACK, 20 s" "$dir/bench/bench_jack_clock" 20
run "clock intervals over JACK with 10 % jitter, 20 s" "$dir/bench/bench_jack_clock" 20 10
run "MIDI transport: process callback, delivery, clock intervals by their own times" "$dir/bench/bench_transport" 10
run "zorven-probe beside jack_midi_dump, 60 s" "$dir/bench/bench_probe" 60
run "zorven-analyser: cold start, and 60 s beside zorven and gmidimonitor" "$dir/bench/bench_analyser" 60 20 "$dir"
run "zorven-clock on JACK's process thread, 20 s at 1 and at 1000 BPM" "$dir/bench/bench_clock_generator" 20 "$dir/clock/zorven-clock"

declare -A r
while IFS='=' read -r key value; do r[$key]=$value; done < <(sed -n 's/^REPORT //p' "$out")
v() { echo "${r[$1]:-?}"; }

row() { printf '| %-52s | %-26s | %-18s |\n' "$1" "$2" "$3"; }
echo
echo "Machine: $(nproc) cores, $(awk '/MemTotal/ {printf "%.0f GiB", $2/1048576}' /proc/meminfo)," \
  "$(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -n 1), $(uname -sr)"
echo
row "measure" "value" "goal"
row "---" "---" "---"
row "clock path: MidiIn1Short on 0xF8" "$(v clock_ns) ns per message" "<= 10 ns"
row "one evaluation with its hand-over to the UI queue" "$(v evaluation_ns) ns" "<= 5 us"
row "clock analysis per clock (1 ms jitter), allocations" "$(v analysis_ns) ns, $(v analysis_allocations)" "<= 150 ns, 0"
row "  the same with 1 % interval jitter (a wander)" "$(v analysis_wander_ns) ns" "<= 150 ns"
row "zorven-probe --replay, 2 M clocks (frames / 1 ms jitter)" \
  "$(awk -v x="$(v replay_per_s)" -v y="$(v replay_jitter_per_s)" 'BEGIN { printf "%.2f / %.2f M/s", x / 1e6, y / 1e6 }')" ">= 5 M messages/s"
row "  of it the check of every line before the replay" \
  "$(awk -v x="$(v replay_check_per_s)" 'BEGIN { printf "%.0f M lines/s", x / 1e6 }')" "no goal set"
row "delivery chain: loopback -> callback -> handler" \
  "$(awk -v x="$(v chain_per_s)" 'BEGIN { printf "%.0f M messages/s", x / 1e6 }')" ">= 20 M messages/s"
row "timer lateness p50 / p99 / max (5 ms, 60 s)" "$(v timer_p50) / $(v timer_p99) / $(v timer_max) us" "p50 <= 150, p99 <= 500 us"
row "timer drift after 60 s (last against first)" "$(v timer_drift) us" "0 (absolute schedule)"
row "timer CPU (a 5 ms timer and a Tempo 120 timer)" "$(v timer_cpu) % of one core" "<= 0.5 %"
row "OnTimer lateness at Tempo 120 p50 / p99" "$(v ontimer_p50) / $(v ontimer_p99) us" "as the timer"
row "CPU while listening, 120 BPM over JACK, 60 s" "$(v listen_cpu) % (read-out $(v listen_readout))" "<= 1.2 x jack_midi_dump"
row "  jack_midi_dump on the same port, same stretch" "$(v dump_cpu) %" "the reference"
row "zorven-probe listening, 120 BPM, 60 s" "$(v probe_cpu) %" "<= 1.2 x jack_midi_dump"
row "  jack_midi_dump on the same port, same stretch" "$(v probe_dump_cpu) %" "the reference"
row "idle CPU, no port chosen, 30 s" "$(v idle_cpu) % of one core" "no goal set"
row "cold start to the first painted window (offscreen)" "$(v cold_start_ms) ms" "<= 150 ms"
row "zorven-analyser's cold start, against a minimal Qt window" "$(v analyser_cold_ms) / $(v minimal_cold_ms) ms" "<= 1.3 x"
row "zorven-analyser's CPU, window visible, 120 BPM, 60 s" "$(v analyser_cpu) %" "<= 2 x zorven"
row "  zorven, the detector window, same port, same stretch" "$(v detector_cpu) %" "the reference"
row "  gmidimonitor on the same port (shows no clock bytes)" "$(v gmidimonitor_cpu) %" "a floor"
row "zorven-analyser's peak RSS listening (of it JACK's shm)" "$(v analyser_rss_mb) MB ($(v analyser_shm_mb) MB)" "no goal set"
row "zorven-clock on JACK's process thread, per clock" "$(v clock_process_ns) ns (a cycle $(v clock_cycle_us) us)" "no goal set"
row "peak RSS at the first painted window" "$(v start_rss_mb) MB" "<= 40 MB"
row "peak RSS listening over JACK (of it JACK's shm)" "$(v peak_rss_mb) MB ($(v listen_shm_mb) MB)" "no goal set"
row "Start on the MIDI thread to the label, p50 / p99" "$(v start_label_p50) / $(v start_label_p99) us" "p99 <= 2 ms"
row "clock intervals as they reach the handler, mean / sd" "$(v jack_interval_mean) / $(v jack_interval_sd) us" "none: JACK's period"
row "clock intervals by their own times, mean / sd" "$(v stamped_interval_mean) / $(v stamped_interval_sd) us" "sd <= 5 us"
row "process callback per event, 48 / 480 a cycle" "$(v process_ns_48) / $(v process_ns_480) ns" "no goal set"
row "delivery, a cycle's start to the sink, p50 / p99" "$(v delivery_p50_us) / $(v delivery_p99_us) us" "no goal set"
row "clocks arriving in 2.5 s windows, steady source" "$(v jack_window_range)" "119-121"
row "clocks arriving in 2.5 s windows, 10 % jitter" "$(v jack_window_range_jitter)" "none: the source wanders"
