#!/usr/bin/env bash
# The clock analysis over random draws of every family of clock models, with each family's goals
# and the command that runs its worst case alone:
#   scripts/sweep.sh [N] [--seed S] [--family F]... [--case I] [-j THREADS]
# N cases a family (2,000 by default). The seed is printed; without --seed a new one is drawn.
# Builds the optimised tree first (installing what is missing).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
dir=$("$root/scripts/build.sh" release | tail -n 1)
exec "$dir/tests/zorven_sweep" "$@"
