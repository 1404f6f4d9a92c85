// The tempo timer against its worked examples, callback by callback, on the manual clock.

#include "components/TempoTimer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include <winmm/Clock.h>

namespace {

// Opens the component's inner state to the tests.
class TProbe : public TTempoTimer {
 public:
  using TTempoTimer::TTempoTimer;
  using TTempoTimer::MaxOverpass;
  long double Length() const { return TickLength; }
  int Count() const { return TimerCount; }
  int Counter() const { return TickCounter; }
  Cardinal Reference() const { return ReferenceTime; }
  void SetReference(Cardinal v) { ReferenceTime = v; }
  Cardinal Id() const { return TimerID; }
};

struct Delivered {
  int Tick;
  long long Callback;  // 1-based number of the clock's callback that delivered it
};

class Recorder {
 public:
  explicit Recorder(winmm::ManualClock& clock) : clock_(clock) {}
  void OnTimer(TObject* Sender, char Tick) {
    sender = Sender;
    ticks.push_back({Tick, clock_.CallbacksRun()});
    if (stopOnFirst) static_cast<TTempoTimer*>(Sender)->SetEnabled(false);
  }
  TTempoTimerEvent Event() { return TTempoTimerEvent::Bind<&Recorder::OnTimer>(this); }

  std::vector<Delivered> ticks;
  TObject* sender = nullptr;
  bool stopOnFirst = false;

 private:
  winmm::ManualClock& clock_;
};

class TempoTimer : public ::testing::Test {
 protected:
  explicit TempoTimer(DWORD start = 1000) : clock_(start), rec_(clock_) {}
  void SetUp() override {
    timer_ = std::make_unique<TProbe>(nullptr);
    timer_->SetOnTimer(rec_.Event());
  }
  // Callbacks of 5 ms each.
  void Callbacks(int n) { clock_.Advance(static_cast<DWORD>(n) * timer_->Resolution()); }

  winmm::ManualClock clock_;
  Recorder rec_;
  std::unique_ptr<TProbe> timer_;
};

TEST_F(TempoTimer, FreshComponentHasItsDefaults) {
  TProbe fresh(nullptr);
  EXPECT_EQ(fresh.Resolution(), 5);
  EXPECT_EQ(fresh.Accuracy(), 5u);
  EXPECT_EQ(fresh.Tempo(), 120);
  EXPECT_EQ(fresh.MaxPending(), 2);
  EXPECT_FALSE(fresh.Enabled());
  EXPECT_FALSE(fresh.OnTimer());
  EXPECT_NEAR(static_cast<double>(fresh.Length()), 2500.0 / 120.0, 1e-12);
  EXPECT_EQ(fresh.Counter(), 0);
  EXPECT_EQ(fresh.Count(), 0);
  EXPECT_EQ(fresh.Id(), 0u);
}

TEST_F(TempoTimer, TickLengthIsExtendedPrecision) {
  timer_->SetTempo(1);
  EXPECT_EQ(timer_->Length(), 2500.0L - 0x1p-52L) << "one unit in the last place below 2500";
  timer_->SetTempo(120);
  EXPECT_LE(std::fabs(timer_->Length() - 2500.0L / 120.0L), 0x1p-59L);
}

// Tick k of a cycle is due at the first count j with 5 j >= k * 2500/120, that is ceil(25 k / 6).
int DueCount120(int k) { return (25 * k + 5) / 6; }

TEST_F(TempoTimer, Tempo120FollowsTheWorkedExampleToTheCallback) {
  timer_->SetEnabled(true);
  Callbacks(2 * 401 + 1);
  ASSERT_EQ(rec_.ticks.size(), 2u * 96 + 1);
  // The first ticks: counts 0, 5, 9, 13, 17, 21, 25, 30 (callbacks 1, 6, 10, ...).
  const long long first[] = {1, 6, 10, 14, 18, 22, 26, 31};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(rec_.ticks[i].Callback, first[i]) << "tick " << i;
  for (int cycle = 0; cycle < 2; ++cycle) {
    for (int k = 0; k < 96; ++k) {
      const Delivered& d = rec_.ticks[cycle * 96 + k];
      EXPECT_EQ(d.Callback, 1 + 401 * cycle + DueCount120(k)) << "cycle " << cycle << " tick " << k;
      EXPECT_EQ(d.Tick, (k + 1) % 96) << "tick numbers run 1..95, then 0";
    }
  }
  EXPECT_EQ(rec_.ticks[95].Callback, 397) << "tick 95 at count 396";
  EXPECT_EQ(rec_.ticks[96].Callback, 402) << "tick 0 of the next cycle 5 callbacks later";
  EXPECT_EQ(rec_.sender, timer_.get());
}

TEST_F(TempoTimer, Tempo120ReseedsTheCountToMinusFour) {
  timer_->SetEnabled(true);
  Callbacks(397);
  ASSERT_EQ(rec_.ticks.size(), 96u);
  EXPECT_EQ(rec_.ticks.back().Tick, 0);
  EXPECT_EQ(timer_->Counter(), 0);
  EXPECT_EQ(timer_->Count(), -4);
}

TEST_F(TempoTimer, Tempo1TicksAre500CallbacksApartAcrossTheWrap) {
  timer_->SetTempo(1);
  timer_->SetEnabled(true);
  Callbacks(95 * 500 + 1);  // tick 95, at count 95 x 500, ends the cycle
  ASSERT_EQ(rec_.ticks.size(), 96u);
  EXPECT_EQ(timer_->Count(), -499) << "2499.99.../5 truncates to 499";
  Callbacks(97 * 500);
  ASSERT_EQ(rec_.ticks.size(), 2u * 96 + 1);
  for (std::size_t n = 0; n < rec_.ticks.size(); ++n) {
    ASSERT_EQ(rec_.ticks[n].Callback, 1 + 500 * static_cast<long long>(n)) << "tick " << n;
    ASSERT_EQ(rec_.ticks[n].Tick, static_cast<int>((n + 1) % 96));
  }
}

TEST_F(TempoTimer, WithoutAHandlerTheReferenceMovesAndTheCountersStay) {
  timer_->SetOnTimer(nullptr);
  timer_->SetEnabled(true);
  Callbacks(37);
  EXPECT_EQ(timer_->Reference(), clock_.Now());
  EXPECT_EQ(timer_->Counter(), 0);
  EXPECT_EQ(timer_->Count(), 0);
  timer_->SetOnTimer(rec_.Event());
  Callbacks(1);
  ASSERT_EQ(rec_.ticks.size(), 1u);
  EXPECT_EQ(rec_.ticks[0].Tick, 1) << "the ticks go on from where the counters stood";
}

TEST_F(TempoTimer, ExactlyMaxPendingTickLengthsIsProcessedMoreIsDropped) {
  timer_->SetTempo(25);  // a tick of exactly 100 ms: 200 ms is exactly MaxPending (2) ticks
  ASSERT_EQ(timer_->Length(), 100.0L);
  timer_->SetReference(clock_.Now() - 200);
  EXPECT_FALSE(timer_->MaxOverpass());
  EXPECT_EQ(timer_->Reference(), clock_.Now());
  timer_->SetReference(clock_.Now() - 201);
  EXPECT_TRUE(timer_->MaxOverpass());
  EXPECT_EQ(timer_->Reference(), clock_.Now() - 201 + 5) << "a drop moves the reference by one period";
}

TEST_F(TempoTimer, AtTempo1ADropNeedsFiveSeconds) {
  timer_->SetTempo(1);
  timer_->SetReference(clock_.Now() - 4999);
  EXPECT_FALSE(timer_->MaxOverpass());
  timer_->SetReference(clock_.Now() - 5000);
  EXPECT_TRUE(timer_->MaxOverpass()) << "5000 / TickLength lies just above 2";
}

TEST_F(TempoTimer, AReferenceAheadOfTheClockIsDropped) {
  timer_->SetReference(clock_.Now() + 3);
  EXPECT_TRUE(timer_->MaxOverpass()) << "the difference is close to 2^32";
  EXPECT_EQ(timer_->Reference(), clock_.Now() + 8);
}

TEST_F(TempoTimer, MaxPendingZeroDeliversNoTickInSteadyRunning) {
  timer_->SetMaxPending(0);
  timer_->SetEnabled(true);
  Callbacks(2000);
  EXPECT_TRUE(rec_.ticks.empty());
  EXPECT_EQ(timer_->Count(), 0) << "dropped callbacks are not counted";
}

TEST_F(TempoTimer, AStallCatchesUpAtMostMaxPendingTicks) {
  timer_->SetEnabled(true);
  Callbacks(100);
  const std::size_t before = rec_.ticks.size();
  const int countBefore = timer_->Count();
  clock_.Hold();
  clock_.Advance(1000);  // 200 callbacks held back: 48 ticks' worth
  clock_.Release();
  const std::size_t caughtUp = rec_.ticks.size() - before;
  EXPECT_GE(caughtUp, 1u);
  EXPECT_LE(caughtUp, 2u);
  // Dropping ends once the reference is within 41.7 ms of the clock: 192 of the 200 callbacks
  // are dropped, and only the other 8 are counted.
  EXPECT_EQ(timer_->Count() - countBefore, 8);
  // Afterwards the ticks follow at their normal spacing again.
  const std::size_t afterStall = rec_.ticks.size();
  Callbacks(25);
  EXPECT_EQ(rec_.ticks.size() - afterStall, 6u);
}

class TempoTimerNearTheWrap : public TempoTimer {
 protected:
  TempoTimerNearTheWrap() : TempoTimer(0xFFFFFFFFu - 19) {}  // 20 ms before the wrap
};

TEST_F(TempoTimerNearTheWrap, TheWrapOfTheClockDoesNotDisturbTheTicks) {
  timer_->SetEnabled(true);
  Callbacks(401);
  EXPECT_LT(clock_.Now(), 3000u) << "the clock has wrapped";
  ASSERT_EQ(rec_.ticks.size(), 96u);
  for (int k = 0; k < 96; ++k) EXPECT_EQ(rec_.ticks[k].Callback, 1 + DueCount120(k));
}

TEST_F(TempoTimer, StoppingClearsTheCountersAndStartingAgainDeliversTick1) {
  timer_->SetEnabled(true);
  Callbacks(50);
  ASSERT_GT(timer_->Counter(), 0);
  timer_->SetEnabled(false);
  EXPECT_EQ(timer_->Counter(), 0);
  EXPECT_EQ(timer_->Count(), 0);
  EXPECT_EQ(timer_->Id(), 0u);
  EXPECT_EQ(clock_.ActiveTimers(), 0);
  const std::size_t before = rec_.ticks.size();
  Callbacks(10);
  EXPECT_EQ(rec_.ticks.size(), before) << "no tick while stopped";
  timer_->SetEnabled(true);
  Callbacks(1);
  ASSERT_EQ(rec_.ticks.size(), before + 1);
  EXPECT_EQ(rec_.ticks.back().Tick, 1);
}

TEST_F(TempoTimer, WritingTheCurrentValueDoesNothing) {
  timer_->SetEnabled(true);
  Callbacks(11);  // mid-cycle: TickCounter 3, TimerCount 11, not the 12 a re-derivation gives
  ASSERT_EQ(timer_->Counter(), 3);
  ASSERT_EQ(timer_->Count(), 11);
  const int started = clock_.TimersStarted();
  timer_->SetTempo(120);
  timer_->SetResolution(5);
  timer_->SetAccuracy(5);
  timer_->SetEnabled(true);
  EXPECT_EQ(clock_.TimersStarted(), started);
  EXPECT_EQ(timer_->Count(), 11);
}

struct Change {
  const char* Name;
  void (*Apply)(TTempoTimer&);
  int Counter;          // TickCounter after the change (unchanged: 3)
  int Count;            // TimerCount after the change
  int CallbacksToTick;  // processed callbacks after the change until the due tick fires
  friend void PrintTo(const Change& c, std::ostream* os) { *os << c.Name; }
};

class TempoTimerChanges : public TempoTimer, public ::testing::WithParamInterface<Change> {};

TEST_P(TempoTimerChanges, WhileRunningKeepTheTickAndRederiveTheCount) {
  timer_->SetEnabled(true);
  Callbacks(11);
  ASSERT_EQ(timer_->Counter(), 3);
  const int started = clock_.TimersStarted();
  GetParam().Apply(*timer_);
  EXPECT_EQ(timer_->Counter(), GetParam().Counter);
  EXPECT_EQ(timer_->Count(), GetParam().Count);
  EXPECT_EQ(clock_.TimersStarted(), started + 1) << "a change while running restarts the timer";
  EXPECT_EQ(clock_.ActiveTimers(), 1);
  const std::size_t before = rec_.ticks.size();
  clock_.Advance(static_cast<DWORD>((GetParam().CallbacksToTick - 1) * timer_->Resolution()));
  EXPECT_EQ(rec_.ticks.size(), before);
  clock_.Advance(static_cast<DWORD>(timer_->Resolution()));
  ASSERT_EQ(rec_.ticks.size(), before + 1);
  EXPECT_EQ(rec_.ticks.back().Tick, 4);
}

TEST_P(TempoTimerChanges, WhileStoppedLeaveTheCountersAtZero) {
  GetParam().Apply(*timer_);
  EXPECT_EQ(timer_->Counter(), 0);
  EXPECT_EQ(timer_->Count(), 0);
  EXPECT_EQ(clock_.TimersStarted(), 0);
}

// Mid-cycle at Tempo 120: tick 3 is due next, the count stands at 11.
const Change kChanges[] = {
    // 3 ticks of 41.67 ms over 5 ms callbacks: exactly 25, a whole number, so the due tick
    // comes on the first callback.
    {"Tempo60", [](TTempoTimer& t) { t.SetTempo(60); }, 3, 25, 1},
    {"Tempo100", [](TTempoTimer& t) { t.SetTempo(100); }, 3, 15, 1},
    // 3 ticks of 20.83 ms over 4 ms: 15.6, truncated to 15: the second callback.
    {"Resolution4", [](TTempoTimer& t) { t.SetResolution(4); }, 3, 15, 2},
    // Accuracy restarts the timer and leaves both counters alone: tick 3 comes at count 13.
    {"Accuracy1", [](TTempoTimer& t) { t.SetAccuracy(1); }, 3, 11, 3},
};

INSTANTIATE_TEST_SUITE_P(Writers, TempoTimerChanges, ::testing::ValuesIn(kChanges),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(TempoTimer, TimerPeriodIsRequestedWhileRunningAndReleasedWhenStopped) {
  const int base5 = winmm::PeriodRequests(5);
  timer_->SetEnabled(true);
  EXPECT_EQ(winmm::PeriodRequests(5), base5 + 1);
  timer_->SetAccuracy(2);
  EXPECT_EQ(winmm::PeriodRequests(5), base5);
  EXPECT_EQ(winmm::PeriodRequests(2), 1);
  timer_->SetEnabled(false);
  EXPECT_EQ(winmm::PeriodRequests(2), 0);
  timer_.reset();
  EXPECT_EQ(winmm::PeriodRequests(2), 0);
  EXPECT_EQ(timeBeginPeriod(2), TIMERR_NOERROR);
  EXPECT_EQ(winmm::PeriodRequests(2), 1);
  EXPECT_EQ(timeEndPeriod(2), TIMERR_NOERROR);
}

TEST_F(TempoTimer, AStoppedTimerNeverReleasesAnotherTimersPeriod) {
  // One timer runs and holds the period; others are stopped, destroyed while stopped, or
  // stopped twice: none of that may cancel the running one's request.
  const int base = winmm::PeriodRequests(5);
  timer_->SetEnabled(true);
  ASSERT_EQ(winmm::PeriodRequests(5), base + 1);
  {
    TTempoTimer idle(nullptr);
    idle.SetEnabled(false);
  }
  {
    TTempoTimer other(nullptr);
    other.SetEnabled(true);
    EXPECT_EQ(winmm::PeriodRequests(5), base + 2);
    other.SetEnabled(false);
    other.SetEnabled(false);
  }
  EXPECT_EQ(winmm::PeriodRequests(5), base + 1) << "the running timer still holds its request";
  timer_->SetEnabled(false);
  EXPECT_EQ(winmm::PeriodRequests(5), base);
}

TEST_F(TempoTimer, TempoZeroAndResolutionBelowOneAreTakenAsOne) {
  timer_->SetTempo(0);
  EXPECT_EQ(timer_->Tempo(), 1);
  EXPECT_EQ(timer_->Length(), 2500.0L - 0x1p-52L);
  timer_->SetResolution(0);
  EXPECT_EQ(timer_->Resolution(), 1);
  timer_->SetResolution(-5);
  EXPECT_EQ(timer_->Resolution(), 1);
  timer_->SetEnabled(true);
  clock_.Advance(1);
  EXPECT_EQ(rec_.ticks.size(), 1u) << "a running timer with 1 ms callbacks";
}

TEST_F(TempoTimer, SwitchingOffFromInsideOnTimerWorks) {
  rec_.stopOnFirst = true;
  timer_->SetEnabled(true);
  Callbacks(100);
  EXPECT_EQ(rec_.ticks.size(), 1u);
  EXPECT_FALSE(timer_->Enabled());
  EXPECT_EQ(clock_.ActiveTimers(), 0);
  EXPECT_EQ(timer_->Counter(), 0);
  EXPECT_EQ(timer_->Count(), 0);
}

TEST_F(TempoTimer, AHandlerStopsItsTimerEvenBeforeTheStartHasReturned) {
  // The starting thread is held up right after the timer starts, so that the first callback
  // comes (and its handler stops the timer) before timeSetEvent has returned the id.
  rec_.stopOnFirst = true;
  clock_.PreemptStarts(5);
  timer_->SetEnabled(true);
  clock_.PreemptStarts(0);
  ASSERT_EQ(rec_.ticks.size(), 1u) << "the first callback came during the start";
  EXPECT_FALSE(timer_->Enabled());
  EXPECT_EQ(clock_.ActiveTimers(), 0) << "the handler's stop killed the timer";
  EXPECT_EQ(timer_->Id(), 0u) << "no id of a dead timer is kept";
  Callbacks(100);
  EXPECT_EQ(rec_.ticks.size(), 1u) << "no tick after Enabled reads false";
  // Started again, it runs alone: no orphan of the first start ticks beside it.
  rec_.stopOnFirst = false;
  timer_->SetEnabled(true);
  Callbacks(1);
  EXPECT_EQ(clock_.ActiveTimers(), 1);
  EXPECT_EQ(rec_.ticks.size(), 2u);
}

TEST_F(TempoTimer, AWriterDoesNotRestartATimerItsHandlerStoppedMeanwhile) {
  // The handler stops the timer while the UI thread is changing the tempo (and so is waiting
  // for that very callback to end): the timer must stay stopped.
  std::atomic<bool> inHandler{false};
  struct Slow {
    std::atomic<bool>* in;
    void OnTimer(TObject* Sender, char) {
      in->store(true);
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      static_cast<TTempoTimer*>(Sender)->SetEnabled(false);
    }
  } slow{&inHandler};
  timer_->SetOnTimer(TTempoTimerEvent::Bind<&Slow::OnTimer>(&slow));
  timer_->SetEnabled(true);
  std::thread ui([&] {
    while (!inHandler.load()) std::this_thread::yield();
    timer_->SetTempo(200);
  });
  Callbacks(1);
  ui.join();
  EXPECT_FALSE(timer_->Enabled());
  EXPECT_EQ(clock_.ActiveTimers(), 0) << "the tempo writer started the stopped timer again";
  EXPECT_EQ(timer_->Tempo(), 200);
}

TEST(TempoTimerRegistration, PlacesItOnCustomComponents) {
  Tempotimer::Register();
  const auto classes = PaletteClasses("Custom components");
  EXPECT_NE(std::find(classes.begin(), classes.end(), &TTempoTimer::StaticClass), classes.end());
}

// On the real clock: a writer thread changes the settings under the running timer, as the UI
// thread may; TSan watches. Afterwards, a stop must leave no OnTimer behind.
class Counting {
 public:
  void OnTimer(TObject*, char) { ticks.fetch_add(1); }
  std::atomic<int> ticks{0};
};

TEST(TempoTimerRealClock, WritersUnderARunningTimerAndNoTickAfterStop) {
  TTempoTimer timer(nullptr);
  Counting a, b;
  timer.SetOnTimer(TTempoTimerEvent::Bind<&Counting::OnTimer>(&a));
  timer.SetTempo(2000);  // a tick every 1.25 ms: every 5 ms callback delivers one
  timer.SetEnabled(true);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
    // Handlers and MaxPending change without a restart; Tempo and Enabled restart the timer,
    // so they change only every few callbacks.
    timer.SetOnTimer(TTempoTimerEvent::Bind<&Counting::OnTimer>(i % 2 ? &a : &b));
    timer.SetMaxPending(static_cast<unsigned short>(2 + i % 3));
    if (i % 20 == 0) timer.SetTempo(static_cast<unsigned short>(1500 + i % 500));
    if (i % 50 == 25) {
      timer.SetEnabled(false);
      timer.SetEnabled(true);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  timer.SetEnabled(false);
  const int total = a.ticks + b.ticks;
  EXPECT_GT(total, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(a.ticks + b.ticks, total) << "an OnTimer after SetEnabled(false) returned";
}

// On the real clock, a stop from the UI thread racing the handler's own stop: whichever wins,
// SetEnabled(false) on the UI thread returns only once no OnTimer runs.
TEST(TempoTimerRealClock, AStopRacingTheHandlersOwnStopReturnsOnlyAfterTheHandler) {
  struct Stopper {
    std::atomic<int> running{0};
    std::atomic<int> calls{0};
    void OnTimer(TObject* Sender, char) {
      running.fetch_add(1);
      calls.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
      static_cast<TTempoTimer*>(Sender)->SetEnabled(false);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
      running.fetch_sub(1);
    }
  } stopper;
  TTempoTimer timer(nullptr);
  timer.SetResolution(1);
  timer.SetOnTimer(TTempoTimerEvent::Bind<&Stopper::OnTimer>(&stopper));
  for (int round = 0; round < 60; ++round) {
    const int before = stopper.calls.load();
    timer.SetEnabled(true);
    while (stopper.calls.load() == before) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::microseconds(round % 4 * 150));
    timer.SetEnabled(false);
    ASSERT_EQ(stopper.running.load(), 0) << "round " << round << ": the stop returned while OnTimer ran";
  }
}

}  // namespace
