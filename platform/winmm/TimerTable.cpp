/*
 * Keeps a clock's pending timers under one mutex, with a condition variable that announces changes
 * to them. Adding or killing a timer wakes the waiters, and a kill from another thread also waits
 * out a callback in progress.
 */
#include "winmm/detail/TimerTable.h"

#include <atomic>

namespace winmm::detail {

UINT NextTimerId() {
  static std::atomic<UINT> next{1};
  // Zero is skipped when the counter wraps, because running_ == 0 means that no callback is
  // running.
  UINT id = next.fetch_add(1, std::memory_order_relaxed);
  while (id == 0) id = next.fetch_add(1, std::memory_order_relaxed);
  return id;
}

UINT TimerTable::Add(UINT DelayMs, LPTIMECALLBACK Callback, DWORD_PTR User, bool Periodic, Nanos Now) {
  const Nanos period = static_cast<Nanos>(DelayMs) * kNanosPerMs;
  const UINT id = NextTimerId();
  std::lock_guard lock(mutex_);
  // At Now = 5 ms, a delay of 10 ms is due at 15 ms; a one-shot stores period 0.
  timers_.emplace(id, Timer{Now + period, Periodic ? period : 0, Callback, User});
  changed_.notify_all();
  return id;
}

bool TimerTable::Kill(UINT Id) {
  std::unique_lock lock(mutex_);
  // An id missing from the table still counts while its callback runs.
  if (timers_.erase(Id) == 0 && running_ != Id) return false;
  changed_.notify_all();
  // From inside the callback itself (or any callback of this clock, which runs on the same
  // thread) there is nothing to wait for: the running callback is the caller.
  if (std::this_thread::get_id() != runner_) {
    changed_.wait(lock, [&] { return running_ != Id; });
  }
  return true;
}

void TimerTable::KillAll() {
  std::unique_lock lock(mutex_);
  timers_.clear();
  changed_.notify_all();
  if (std::this_thread::get_id() != runner_) changed_.wait(lock, [&] { return running_ == 0; });
}

bool TimerTable::Has(UINT Id) {
  std::lock_guard lock(mutex_);
  return timers_.count(Id) != 0;
}

int TimerTable::Count() {
  std::lock_guard lock(mutex_);
  return static_cast<int>(timers_.size());
}

long long TimerTable::Runs() {
  std::lock_guard lock(mutex_);
  return runs_;
}

// The caller must hold the table's mutex; an empty table gives nullopt.
std::optional<Nanos> TimerTable::NextDue(std::unique_lock<std::mutex>&) {
  std::optional<Nanos> due;
  for (const auto& [id, t] : timers_) {
    if (!due || t.Due < *due) due = t.Due;
  }
  return due;
}

// Without this id, a callback killing its own timer would wait for itself forever.
void TimerTable::SetRunner(std::thread::id Id) {
  std::lock_guard lock(mutex_);
  runner_ = Id;
}

}  // namespace winmm::detail
