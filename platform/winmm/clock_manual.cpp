// The manual clock: the same timers, on a thread of their own, moved on by the test.

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "winmm/Clock.h"
#include "winmm/detail/Clocks.h"
#include "winmm/detail/TimerTable.h"

namespace winmm {

using detail::kNanosPerMs;
using detail::Nanos;

struct ManualClock::Impl final : detail::TimerClock {
  explicit Impl(DWORD startMs) : startMs_(startMs) {
    thread_ = std::thread([this] { Loop(); });
    table_.SetRunner(thread_.get_id());
  }

  ~Impl() override {
    table_.KillAll();
    {
      std::lock_guard lock(commandLock_);
      quit_ = true;
    }
    commandChanged_.notify_all();
    thread_.join();
  }

  UINT SetEvent(UINT DelayMs, LPTIMECALLBACK Callback, DWORD_PTR User, bool Periodic) override {
    ++started_;
    const UINT id = table_.Add(DelayMs, Callback, User, Periodic, now_.load(std::memory_order_acquire));
    const DWORD preempt = preemptMs_.load();
    if (preempt != 0 && std::this_thread::get_id() != thread_.get_id()) {
      Run(Command::Advance, now_.load() + static_cast<Nanos>(preempt) * kNanosPerMs);
    }
    return id;
  }

  bool KillEvent(UINT Id) override { return table_.Kill(Id); }

  DWORD NowMs() override {
    return static_cast<DWORD>(startMs_ + static_cast<std::uint64_t>(now_.load(std::memory_order_acquire) / kNanosPerMs));
  }

  // Test thread: hands a command to the clock's thread and waits until it is carried out.
  enum class Command { None, Advance, Release };
  void Run(Command c, Nanos target) {
    std::unique_lock lock(commandLock_);
    command_ = c;
    target_ = target;
    const unsigned long long seq = ++issued_;
    commandChanged_.notify_all();
    commandChanged_.wait(lock, [&] { return done_ == seq; });
  }

  void Loop() {
    std::unique_lock lock(commandLock_);
    for (;;) {
      commandChanged_.wait(lock, [&] { return quit_ || issued_ != done_; });
      if (quit_) return;
      const Command c = command_;
      const Nanos target = target_;
      lock.unlock();
      if (c == Command::Advance) {
        if (!holding_) RunUntil(target, /*backToBack=*/false);
        now_.store(target, std::memory_order_release);
      } else if (c == Command::Release) {
        holding_ = false;
        RunUntil(now_.load(std::memory_order_acquire), /*backToBack=*/true);
      }
      lock.lock();
      done_ = issued_;
      commandChanged_.notify_all();
    }
  }

  // Runs every callback due up to Limit. In order of time, each at its due time; back to back
  // (after a stall), all at the present time.
  void RunUntil(Nanos limit, bool backToBack) {
    std::unique_lock lock(table_.Mutex());
    while (table_.RunOne(lock, limit, [&](Nanos due) {
      if (!backToBack) now_.store(due, std::memory_order_release);
    })) {
    }
  }

  detail::TimerTable table_;
  const DWORD startMs_;
  std::atomic<Nanos> now_{0};
  std::atomic<int> started_{0};
  std::atomic<DWORD> preemptMs_{0};
  bool holding_ = false;  // the clock's thread and the test thread, ordered by the commands

  std::thread thread_;
  std::mutex commandLock_;
  std::condition_variable commandChanged_;
  Command command_ = Command::None;
  Nanos target_ = 0;
  unsigned long long issued_ = 0;
  unsigned long long done_ = 0;
  bool quit_ = false;
};

ManualClock::ManualClock(DWORD StartMs) : impl_(std::make_unique<Impl>(StartMs)) {
  if (detail::InstalledManualClock() != nullptr) {
    std::fputs("zorven: a second ManualClock while one is in use\n", stderr);
    std::abort();
  }
  detail::InstallManualClock(impl_.get());
}

ManualClock::~ManualClock() {
  impl_->table_.KillAll();
  detail::InstallManualClock(nullptr);
}

void ManualClock::Advance(DWORD Ms) {
  impl_->Run(Impl::Command::Advance, impl_->now_.load() + static_cast<Nanos>(Ms) * kNanosPerMs);
}

void ManualClock::Hold() {
  // Ordered before the next command by the command lock.
  std::lock_guard lock(impl_->commandLock_);
  impl_->holding_ = true;
}

void ManualClock::Release() { impl_->Run(Impl::Command::Release, 0); }

DWORD ManualClock::Now() const { return impl_->NowMs(); }

void ManualClock::PreemptStarts(DWORD Ms) { impl_->preemptMs_ = Ms; }

int ManualClock::ActiveTimers() const { return impl_->table_.Count(); }

int ManualClock::TimersStarted() const { return impl_->started_.load(); }

long long ManualClock::CallbacksRun() const { return impl_->table_.Runs(); }

}  // namespace winmm
