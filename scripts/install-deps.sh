#!/usr/bin/env bash
# Installs from Debian's packages whatever the build, the tool and the tests need and this
# machine lacks. Runs apt-get only when something is missing, so a second run takes a moment.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config git
  # the system tests keep the stacks of a peer that hangs
  gdb
  clang libclang-rt-14-dev
  # libraries
  qt6-base-dev libgl-dev librtmidi-dev libjack-jackd2-dev libasound2-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # fonts the windows ask for (Arial -> Liberation Sans, MS Sans Serif -> DejaVu Sans)
  fonts-liberation fonts-dejavu-core fontconfig
  # desktop and MIDI peers used by the system tests and the demo; PipeWire, whose JACK library
  # (pw-jack) the JACK system tests run on a second time
  xvfb xdotool x11-utils imagemagick tmux xdg-utils libxcb1-dev tesseract-ocr tesseract-ocr-eng
  jackd2 jack-midi-clock pipewire pipewire-bin pipewire-jack
  # the Debian package and its desktop files, checked (scripts/package.sh); Debian's JACK MIDI
  # monitor, a floor for the analyser window's CPU in the benchmarks
  lintian appstream desktop-file-utils gmidimonitor
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

if [[ $(id -u) -eq 0 ]]; then
  as_root=()
elif command -v sudo >/dev/null 2>&1; then
  as_root=(sudo)
else
  echo "install-deps: missing packages (${missing[*]}) and neither root nor sudo to install them" >&2
  exit 1
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# jackd2 asks whether to enable real-time scheduling; the tests run JACK without it.
echo "jackd2 jackd/tweak_rt_limits boolean false" | "${as_root[@]}" debconf-set-selections
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
