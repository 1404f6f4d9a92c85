#!/usr/bin/env bash
# Shows ZORVEN at work on a machine without MIDI gear: jack_midi_clock plays a MIDI clock at
# 120 BPM on JACK (on a private JACK server when none is running), ZORVEN listens. Everything
# started here is stopped again when ZORVEN closes.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
dir=$("$root/scripts/build.sh" release | tail -n 1)

server="" clock=""
cleanup() {
  echo stop | jack_transport >/dev/null 2>&1 || true
  if [[ -n "$clock" ]]; then kill -TERM "$clock" 2>/dev/null || true; wait "$clock" 2>/dev/null || true; fi
  if [[ -n "$server" ]]; then kill -TERM "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

wait_for() {  # wait_for SECONDS COMMAND...: until the command succeeds
  local until=$((SECONDS + $1)); shift
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < until)) || return 1
    sleep 0.2
  done
}

if ! jack_lsp >/dev/null 2>&1; then
  export JACK_DEFAULT_SERVER=zorven-demo
  jackd -n zorven-demo --no-realtime -d dummy -r 48000 -p 256 >/dev/null 2>&1 &
  server=$!
  wait_for 15 jack_lsp || { echo "demo: the JACK server did not start" >&2; exit 1; }
fi
jack_midi_clock -b 120 -B >/dev/null 2>&1 &
clock=$!
wait_for 10 sh -c 'jack_lsp | grep -qx "jack_midi_clock:mclk_out"' ||
  { echo "demo: jack_midi_clock did not start" >&2; exit 1; }
echo play | jack_transport >/dev/null

echo "ZORVEN starts now: choose \"jack_midi_clock:mclk_out\" in its MIDI IN PORT list."
"$dir/app/zorven"
