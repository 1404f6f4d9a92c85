// The timer calls and their two clocks.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <winmm/Clock.h>
#include <winmm/mmsystem.h>

namespace {

// Exercises the timer calls first for their argument checks and period counting, then under a
// manual clock, then under the real one. While a ManualClock object lives, timeGetTime reads it
// and callbacks run only as the test advances or releases it, so exact times and counts can be
// asserted. Without one the timers run in real time, and the tests assert only bounds. Each
// callback finds its test's state through the user argument, cast back to a pointer, so that
// object must outlive its timer's last callback.
void Nothing(UINT, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR) {}

TEST(TimerCalls, RefuseWhatCannotWorkWithAZeroId) {
  EXPECT_EQ(timeSetEvent(0, 1, &Nothing, 0, TIME_PERIODIC), 0u);
  EXPECT_EQ(timeSetEvent(5, 1, nullptr, 0, TIME_PERIODIC), 0u);
  EXPECT_EQ(timeSetEvent(5, 1, &Nothing, 0, 0x10), 0u);
  EXPECT_EQ(timeKillEvent(0), MMSYSERR_INVALPARAM);
  EXPECT_EQ(timeKillEvent(123456789), MMSYSERR_INVALPARAM);
}

TEST(TimerCalls, PeriodRequestsAreCountedAndAStrayReleaseIsHarmless) {
  EXPECT_EQ(timeBeginPeriod(0), TIMERR_NOCANDO);
  // A release without a request must leave the count at 0, not -1, or the two requests below would
  // read 1 instead of 2.
  EXPECT_EQ(timeEndPeriod(7), TIMERR_NOCANDO);
  EXPECT_EQ(winmm::PeriodRequests(7), 0);
  EXPECT_EQ(timeBeginPeriod(7), TIMERR_NOERROR);
  EXPECT_EQ(timeBeginPeriod(7), TIMERR_NOERROR);
  EXPECT_EQ(winmm::PeriodRequests(7), 2);
  EXPECT_EQ(timeEndPeriod(7), TIMERR_NOERROR);
  EXPECT_EQ(timeEndPeriod(7), TIMERR_NOERROR);
  EXPECT_EQ(timeEndPeriod(7), TIMERR_NOCANDO);
  EXPECT_EQ(winmm::PeriodRequests(7), 0);
}

struct Log {
  std::vector<DWORD> times;
  std::vector<std::thread::id> threads;
  // Zero matches no timer, because timeSetEvent returns 0 only when it refuses.
  UINT killInside = 0;
  static void Callback(UINT id, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR) {
    auto* log = reinterpret_cast<Log*>(user);
    // Appended without a lock: the tests read the vectors only between clock calls, when no
    // callback is running.
    log->times.push_back(timeGetTime());
    log->threads.push_back(std::this_thread::get_id());
    if (log->killInside == id) {
      EXPECT_EQ(timeKillEvent(id), TIMERR_NOERROR);
    }
  }
};

TEST(ManualClock, RunsEachCallbackAtItsDueTimeOnAThreadOfItsOwn) {
  winmm::ManualClock clock(100);
  Log log;
  const UINT id = timeSetEvent(5, 5, &Log::Callback, reinterpret_cast<DWORD_PTR>(&log), TIME_PERIODIC);
  ASSERT_NE(id, 0u);
  EXPECT_EQ(timeGetTime(), 100u);
  clock.Advance(22);
  // From 100 to 122 the due times are 105, 110, 115 and 120. Each callback reads its own due time,
  // not the 122 the clock ends on.
  EXPECT_EQ(log.times, (std::vector<DWORD>{105, 110, 115, 120}));
  EXPECT_EQ(clock.Now(), 122u);
  for (auto t : log.threads) EXPECT_NE(t, std::this_thread::get_id());
  EXPECT_EQ(timeKillEvent(id), TIMERR_NOERROR);
  clock.Advance(100);
  EXPECT_EQ(log.times.size(), 4u);
}

TEST(ManualClock, OneShotRunsOnce) {
  winmm::ManualClock clock;
  Log log;
  ASSERT_NE(timeSetEvent(10, 0, &Log::Callback, reinterpret_cast<DWORD_PTR>(&log), TIME_ONESHOT), 0u);
  clock.Advance(100);
  EXPECT_EQ(log.times, (std::vector<DWORD>{10}));
  // The one-shot leaves the active count by itself; nobody kills it.
  EXPECT_EQ(clock.ActiveTimers(), 0);
}

TEST(ManualClock, HeldCallbacksComeBackToBackNoneSkipped) {
  winmm::ManualClock clock;
  Log log;
  timeSetEvent(5, 5, &Log::Callback, reinterpret_cast<DWORD_PTR>(&log), TIME_PERIODIC);
  clock.Advance(10);
  clock.Hold();
  clock.Advance(100);
  EXPECT_EQ(log.times.size(), 2u) << "nothing runs while held";
  clock.Release();
  // Two ran before the hold, at 5 and 10, and the held 100 ms owe 100 / 5 = 20 more.
  ASSERT_EQ(log.times.size(), 22u);
  for (std::size_t i = 2; i < log.times.size(); ++i) EXPECT_EQ(log.times[i], 110u) << "back to back, now";
  clock.Advance(5);
  EXPECT_EQ(log.times.back(), 115u) << "and then on schedule again";
}

TEST(ManualClock, TheMillisecondClockWraps) {
  // Starts 20 ms before the counter returns to 0, so advancing 40 ends at 20.
  winmm::ManualClock clock(0xFFFFFFFFu - 19);
  clock.Advance(40);
  EXPECT_EQ(clock.Now(), 20u);
  EXPECT_EQ(timeGetTime(), 20u);
  EXPECT_EQ(timeGetTime() - (0xFFFFFFFFu - 19), 40u) << "differences stay right across the wrap";
}

TEST(ManualClock, AKillFromInsideTheCallbackReturnsAndItNeverRunsAgain) {
  winmm::ManualClock clock;
  Log log;
  log.killInside = timeSetEvent(5, 5, &Log::Callback, reinterpret_cast<DWORD_PTR>(&log), TIME_PERIODIC);
  // Room for ten callbacks, but the one at 5 ms kills its own timer.
  clock.Advance(50);
  EXPECT_EQ(log.times.size(), 1u);
  EXPECT_EQ(clock.ActiveTimers(), 0);
}

TEST(ManualClock, TimersOfTheSameDueTimeRunOldestFirst) {
  winmm::ManualClock clock;
  std::vector<int> order;
  struct Tag {
    std::vector<int>* order;
    int n;
    static void Run(UINT, UINT, DWORD_PTR u, DWORD_PTR, DWORD_PTR) {
      auto* t = reinterpret_cast<Tag*>(u);
      t->order->push_back(t->n);
    }
  } a{&order, 1}, b{&order, 2};
  timeSetEvent(5, 1, &Tag::Run, reinterpret_cast<DWORD_PTR>(&a), TIME_PERIODIC);
  timeSetEvent(5, 1, &Tag::Run, reinterpret_cast<DWORD_PTR>(&b), TIME_PERIODIC);
  clock.Advance(10);
  // Both timers fall due at 5 and again at 10, and creation order breaks the tie each time.
  EXPECT_EQ(order, (std::vector<int>{1, 2, 1, 2}));
}

// The real clock: a short run. Nothing here asserts how late a callback is, only what the
// schedule promises: never early, periodic, and nothing after the kill.
struct RealRun {
  // Atomic because the timer's thread writes these while the test thread reads them.
  std::atomic<int> count{0};
  std::atomic<bool> inside{false};
  std::atomic<bool> early{false};
  // Must be set before timeSetEvent: taken earlier than the timer's own start, it can't make a
  // punctual callback look early.
  std::chrono::steady_clock::time_point start;
  int sleepMs = 0;
  static void Callback(UINT, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR) {
    auto* r = reinterpret_cast<RealRun*>(user);
    r->inside = true;
    // fetch_add returns the old count, so k starts at 1: the third callback may not come before
    // start + 15 ms. The 5 below must match the period the tests pass.
    const int k = r->count.fetch_add(1) + 1;
    if (std::chrono::steady_clock::now() < r->start + std::chrono::milliseconds(5 * k)) r->early = true;
    if (r->sleepMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(r->sleepMs));
    r->inside = false;
  }
};

TEST(RealClock, DeliversPeriodicallyOnAnAbsoluteSchedule) {
  RealRun run;
  run.start = std::chrono::steady_clock::now();
  const UINT id = timeSetEvent(5, 5, &RealRun::Callback, reinterpret_cast<DWORD_PTR>(&run), TIME_PERIODIC);
  ASSERT_NE(id, 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(timeKillEvent(id), TIMERR_NOERROR);
  // About 60 periods fit into 300 ms; asking for just two keeps a loaded machine from failing the
  // test.
  EXPECT_GT(run.count.load(), 1);
  EXPECT_FALSE(run.early) << "a callback came before its due time";
}

TEST(RealClock, NoCallbackRunsOrStartsOnceTheKillReturns) {
  RealRun run;
  run.start = std::chrono::steady_clock::now();
  // Longer than the 5 ms period, so further callbacks are already due when the kill arrives.
  run.sleepMs = 20;  // the kill comes while a callback runs
  const UINT id = timeSetEvent(5, 5, &RealRun::Callback, reinterpret_cast<DWORD_PTR>(&run), TIME_PERIODIC);
  while (!run.inside) std::this_thread::yield();
  EXPECT_EQ(timeKillEvent(id), TIMERR_NOERROR);
  EXPECT_FALSE(run.inside) << "the kill returned while the callback still ran";
  const int after = run.count;
  // Twelve periods, enough for a surviving timer to show itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(run.count.load(), after);
  EXPECT_EQ(timeKillEvent(id), MMSYSERR_INVALPARAM);
}

TEST(RealClock, AKillFromInsideTheCallbackDoesNotDeadlock) {
  struct Self {
    std::atomic<UINT> id{0};
    std::atomic<int> runs{0};
    static void Callback(UINT timer, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR) {
      auto* s = reinterpret_cast<Self*>(user);
      s->runs.fetch_add(1);
      // Uses the id passed in, since the callback may run before the assignment to self.id has
      // finished. A kill that waited for the running callback here would wait for itself.
      timeKillEvent(timer);
    }
  } self;
  self.id = timeSetEvent(2, 1, &Self::Callback, reinterpret_cast<DWORD_PTR>(&self), TIME_PERIODIC);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(self.runs.load(), 1);
}

TEST(RealClock, TheMillisecondClockMovesOn) {
  const DWORD a = timeGetTime();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const DWORD b = timeGetTime();
  // Unsigned subtraction keeps the difference right even if the clock wraps between the readings.
  EXPECT_GE(b - a, 20u);
}

}  // namespace
