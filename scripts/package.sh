#!/usr/bin/env bash
# Builds the Debian package of the three programs from a Release build and checks it with
# lintian (an error or a warning fails): scripts/package.sh. Prints the package's path last.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
dir=$("$root/scripts/build.sh" release | tail -n 1)
rm -f "$dir"/zorven_*.deb
(cd "$dir" && cpack -G DEB >/dev/null)
deb=$(ls "$dir"/zorven_*.deb)
# (lintian notes that it runs as root, as a container's CI does: no finding of the package.)
if ! findings=$(lintian --fail-on error,warning "$deb" 2>&1); then
  grep -v "root privileges" <<<"$findings" >&2
  echo "package: lintian found errors or warnings in $deb" >&2
  exit 1
fi
for f in "$root"/app/*.metainfo.xml "$root"/analyser/*.metainfo.xml "$root"/probe/*.metainfo.xml; do
  appstreamcli validate --no-net --pedantic "$f" >/dev/null || { appstreamcli validate --no-net --pedantic "$f"; exit 1; }
done
for f in "$root"/app/*.desktop "$root"/analyser/*.desktop; do desktop-file-validate "$f"; done
echo "$deb"
