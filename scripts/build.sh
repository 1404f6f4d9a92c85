#!/usr/bin/env bash
# Configures and builds one variant of the tree: scripts/build.sh [debug|release|address|thread]
# Warnings are errors here. Prints the build directory on its last line.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
variant=${1:-debug}
case "$variant" in
  debug) args=(-DCMAKE_BUILD_TYPE=Debug) ;;
  release) args=(-DCMAKE_BUILD_TYPE=Release) ;;
  address) args=(-DCMAKE_BUILD_TYPE=Debug -DZORVEN_SANITIZE=address) ;;
  thread) args=(-DCMAKE_BUILD_TYPE=Debug -DZORVEN_SANITIZE=thread) ;;
  *) echo "build: unknown variant '$variant' (debug, release, address, thread)" >&2; exit 2 ;;
esac
dir="$root/build/$variant"
cmake -S "$root" -B "$dir" -G Ninja -DZORVEN_WERROR=ON "${args[@]}" >/dev/null
ninja -C "$dir" >&2
echo "$dir"
