#pragma once
// TTempoTimer: raises OnTimer on every tick of a MIDI clock at a set tempo (24 ticks a beat),
// driven by a periodic multimedia timer that calls it every Resolution ms.

#include <atomic>

#include <vcl/Classes.h>
#include <winmm/mmsystem.h>

/// Runs on the timer thread. Tick is the number of the tick just reached, 1 to 95 and then 0.
using TTempoTimerEvent = TClosure<void(TObject* Sender, char Tick)>;
extern const TTypeInfo TypeInfo_TTempoTimerEvent;

class TTempoTimer : public TComponent {
 protected:
  // Identifier of the running periodic timer, 0 when none runs. Atomic: the OnTimer handler may
  // stop the timer from the timer thread.
  std::atomic<Cardinal> TimerID{0};
  // The timer that its own OnTimer handler stopped (0: none since the last stop from outside):
  // a stop from another thread waits until that handler has returned.
  std::atomic<Cardinal> StoppedInCallback{0};
  // Whether this component holds a timeBeginPeriod request, so that each release matches a
  // request of its own and never cancels another component's.
  std::atomic<bool> PeriodHeld{false};
  TSharedClosure<void(TObject*, char)> FOnTimer;
  int FResolution;                  // callback period, ms
  std::atomic<bool> FEnabled{false};
  unsigned FAccuracy;               // timer resolution asked of the platform, ms
  unsigned short FTempo;            // beats per minute
  long double TickLength;           // ms per tick, 80-bit extended
  std::atomic<unsigned short> FMaxPending{0};  // lag limit in ticks; read by every callback
  Cardinal ReferenceTime = 0;       // millisecond clock against which the lag is measured
  signed char TickCounter = 0;      // tick due next within the cycle, 0 to 95
  int TimerCount = 0;               // processed callbacks in the current cycle

 public:
  explicit TTempoTimer(TComponent* AOwner);
  ~TTempoTimer() override;

  static const TClassInfo StaticClass;
  const TClassInfo& ClassType() const override { return StaticClass; }

  bool Enabled() const { return FEnabled.load(); }
  /// True starts the ticks (the first OnTimer, Tick 1, at the first processed callback); false
  /// stops them: when it returns, no OnTimer runs (also when the handler has just stopped the
  /// timer itself: it waits for that handler). May be called from inside OnTimer, also at the
  /// very first callback; there it returns at once.
  void SetEnabled(bool Value);
  TTempoTimerEvent OnTimer() const { return FOnTimer.Load(); }
  /// May be assigned while the timer runs; the next callback uses the new handler.
  void SetOnTimer(TTempoTimerEvent Value) { FOnTimer.Store(Value); }
  int Resolution() const { return FResolution; }
  /// Values below 1 ms are taken as 1.
  void SetResolution(int Value);
  unsigned Accuracy() const { return FAccuracy; }
  void SetAccuracy(unsigned Value);
  unsigned short Tempo() const { return FTempo; }
  /// Tempo 0 is taken as 1.
  void SetTempo(unsigned short Value);
  unsigned short MaxPending() const { return FMaxPending.load(std::memory_order_relaxed); }
  /// The field itself: the next callback uses the new value.
  void SetMaxPending(unsigned short Value) { FMaxPending.store(Value, std::memory_order_relaxed); }

 protected:
  void PrepareMMTimer(unsigned Delay);
  void UnprepareMMTimer();
  /// Whether the calling thread runs this component's OnTimer handler now.
  bool InOwnCallback() const;
  /// Timer thread: true when the current callback is dropped because the callbacks lag more
  /// than MaxPending ticks behind the clock.
  bool MaxOverpass();
  /// Timer thread: counts the callback; true when the next tick is due on it.
  bool MatchesTick();
  void ResetData();
  void UpdateReal();
  void UpdateTimerCount();

  friend void TempoTimerCallback(UINT uTimerID, UINT uMsg, DWORD_PTR dwUser, DWORD_PTR dw1, DWORD_PTR dw2);
};

/// The periodic timer's callback; dwUser is the TTempoTimer. Runs on the timer thread: no
/// allocation, no lock; the OnTimer handler runs directly on this thread.
void TempoTimerCallback(UINT uTimerID, UINT uMsg, DWORD_PTR dwUser, DWORD_PTR dw1, DWORD_PTR dw2);

namespace Tempotimer {
/// Places TTempoTimer on the palette page "Custom components" of a design environment.
void Register();
}  // namespace Tempotimer
