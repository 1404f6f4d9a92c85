#!/usr/bin/env bash
# Proves that the Debian package installs on a Debian 12 where nothing of ours was ever
# installed, and that its programs start there: the package's Depends alone must bring in what
# the programs need, so nothing of our runtime is installed here by hand.
#
#   sudo scripts/fresh-install.sh [--no-recommends] [DEB]
#
# Without DEB, scripts/package.sh builds one. Needs root (debootstrap, chroot, mounts) and the
# network. The first run makes a minimal bookworm with debootstrap and keeps it as a tarball;
# every run unpacks a new copy of that, so no run sees what an earlier one installed.
# --no-recommends installs the package as `apt-get --no-install-recommends` would, which shows
# whether a program leans on something only recommended (by us or by a library of ours).
#
# Where things go (environment):
#   ZORVEN_FRESH_ROOT   the system's folder                  (default /var/tmp/zorven-fresh)
#   ZORVEN_FRESH_CACHE  its pristine tarball                 (default /var/tmp/zorven-fresh.tar)
#   ZORVEN_FRESH_DEBS   downloaded packages, kept between runs (default /var/tmp/zorven-fresh-debs)
#   ZORVEN_FRESH_SHOTS  the windows' screenshots             (default /tmp/zorven-fresh-shots)
#   ZORVEN_FRESH_DISPLAY  the Xvfb display number            (default 87)
# One PASS or FAIL line per check; exits 1 when any check failed, 2 on a wrong command line.
set -euo pipefail

script_root=$(cd "$(dirname "$0")/.." && pwd)
fresh=${ZORVEN_FRESH_ROOT:-/var/tmp/zorven-fresh}
cache=${ZORVEN_FRESH_CACHE:-/var/tmp/zorven-fresh.tar}
debs=${ZORVEN_FRESH_DEBS:-/var/tmp/zorven-fresh-debs}
shots=${ZORVEN_FRESH_SHOTS:-/tmp/zorven-fresh-shots}
display_number=${ZORVEN_FRESH_DISPLAY:-87}
mirror=http://deb.debian.org/debian

recommends=yes
deb=
for arg in "$@"; do
  case "$arg" in
    --no-recommends) recommends=no ;;
    -h | --help) sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "fresh-install: unknown option '$arg'" >&2; exit 2 ;;
    *) [[ -z "$deb" ]] || { echo "fresh-install: one package at a time" >&2; exit 2; }; deb=$arg ;;
  esac
done

if [[ $(id -u) -ne 0 ]]; then
  echo "fresh-install: needs root (debootstrap, chroot and mounts)" >&2
  exit 2
fi

started=$SECONDS
failures=0
pass() { echo "PASS  $1"; }
fail() { echo "FAIL  $1"; failures=$((failures + 1)); }
note() { echo "----  $*"; }

if [[ -z "$deb" ]]; then
  note "building the package (scripts/package.sh)"
  deb=$("$script_root/scripts/package.sh" | tail -n 1)
fi
if [[ ! -f "$deb" ]]; then
  echo "fresh-install: no package at '$deb'" >&2
  exit 2
fi
deb=$(realpath "$deb")
note "package $deb"

# --- the host's tools ---------------------------------------------------------------------
host_missing=()
command -v debootstrap >/dev/null || host_missing+=(debootstrap)
command -v Xvfb >/dev/null || host_missing+=(xvfb)
command -v import >/dev/null || host_missing+=(imagemagick)
command -v compare >/dev/null || host_missing+=(imagemagick)
if ((${#host_missing[@]})); then
  note "installing on the host: ${host_missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${host_missing[@]}"
fi

# --- cleaning up, whatever happens ----------------------------------------------------------
mounts=()     # in the order made; undone in reverse
program=      # the windowed program running now, by its process id
xvfb=         # the X server this run started
cleanup() {
  local i pid
  for pid in $program $xvfb; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
    umount "${mounts[i]}" 2>/dev/null || umount -l "${mounts[i]}" 2>/dev/null || true
  done
}
trap cleanup EXIT

# A run that was killed may have left its mounts behind; removing the folder then would go
# into the host's /dev, so they go first and the removal stays on the folder's own filesystem.
mounted_under() { awk -v d="$1/" 'index($2 "/", d) == 1 { print $2 }' /proc/self/mounts | sort -r; }
leftovers=$(mounted_under "$fresh")
if [[ -n "$leftovers" ]]; then
  while read -r m; do umount "$m" 2>/dev/null || umount -l "$m"; done <<<"$leftovers"
fi
if [[ -n "$(mounted_under "$fresh")" ]]; then
  echo "fresh-install: cannot unmount what is mounted under $fresh" >&2
  exit 1
fi

# --- the system ---------------------------------------------------------------------------
if [[ ! -f "$cache" ]]; then
  note "debootstrap bookworm (minbase) from $mirror: made once, kept in $cache"
  rm -rf --one-file-system "$fresh"
  mkdir -p "$fresh"
  t0=$SECONDS
  if ! debootstrap --variant=minbase bookworm "$fresh" "$mirror" >/tmp/zorven-fresh-debootstrap.log 2>&1; then
    tail -n 20 /tmp/zorven-fresh-debootstrap.log
    fail "debootstrap bookworm (log: /tmp/zorven-fresh-debootstrap.log)"
    exit 1
  fi
  # Written aside and renamed, so a run stopped half way does not leave a tarball that looks whole.
  tar -C "$fresh" --numeric-owner -cf "$cache.partial" .
  mv "$cache.partial" "$cache"
  note "debootstrap took $((SECONDS - t0)) s"
fi
rm -rf --one-file-system "$fresh"
mkdir -p "$fresh"
tar -C "$fresh" --numeric-owner -xpf "$cache"
if [[ -e "$fresh/usr/bin/zorven" ]] || grep -q '^Package: zorven$' "$fresh/var/lib/dpkg/status"; then
  fail "the new system already has zorven: $cache is not pristine (remove it to make it again)"
  exit 1
fi
pass "a new bookworm (minbase) system in $fresh, without zorven"

# Each mount is made a slave, so nothing mounted or unmounted under it reaches the host's tree.
bind() {
  mkdir -p "$2"
  mount --bind "$1" "$2"
  mounts+=("$2")
  mount --make-slave "$2"
}
mount -t proc proc "$fresh/proc"; mounts+=("$fresh/proc")
bind /sys "$fresh/sys"
bind /dev "$fresh/dev"
bind /dev/pts "$fresh/dev/pts"
# A /dev/shm of its own: the host's holds the sockets of any JACK server running there, which
# the programs in the chroot would find and connect to, and then "no MIDI system" is not true.
mount -t tmpfs -o mode=1777,nosuid,nodev shm "$fresh/dev/shm"; mounts+=("$fresh/dev/shm")
# Likewise the host's ALSA sequencer, when it has one: hidden behind an empty folder.
if [[ -d /dev/snd ]]; then
  mount -t tmpfs -o mode=755 nosnd "$fresh/dev/snd"; mounts+=("$fresh/dev/snd")
fi
mkdir -p "$debs/partial"
bind "$debs" "$fresh/var/cache/apt/archives"
cp -L /etc/resolv.conf "$fresh/etc/resolv.conf"

in_chroot() {
  chroot "$fresh" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
}
# The same as the process itself, for one started with & whose id must be the program's
# (chroot and env exec it), not a subshell's that a kill would leave the program behind.
exec_in_chroot() {
  exec chroot "$fresh" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 "$@"
}

# --- the package --------------------------------------------------------------------------
mkdir -p "$fresh/root/pkg"
cp "$deb" "$fresh/root/pkg/"
name=$(basename "$deb")
apt_options=(-y)
[[ $recommends == yes ]] || apt_options+=(--no-install-recommends)
log=/tmp/zorven-fresh-apt.log
t0=$SECONDS
if in_chroot sh -c "cd /root/pkg && apt-get update && apt-get install ${apt_options[*]} ./$name" >"$log" 2>&1; then
  pass "apt-get install ${apt_options[*]} ./$name ($((SECONDS - t0)) s, log: $log)"
else
  tail -n 30 "$log"
  fail "apt-get install ${apt_options[*]} ./$name (log: $log)"
  exit 1
fi
note "$(grep -E '^[0-9]+ upgraded, [0-9]+ newly installed' "$log" || true)"
# shellcheck disable=SC2016  # ${Installed-Size} is dpkg-query's field, not the shell's
note "installed size: $(in_chroot dpkg-query -W -f='${Installed-Size} KiB' zorven)"

programs=(zorven zorven-analyser zorven-probe)
for p in "${programs[@]}"; do
  if [[ ! -x "$fresh/usr/bin/$p" ]]; then
    fail "/usr/bin/$p is installed"
    continue
  fi
  # ldd through the chroot's own loader: a library the Depends forgot shows up as "not found".
  if unresolved=$(in_chroot ldd "/usr/bin/$p" 2>&1 | grep 'not found'); then
    fail "/usr/bin/$p finds all its libraries: $unresolved"
  else
    pass "/usr/bin/$p finds all its libraries"
  fi
done

# The detector window is laid out for Arial, which fontconfig gives as the metric-compatible
# Liberation Sans when that is installed; anything else is wider, and its labels get cut off.
arial=$(in_chroot fc-match -f '%{family}' Arial 2>&1 || true)
if [[ "$arial" == "Liberation Sans"* ]]; then
  pass "Arial, the detector window's font, is drawn as $arial"
else
  fail "Arial, the detector window's font, is drawn as '$arial', not Liberation Sans (fonts-liberation is not installed)"
fi

# --- the command line ---------------------------------------------------------------------
# expect_run NAME STATUS PATTERN COMMAND...: passes when COMMAND, run in the chroot, exits with
# STATUS and its output (both streams) has a line matching PATTERN. A command that hangs fails.
expect_run() {
  local name=$1 want=$2 pattern=$3 out status=0
  shift 3
  out=$(in_chroot timeout 20 "$@" 2>&1) || status=$?
  if [[ $status -eq $want ]] && grep -qE "$pattern" <<<"$out"; then
    pass "$name (exit $status): $(head -n 1 <<<"$out")"
  else
    fail "$name: exit $status (want $want, and a line matching /$pattern/); it said:"
    printf '        %s\n' "${out//$'\n'/$'\n'        }"
  fi
}
# No DISPLAY here on purpose: the help is read on machines without one.
expect_run "zorven-probe --help" 0 '^Usage: zorven-probe' zorven-probe --help
expect_run "zorven-analyser --help" 0 '^Usage: zorven-analyser' zorven-analyser --help
expect_run "zorven-probe --version" 0 '[0-9]+\.[0-9]+' zorven-probe --version
# No JACK server and no ALSA sequencer in the chroot: the probe says so with its status for it.
expect_run "zorven-probe --list without a MIDI system" 69 'JACK|ALSA|MIDI' zorven-probe --list

# --- the windows --------------------------------------------------------------------------
display=":$display_number"
if [[ -e /tmp/.X11-unix/X$display_number || -e /tmp/.X$display_number-lock ]]; then
  fail "display $display is free for Xvfb (another X server has it; set ZORVEN_FRESH_DISPLAY)"
  exit 1
fi
rm -rf "$shots"
mkdir -p "$shots"
Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >/tmp/zorven-fresh-xvfb.log 2>&1 &
xvfb=$!
for _ in $(seq 100); do
  [[ -S /tmp/.X11-unix/X$display_number ]] && break
  kill -0 "$xvfb" 2>/dev/null || break
  sleep 0.1
done
if ! [[ -S /tmp/.X11-unix/X$display_number ]]; then
  cat /tmp/zorven-fresh-xvfb.log
  fail "Xvfb $display starts"
  exit 1
fi
bind /tmp/.X11-unix "$fresh/tmp/.X11-unix"
# What a desktop session gives its programs; Qt complains of one open to all or of none.
mkdir -p "$fresh/run/user"
mkdir -m 700 "$fresh/run/user/0"
# The empty screen, for telling a window drawn on it from none.
import -display "$display" -window root "$shots/empty.png"

# running FILE: the ids of the processes running FILE.
running() {
  local e
  for e in /proc/[0-9]*/exe; do
    [[ $(readlink "$e" 2>/dev/null) == "$1" ]] && echo -n "${e//[^0-9]/} "
  done
  return 0
}

# window PROGRAM: the program must still run after 3 s and have drawn something on the screen.
window() {
  local p=$1 pid alive=yes differing left status=0
  local out="$shots/$p.log"
  (exec_in_chroot DISPLAY="$display" XDG_RUNTIME_DIR=/run/user/0 "$p" >"$out" 2>&1) &
  pid=$!
  program=$pid
  sleep 3
  kill -0 "$pid" 2>/dev/null || alive=no
  if [[ $alive == yes && $(readlink "/proc/$pid/exe" 2>/dev/null) != "$fresh/usr/bin/$p" ]]; then
    fail "$p: process $pid is $(readlink "/proc/$pid/exe" 2>/dev/null), not the program (this script's fault)"
  fi
  import -display "$display" -window root "$shots/$p.png" || true
  if [[ $alive == yes ]]; then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
  fi
  wait "$pid" 2>/dev/null || status=$?
  program=
  left=$(running "$fresh/usr/bin/$p")
  if [[ -n "$left" ]]; then
    fail "$p is gone after its kill (still running as $left)"
  fi
  if [[ $alive == no ]]; then
    fail "$p starts in a window on $display: it exited within 3 s (status $status); it said:"
    sed 's/^/        /' "$out"
    return
  fi
  # compare prints the number of pixels that differ on its error stream, and exits 1 when any do.
  differing=$(compare -metric AE "$shots/empty.png" "$shots/$p.png" null: 2>&1 || true)
  if [[ "$differing" =~ ^[0-9]+$ ]] && ((differing > 1000)); then
    pass "$p starts in a window on $display and runs 3 s ($differing pixels drawn, $shots/$p.png)"
  else
    fail "$p starts on $display but nothing was drawn on the screen (compare: $differing; $shots/$p.png)"
  fi
  if [[ -s "$out" ]]; then
    note "$p said:"
    sed 's/^/        /' "$out"
  fi
}
window zorven
window zorven-analyser

note "screenshots in $shots; the system stays in $fresh until the next run"
note "took $((SECONDS - started)) s"
if ((failures)); then
  echo "FAIL  $failures check(s) failed"
  exit 1
fi
echo "PASS  all checks"
