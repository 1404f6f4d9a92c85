#!/usr/bin/env bash
# The layering: the detector's own code (app/, components/), the shared session (session/) and the
# probe (probe/) reach Qt, RtMidi, ALSA and JACK only through the layers under platform/, and
# never a layer's internals; the session and the probe stand on no class-library or multimedia
# layer and on none of the detector's own code; the analysis (analysis/) includes nothing of
# ours but itself. Fails, naming the lines, when a file breaks that.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
status=0
pattern='^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"](Q[A-Za-z]+|Qt[A-Za-z]*/|RtMidi|rtmidi/|alsa/|jack/|vcl/detail/|winmm/detail/|midi/detail/)'
if hits=$(grep -rnE "$pattern" "$root/app" "$root/components" "$root/session" "$root/probe" 2>/dev/null); then
  echo "Files include a library or a layer's internals directly:"
  echo "$hits"
  status=1
fi
beyond='^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"](vcl/|winmm/|win32/|components/|app/)'
if hits=$(grep -rnE "$beyond" "$root/session" "$root/probe" 2>/dev/null); then
  echo "The session or the probe stands on the class library, the multimedia layer or the detector's own code:"
  echo "$hits"
  status=1
fi
ours='^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"](Q[A-Za-z]+|Qt[A-Za-z]*/|RtMidi|rtmidi/|alsa/|jack/|vcl/|winmm/|midi/|plot/|win32/|components/|probe/|app/)'
if hits=$(grep -rnE "$ours" "$root/analysis" 2>/dev/null); then
  echo "The analysis includes something besides itself and the standard library:"
  echo "$hits"
  status=1
fi
if ((status == 0)); then echo "app/, components/, session/ and probe/ include only the layers' public headers; session/ and probe/ no class library; analysis/ only itself"; fi
exit $status
