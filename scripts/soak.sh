#!/usr/bin/env bash
# Runs the system suite (jackd and PipeWire) N times and says how often each test failed:
#   scripts/soak.sh N [--load] [--jobs J] [--build VARIANT]
# --load     two busy loops run beside the suite for its whole length
# --jobs J   J runs at once, each with its own JACK server name, PipeWire runtime folder, X
#            display and artifacts (default 1: one run after the other)
# --build    the variant to build and run (debug by default; address and thread leave the
#            PipeWire variant out, as CI does)
# Every run keeps its artifacts and its ctest output in soak/RUN/ under the build folder; the
# table at the end lists each test with its runs, its failures and the first line of each
# failure, and the exit status is 1 when any run failed. Not part of CI: it is how a flake rate
# is measured instead of guessed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

usage() { echo "usage: scripts/soak.sh N [--load] [--jobs J] [--build debug|address|thread]" >&2; exit 64; }
[[ $# -ge 1 && "$1" =~ ^[1-9][0-9]*$ ]] || usage
runs=$1
shift
load=0
jobs=1
variant=debug
while [[ $# -gt 0 ]]; do
  case "$1" in
    --load) load=1 ;;
    --jobs) [[ $# -ge 2 && "$2" =~ ^[1-9][0-9]*$ ]] || usage; jobs=$2; shift ;;
    --build) [[ $# -ge 2 ]] || usage; variant=$2; shift ;;
    *) usage ;;
  esac
  shift
done

"$root/scripts/install-deps.sh"
dir=$("$root/scripts/build.sh" "$variant" | tail -n 1)
out="$dir/soak/$(date +%Y%m%d-%H%M%S)"
mkdir -p "$out"

supp="$root/tests/sanitizers"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1:strict_init_order=1"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="suppressions=$supp/tsan.supp:halt_on_error=1:second_deadlock_stack=1:print_suppressions=0"
exclude=()
[[ "$variant" != debug ]] && exclude=(-LE pipewire)

busy=()
stop_load() {
  for p in "${busy[@]}"; do kill "$p" 2>/dev/null || true; done
  busy=()
}
trap stop_load EXIT
if ((load)); then
  for _ in 1 2; do
    (while :; do :; done) &
    busy+=($!)
  done
  echo "soak: two busy loops beside the suite (pids ${busy[*]})"
fi

# Runs side by side need a /dev/shm each: jackd keeps its sockets and a registry of every
# server there, and one jackd starting while another one's test kills its server took the
# other's notifications with it (seen: "NotifyAddClient new_client fails", and the next client
# refused). A mount namespace of its own gives each run a private one.
isolate=()
if ((jobs > 1)); then
  if ! unshare --mount --propagation private true 2>/dev/null; then
    echo "soak: --jobs needs a private /dev/shm per run (unshare --mount, as root); run with --jobs 1" >&2
    exit 69
  fi
  isolate=(unshare --mount --propagation private sh -c 'mount -t tmpfs -o size=1g,mode=1777 zorven-soak /dev/shm && exec "$@"' soak)
fi

# One run of the suite, in a world of its own (server name, runtime folder, artifacts).
one_run() {
  local i=$1 run="$out/run-$1"
  mkdir -p "$run"
  local started=$(date +%s)
  ZORVEN_ARTIFACTS="$run/artifacts" ZORVEN_TEST_SERVER="zorven-soak-$i" \
    "${isolate[@]}" ctest --test-dir "$dir" --output-on-failure -j1 -L system "${exclude[@]}" \
    --output-junit "$run/junit.xml" >"$run/ctest.log" 2>&1 || true
  echo "soak: run $i done in $(( $(date +%s) - started )) s: $(grep -E '^[0-9]+% tests passed' "$run/ctest.log" || echo 'no summary')"
}

# ctest lists each test program's tests when it starts them (gtest's discovery at test time),
# writing the list into the build folder: done once here, so that runs side by side only read it
# (three of them writing it at once have left one with half the suite).
ctest --test-dir "$dir" -N -L system "${exclude[@]}" >/dev/null

echo "soak: $runs runs of the system suite ($variant), $jobs at once, into $out"
soak_start=$(date +%s)
active=0
pids=()
for ((i = 1; i <= runs; i++)); do
  one_run "$i" &
  pids+=($!)
  active=$((active + 1))
  if ((active >= jobs)); then
    wait -n || true
    active=$((active - 1))
  fi
done
# The runs only: the busy loops of --load are jobs of this shell too, and never end.
for p in "${pids[@]}"; do wait "$p" || true; done
stop_load
echo "soak: all runs done in $(( $(date +%s) - soak_start )) s"

python3 - "$out" "$runs" <<'EOF'
import glob, os, re, sys
import xml.etree.ElementTree as ET

out, runs = sys.argv[1], int(sys.argv[2])
# gtest's own lines around a failure; what is left is the test's message, or the expression.
boiler = re.compile(r"^(\s|Value of:|Actual:|Expected|Which is:|The difference|artifacts kept|\[  FAILED|$)")
stats = {}
for junit in sorted(glob.glob(os.path.join(out, "run-*", "junit.xml"))):
    run = os.path.basename(os.path.dirname(junit))
    with open(os.path.join(os.path.dirname(junit), "ctest.log"), errors="replace") as f:
        log = f.read()
    try:
        cases = ET.parse(junit).getroot().iter("testcase")
    except ET.ParseError as e:
        stats.setdefault("(ctest's report)", [0, []])
        stats["(ctest's report)"][1].append(f"{run}: unreadable: {e}")
        continue
    for case in cases:
        # A parameterised test's name as ctest shows it ends in "  # GetParam() = ...".
        name = case.get("name").split("  #")[0]
        s = stats.setdefault(name, [0, []])
        s[0] += 1
        if case.get("status") not in ("fail", "failed") and case.find("failure") is None:
            continue
        text = case.findtext("system-out") or ""
        lines = text.splitlines()
        # ctest's own word for a test that ended without a failure line ("Exception: SegFault").
        said = next((m.group(1) for m in re.finditer(r"Test +#\d+: " + re.escape(name) + r"\b.*?\*\*\*(.*?)\s+[\d.]+ sec", log)), "")
        first = f"({said.strip() or 'no failure line'}: see ctest.log)"
        for k, line in enumerate(lines):
            m = re.search(r"([\w./-]+\.(?:cpp|h):\d+): Failure", line)
            if m:
                where = os.path.basename(m.group(1))
                block = []
                for l in lines[k + 1 : k + 40]:
                    if re.search(r": Failure$", l) or l.startswith("[  FAILED"):
                        break
                    block.append(l)
                said = next((l.strip() for l in block if not boiler.match(l)), "")
                if not said:
                    said = " ".join(l.strip() for l in block if l.strip() and not l.startswith("artifacts kept"))
                first = f"{where}: {said}"
                break
            if "Timeout" in line or "Subprocess aborted" in line or "Exception:" in line:
                first = line.strip()
        s[1].append(f"{run}: {first[:160]}")
missing = [r for r in range(1, runs + 1) if not os.path.exists(os.path.join(out, f"run-{r}", "junit.xml"))]
width = max([len(n) for n in stats] + [4])
print(f"\n{'test':<{width}}  runs  failures")
failed = 0
for name in sorted(stats):
    n, fails = stats[name]
    failed += len(fails)
    print(f"{name:<{width}}  {n:>4}  {len(fails):>8}")
    for f in fails:
        print(f"{'':<{width}}    {f}")
total = sum(s[0] for s in stats.values())
print(f"\nsoak: {len(stats)} tests, {total} test runs, {failed} failures, in {out}")
for r in missing:
    print(f"soak: run-{r} left no report (see its ctest.log)")
sys.exit(1 if failed or missing else 0)
EOF
