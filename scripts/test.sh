#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: scripts/test.sh [debug|address|thread]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
variant=${1:-debug}
"$root/scripts/install-deps.sh"
dir=$("$root/scripts/build.sh" "$variant" | tail -n 1)

supp="$root/tests/sanitizers"
# Any sanitizer report fails the test that made it.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1:strict_init_order=1"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="suppressions=$supp/tsan.supp:halt_on_error=1:second_deadlock_stack=1:print_suppressions=0"

echo "== tests ($variant)"
ctest --test-dir "$dir" --output-on-failure -j2 -L unit
# The PipeWire variant runs in the Debug build only. Under ThreadSanitizer its JACK library
# joins its data thread as a client deactivates, and that thread hangs inside the sanitizer's own
# runtime as it exits (seen: blocked in ThreadFinish on the thread registry's lock, every run).
# Under AddressSanitizer the slower test process makes PipeWire hand its clients different frames
# now and then (a clock a cycle late for one, 127 frames early for the other), which the
# comparisons with the monitor can only leave out; the code it runs is the jackd variant's.
exclude=()
[[ "$variant" != debug ]] && exclude=(-LE pipewire)
if ctest --test-dir "$dir" -N -L system "${exclude[@]}" | grep -q "Total Tests: [1-9]"; then
  # Each system test starts a private JACK server and X display of its own, its server named
  # after the lane the test takes (JackServer::Name), so two tests at once never meet; most of a
  # test's time is a clock running in real time, not work: two at a time.
  # jackd keeps its sockets and a registry of every server on the machine in /dev/shm, where
  # other JACK programs (another jackd, another run of this suite) meet ours: where the machine
  # lets us (root), the suite gets a /dev/shm of its own, and its server a name of its own.
  isolate=()
  if [[ $(id -u) -eq 0 ]] && unshare --mount --propagation private true 2>/dev/null; then
    isolate=(unshare --mount --propagation private sh -c 'mount -t tmpfs -o size=1g,mode=1777 zorven-shm /dev/shm && exec "$@"' system)
    export ZORVEN_TEST_SERVER="zorven-test-$$"
    echo "== system tests in a /dev/shm of their own, on JACK server $ZORVEN_TEST_SERVER"
  else
    echo "== system tests share /dev/shm with this machine's other JACK programs (not root): a jackd of theirs can disturb ours"
  fi
  "${isolate[@]}" ctest --test-dir "$dir" --output-on-failure -j2 -L system "${exclude[@]}"
fi
