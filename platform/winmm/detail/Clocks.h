#pragma once
// The clocks that serve the timer calls.

#include "winmm/mmsystem.h"

namespace winmm::detail {

class TimerClock {
 public:
  virtual ~TimerClock() = default;
  virtual UINT SetEvent(UINT DelayMs, LPTIMECALLBACK Callback, DWORD_PTR User, bool Periodic) = 0;
  /// False when Id is not a timer of this clock.
  virtual bool KillEvent(UINT Id) = 0;
  virtual DWORD NowMs() = 0;
};

/// The monotonic clock with its timer thread (started at the first timer).
TimerClock& RealClock();
/// Tells the real clock's thread the finest period requested, in ms (0: none), so that it can
/// wake up that precisely.
void SetFinestPeriod(UINT PeriodMs);

/// The manual clock in use, if a test has made one.
TimerClock* InstalledManualClock();
void InstallManualClock(TimerClock* Clock);

}  // namespace winmm::detail
