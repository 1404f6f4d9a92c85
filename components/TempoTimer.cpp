#include "TempoTimer.h"

#include <algorithm>

const TTypeInfo TypeInfo_TTempoTimerEvent = EventType<TTempoTimerEvent>("TTempoTimerEvent");

namespace {

const TPropInfo kTempoTimerProperties[] = {
    OrdProperty<&TTempoTimer::Enabled, &TTempoTimer::SetEnabled>("Enabled", TypeInfo_Boolean, false),
    EventProperty<&TTempoTimer::OnTimer, &TTempoTimer::SetOnTimer>("OnTimer", TypeInfo_TTempoTimerEvent),
    OrdProperty<&TTempoTimer::Resolution, &TTempoTimer::SetResolution>("Resolution", TypeInfo_Integer, 5),
    OrdProperty<&TTempoTimer::Accuracy, &TTempoTimer::SetAccuracy>("Accuracy", TypeInfo_Cardinal, 5),
    OrdProperty<&TTempoTimer::Tempo, &TTempoTimer::SetTempo>("Tempo", TypeInfo_Word, 120),
    OrdProperty<&TTempoTimer::MaxPending, &TTempoTimer::SetMaxPending>("MaxPending", TypeInfo_Word, 2),
};

}  // namespace

const TClassInfo TTempoTimer::StaticClass{"TTempoTimer", &TComponent::StaticClass,
                                          [](TComponent* o) -> TComponent* { return new TTempoTimer(o); },
                                          kTempoTimerProperties};

TTempoTimer::TTempoTimer(TComponent* AOwner) : TComponent(AOwner) {
  TimerID = 0;
  FResolution = 5;
  FEnabled = false;
  FAccuracy = 5;
  FTempo = 120;
  UpdateReal();
  ResetData();
  FMaxPending = 2;
}

TTempoTimer::~TTempoTimer() { UnprepareMMTimer(); }

// Tick length in ms: 1000 / ((Tempo * 1/60) * 24), in this order, in 80-bit extended precision,
// which makes it 2500 / Tempo to the last bit (just below 2500 at Tempo 1).
void TTempoTimer::UpdateReal() {
  constexpr long double kOneSixtieth = 1.0L / 60.0L;
  TickLength = 1000.0L / ((static_cast<long double>(FTempo) * kOneSixtieth) * 24.0L);
}

// The current position in the cycle mapped onto the current tick length and period.
void TTempoTimer::UpdateTimerCount() {
  TimerCount = static_cast<int>((TickCounter * TickLength) / FResolution);
}

void TTempoTimer::ResetData() {
  TickCounter = 0;
  TimerCount = 0;
}

bool TTempoTimer::MaxOverpass() {
  const Cardinal now = timeGetTime();
  const Cardinal elapsed = now - ReferenceTime;  // modulo 2^32: the wrap of the clock is harmless
  const long double lag = static_cast<long double>(elapsed) / TickLength;
  const bool dropped = static_cast<long double>(FMaxPending.load(std::memory_order_relaxed)) < lag;
  if (dropped) {
    ReferenceTime += static_cast<Cardinal>(FResolution);  // a dropped callback counts for one period
  } else {
    ReferenceTime = now;
  }
  return dropped;
}

bool TTempoTimer::MatchesTick() {
  // The count side is a whole number of ms; computed in 64 bits so that no setting can overflow.
  const long double counted = static_cast<long double>(static_cast<long long>(TimerCount) * FResolution);
  if (!(counted >= TickCounter * TickLength)) {
    ++TimerCount;
    return false;
  }
  ++TickCounter;
  ++TimerCount;
  if (TickCounter > 95) {
    TickCounter = 0;
    TimerCount = -static_cast<int>(TickLength / FResolution);
  }
  return true;
}

namespace {

// The component whose OnTimer handler runs on this thread, and the id of the timer that called
// it. The handler may stop its own timer at the very first callback, before the thread that
// started it has stored TimerID; the callback's own id is what it then stops.
thread_local const TTempoTimer* CallingTimer = nullptr;
thread_local UINT CallingId = 0;

struct InCallback {
  InCallback(const TTempoTimer* timer, UINT id) {
    CallingTimer = timer;
    CallingId = id;
  }
  ~InCallback() {
    CallingTimer = nullptr;
    CallingId = 0;
  }
};

}  // namespace

void TempoTimerCallback(UINT uTimerID, UINT, DWORD_PTR dwUser, DWORD_PTR, DWORD_PTR) {
  auto* timer = reinterpret_cast<TTempoTimer*>(dwUser);
  if (timer->MaxOverpass()) return;
  const TTempoTimerEvent handler = timer->FOnTimer.Load();
  if (!handler) return;
  if (!timer->MatchesTick()) return;
  const InCallback calling(timer, uTimerID);
  handler(timer, static_cast<char>(timer->TickCounter));
}

bool TTempoTimer::InOwnCallback() const { return CallingTimer == this; }

// The start value of ReferenceTime is stored before the timer starts, so that the first
// callback always finds it in place.
void TTempoTimer::PrepareMMTimer(unsigned Delay) {
  if (timeBeginPeriod(FAccuracy) == TIMERR_NOERROR) PeriodHeld = true;
  ReferenceTime = timeGetTime();
  const Cardinal id = timeSetEvent(Delay, FAccuracy, &TempoTimerCallback, reinterpret_cast<DWORD_PTR>(this), TIME_PERIODIC);
  TimerID = id;
  // Its handler may have stopped it already, at a callback that came before the store above:
  // then no timer runs, and none is named.
  Cardinal stored = id;
  if (id != 0 && StoppedInCallback.load() == id) TimerID.compare_exchange_strong(stored, 0);
}

// From the handler on the timer thread it stops the timer and returns at once (waiting would
// wait for itself). From any other thread it returns once no callback of the timer runs,
// including one whose handler stopped the timer meanwhile.
void TTempoTimer::UnprepareMMTimer() {
  const bool own = InOwnCallback();
  if (own) StoppedInCallback = CallingId;
  Cardinal id = TimerID.exchange(0);
  if (id == 0 && own) id = CallingId;
  if (id != 0) timeKillEvent(id);
  if (!own) {
    if (const Cardinal stopped = StoppedInCallback.exchange(0); stopped != 0 && stopped != id) timeKillEvent(stopped);
  }
  if (PeriodHeld.exchange(false)) timeEndPeriod(FAccuracy);
}

void TTempoTimer::SetEnabled(bool Value) {
  if (Value == FEnabled.load()) {
    // Stopped already, perhaps by the handler that is still running: a stop from outside still
    // returns only once it has.
    if (!Value && !InOwnCallback()) {
      if (const Cardinal stopped = StoppedInCallback.exchange(0); stopped != 0) timeKillEvent(stopped);
    }
    return;
  }
  if (Value) {
    FEnabled = true;
    PrepareMMTimer(static_cast<unsigned>(FResolution));
  } else {
    // Named before Enabled reads false, so that a stop from outside that finds it false knows
    // which handler to wait for.
    if (InOwnCallback()) StoppedInCallback = CallingId;
    FEnabled = false;
    UnprepareMMTimer();
    ResetData();
  }
}

// Resolution and Tempo writers: while running, the timer is stopped, the value stored and the
// tick length and count derived from it, and only then is the timer started again, so that no
// callback ever reads them half written.
void TTempoTimer::SetResolution(int Value) {
  Value = std::max(1, Value);
  if (Value == FResolution) return;
  const bool running = FEnabled.load();
  if (running) UnprepareMMTimer();
  FResolution = Value;
  UpdateReal();
  UpdateTimerCount();
  // A handler that stopped the timer while it was being stopped here keeps it stopped.
  if (running && FEnabled.load()) PrepareMMTimer(static_cast<unsigned>(FResolution));
}

void TTempoTimer::SetTempo(unsigned short Value) {
  Value = std::max<unsigned short>(1, Value);
  if (Value == FTempo) return;
  const bool running = FEnabled.load();
  if (running) UnprepareMMTimer();
  FTempo = Value;
  UpdateReal();
  UpdateTimerCount();
  if (running && FEnabled.load()) PrepareMMTimer(static_cast<unsigned>(FResolution));
}

void TTempoTimer::SetAccuracy(unsigned Value) {
  if (Value == FAccuracy) return;
  if (FEnabled.load()) {
    UnprepareMMTimer();  // releases the period of the old accuracy
    FAccuracy = Value;
    if (FEnabled.load()) PrepareMMTimer(static_cast<unsigned>(FResolution));
  } else {
    FAccuracy = Value;
  }
}

namespace Tempotimer {
void Register() { RegisterComponents("Custom components", {&TTempoTimer::StaticClass}); }
}  // namespace Tempotimer
