// The timer calls: argument checks, the clock that serves them, and the period requests.

#include <atomic>
#include <map>
#include <mutex>

#include "winmm/Clock.h"
#include "winmm/detail/Clocks.h"
#include "winmm/mmsystem.h"

namespace winmm::detail {
namespace {
std::atomic<TimerClock*> manual{nullptr};
}  // namespace

// Acquire here pairs with the release in the store, so a thread that sees the pointer also sees
// what was written to the clock before it was installed.
TimerClock* InstalledManualClock() { return manual.load(std::memory_order_acquire); }
void InstallManualClock(TimerClock* Clock) { manual.store(Clock, std::memory_order_release); }

}  // namespace winmm::detail

namespace {

using winmm::detail::TimerClock;

TimerClock& ActiveClock() {
  // One load serves both the null test and the dereference, so a swap between the two cannot
  // matter.
  TimerClock* m = winmm::detail::InstalledManualClock();
  return m != nullptr ? *m : winmm::detail::RealClock();
}

// The limits the platform reports for its timers.
constexpr UINT kPeriodMin = 1;
constexpr UINT kPeriodMax = 1'000'000;

struct PeriodRequests {
  std::mutex Lock;
  // Sorted by period, and a count that reaches zero is erased, so the first key is the finest
  // period still asked for.
  std::map<UINT, int> Count;  // period -> outstanding requests
};

PeriodRequests& Requests() {
  static PeriodRequests* r = new PeriodRequests;  // never destroyed: timers may stop at exit
  return *r;
}

UINT FinestLocked(const PeriodRequests& r) { return r.Count.empty() ? 0 : r.Count.begin()->first; }

}  // namespace

MMRESULT timeSetEvent(UINT uDelay, UINT, LPTIMECALLBACK lpTimeProc, DWORD_PTR dwUser, UINT fuEvent) {
  if (uDelay == 0 || uDelay > kPeriodMax || lpTimeProc == nullptr) return 0;
  if ((fuEvent & ~TIME_PERIODIC) != 0) return 0;  // event and flag variants are not offered
  return ActiveClock().SetEvent(uDelay, lpTimeProc, dwUser, (fuEvent & TIME_PERIODIC) != 0);
}

MMRESULT timeKillEvent(UINT uTimerID) {
  if (uTimerID == 0) return MMSYSERR_INVALPARAM;
  // The clock may have been swapped since the timer was set, so an id the manual clock does not
  // know is tried on the real one.
  if (TimerClock* m = winmm::detail::InstalledManualClock(); m != nullptr && m->KillEvent(uTimerID)) {
    return TIMERR_NOERROR;
  }
  return winmm::detail::RealClock().KillEvent(uTimerID) ? TIMERR_NOERROR : MMSYSERR_INVALPARAM;
}

MMRESULT timeBeginPeriod(UINT uPeriod) {
  if (uPeriod < kPeriodMin || uPeriod > kPeriodMax) return TIMERR_NOCANDO;
  PeriodRequests& r = Requests();
  std::lock_guard lock(r.Lock);
  ++r.Count[uPeriod];
  // Called under the lock so that concurrent changes are passed on in order. Requests for 5, 5 and
  // 1 give 1; ending 1 gives 5, and ending both 5s gives 0.
  winmm::detail::SetFinestPeriod(FinestLocked(r));
  return TIMERR_NOERROR;
}

MMRESULT timeEndPeriod(UINT uPeriod) {
  PeriodRequests& r = Requests();
  std::lock_guard lock(r.Lock);
  auto it = r.Count.find(uPeriod);
  if (it == r.Count.end()) return TIMERR_NOCANDO;
  if (--it->second == 0) r.Count.erase(it);
  winmm::detail::SetFinestPeriod(FinestLocked(r));
  return TIMERR_NOERROR;
}

DWORD timeGetTime() { return ActiveClock().NowMs(); }

// Inside this function the plain name finds the function itself, so the struct needs its leading
// colons.
int winmm::PeriodRequests(UINT Period) {
  ::PeriodRequests& r = Requests();
  std::lock_guard lock(r.Lock);
  auto it = r.Count.find(Period);
  return it == r.Count.end() ? 0 : it->second;
}
