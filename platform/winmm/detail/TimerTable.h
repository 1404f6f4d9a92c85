#pragma once
// The timers of one clock, and the rules every clock keeps: an absolute schedule, callbacks run
// outside the lock, and a kill that waits for a running callback unless it comes from that very
// callback.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "winmm/mmsystem.h"

namespace winmm::detail {

/// Times in nanoseconds on the clock's own time line.
using Nanos = std::int64_t;
inline constexpr Nanos kNanosPerMs = 1'000'000;

/// A new timer id, never 0, unique in the process (all clocks share the numbering).
UINT NextTimerId();

class TimerTable {
 public:
  /// Any thread. Adds a timer whose first callback is due at Now + Delay.
  UINT Add(UINT DelayMs, LPTIMECALLBACK Callback, DWORD_PTR User, bool Periodic, Nanos Now);
  /// Any thread; see timeKillEvent. False when the id is not a timer of this table.
  bool Kill(UINT Id);
  /// Forgets every timer without running it again (the clock is going away). Waits for a
  /// callback that is running.
  void KillAll();
  bool Has(UINT Id);
  int Count();
  long long Runs();

  /// The clock's thread. The earliest due time, if any timer runs.
  std::optional<Nanos> NextDue(std::unique_lock<std::mutex>& Lock);
  /// The clock's thread, with Lock held. Runs the earliest timer if it is due at or before
  /// Limit, releasing Lock while the callback runs. BeforeCall(due) is called with Lock held
  /// just before, so that the clock can set the time its callbacks read. Returns false when no
  /// timer is due.
  template <class F>
  bool RunOne(std::unique_lock<std::mutex>& Lock, Nanos Limit, F&& BeforeCall);

  std::mutex& Mutex() { return mutex_; }
  /// Signalled when a timer is added or killed and when a callback ends.
  std::condition_variable& Changed() { return changed_; }
  /// The thread that runs the callbacks; set once by the clock's thread.
  void SetRunner(std::thread::id Id);

 private:
  struct Timer {
    Nanos Due;
    Nanos Period;  // 0: one-shot
    LPTIMECALLBACK Callback;
    DWORD_PTR User;
  };

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<UINT, Timer> timers_;
  UINT running_ = 0;  // the timer whose callback runs now
  std::thread::id runner_;
  long long runs_ = 0;
};

template <class F>
bool TimerTable::RunOne(std::unique_lock<std::mutex>& Lock, Nanos Limit, F&& BeforeCall) {
  auto next = timers_.end();
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    // Earliest due first; among equals, the older timer (lower id) first.
    if (next == timers_.end() || it->second.Due < next->second.Due) next = it;
  }
  if (next == timers_.end() || next->second.Due > Limit) return false;
  const UINT id = next->first;
  const Timer t = next->second;
  if (t.Period > 0) {
    next->second.Due += t.Period;  // absolute schedule: late or not, the next is one period on
  } else {
    timers_.erase(next);
  }
  BeforeCall(t.Due);
  running_ = id;
  ++runs_;
  Lock.unlock();
  t.Callback(id, 0, t.User, 0, 0);
  Lock.lock();
  running_ = 0;
  changed_.notify_all();
  return true;
}

}  // namespace winmm::detail
