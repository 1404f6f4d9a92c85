// The real clock: CLOCK_MONOTONIC, one timer thread at normal priority, absolute deadlines.

#include <sys/prctl.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "winmm/detail/Clocks.h"
#include "winmm/detail/TimerTable.h"

namespace winmm::detail {
namespace {

Nanos MonotonicNow() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<Nanos>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The kernel may wake a sleeping thread up to its timer slack late (50 µs by default). While an
// application asks for a finer period, the timer thread asks for 1 µs. It never takes a
// real-time scheduling class: a callback that runs away must not be able to freeze the machine.
constexpr unsigned long kDefaultSlackNs = 50'000;
constexpr unsigned long kFineSlackNs = 1'000;
// Periods up to this fine (ms) count as a request for precise wake-ups.
constexpr UINT kFinePeriodMs = 15;

class Real final : public TimerClock {
 public:
  UINT SetEvent(UINT DelayMs, LPTIMECALLBACK Callback, DWORD_PTR User, bool Periodic) override {
    EnsureThread();
    return table_.Add(DelayMs, Callback, User, Periodic, MonotonicNow());
  }

  bool KillEvent(UINT Id) override { return table_.Kill(Id); }

  DWORD NowMs() override { return static_cast<DWORD>(static_cast<std::uint64_t>(MonotonicNow() / kNanosPerMs)); }

  void SetFinest(UINT periodMs) {
    const unsigned long slack = (periodMs != 0 && periodMs <= kFinePeriodMs) ? kFineSlackNs : kDefaultSlackNs;
    slack_.store(slack, std::memory_order_relaxed);
    std::lock_guard lock(table_.Mutex());
    table_.Changed().notify_all();
  }

 private:
  void EnsureThread() {
    std::call_once(started_, [this] {
      std::thread t([this] { Loop(); });
      table_.SetRunner(t.get_id());
      // The clock lives as long as the process; its thread ends with it.
      t.detach();
    });
  }

  void Loop() {
    unsigned long appliedSlack = 0;
    std::unique_lock lock(table_.Mutex());
    for (;;) {
      const unsigned long slack = slack_.load(std::memory_order_relaxed);
      if (slack != appliedSlack) {
        prctl(PR_SET_TIMERSLACK, slack, 0, 0, 0);
        appliedSlack = slack;
      }
      const std::optional<Nanos> due = table_.NextDue(lock);
      if (!due) {
        table_.Changed().wait(lock);
        continue;
      }
      const Nanos now = MonotonicNow();
      if (*due > now) {
        // steady_clock is CLOCK_MONOTONIC: the wait ends at the absolute deadline.
        const auto deadline = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(*due));
        table_.Changed().wait_until(lock, deadline);
        continue;
      }
      table_.RunOne(lock, now, [](Nanos) {});
    }
  }

  TimerTable table_;
  std::once_flag started_;
  std::atomic<unsigned long> slack_{kDefaultSlackNs};
};

Real& TheRealClock() {
  // Never destroyed: a timer may be stopped by a static destructor at exit.
  static Real* clock = new Real;
  return *clock;
}

}  // namespace

TimerClock& RealClock() { return TheRealClock(); }

void SetFinestPeriod(UINT PeriodMs) { TheRealClock().SetFinest(PeriodMs); }

}  // namespace winmm::detail
