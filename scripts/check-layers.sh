#!/usr/bin/env bash
# The system's own code (app/, components/) reaches Qt, RtMidi, ALSA and JACK only through the
# layers under platform/. Fails, naming the lines, when a file there includes one directly.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
pattern='^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"](Q[A-Za-z]+|Qt[A-Za-z]*/|RtMidi|rtmidi/|alsa/|jack/|vcl/detail/|winmm/detail/)'
if hits=$(grep -rnE "$pattern" "$root/app" "$root/components" 2>/dev/null); then
  echo "Files of the system's own code include a library or a layer's internals directly:"
  echo "$hits"
  exit 1
fi
echo "app/ and components/ include only the layers' public headers"
