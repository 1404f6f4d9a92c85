#pragma once
// The clocks behind the timer calls: the real monotonic clock (the default), and a manual clock
// that tests drive.

#include <cstdint>
#include <memory>

#include "winmm/mmsystem.h"

namespace winmm {

/// While a ManualClock exists, timeSetEvent, timeKillEvent and timeGetTime use it instead of the
/// real clock; one may exist at a time. Its callbacks run on a thread of its own, as real ones
/// do, but only when the test moves the time on: Advance returns when every callback that came
/// due has run.
class ManualClock {
 public:
  /// The millisecond clock starts at StartMs (for instance just before the 2^32 ms wrap).
  explicit ManualClock(DWORD StartMs = 0);
  /// Stops the clock's timers (their callbacks do not run again) and returns the timer calls to
  /// the real clock.
  ~ManualClock();
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  /// Moves the time on by Ms. Each callback that comes due runs at its due time (timeGetTime
  /// reads that time while it runs), in order of due time. While callbacks are held, the time
  /// moves and they wait.
  void Advance(DWORD Ms);
  /// Holds back every callback from now on: a stall of the timer thread.
  void Hold();
  /// Ends a stall: every callback that came due meanwhile runs now, back to back, with
  /// timeGetTime reading the present time; none is skipped. Returns when they have run.
  void Release();
  DWORD Now() const;
  /// From now on every timer started on this clock from another thread lets Ms pass before
  /// timeSetEvent returns, as if the caller were preempted right after the timer started: the
  /// callbacks that come due meanwhile run before the caller knows the timer's id (0: off).
  void PreemptStarts(DWORD Ms);

  /// Timers started and still running on this clock (for tests).
  int ActiveTimers() const;
  /// How many timers were ever started on this clock.
  int TimersStarted() const;
  /// How many callbacks have run.
  long long CallbacksRun() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

/// Outstanding timeBeginPeriod requests for Period ms (for tests and diagnostics).
int PeriodRequests(UINT Period);

}  // namespace winmm
