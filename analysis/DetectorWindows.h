#pragma once
// What the detector window would show for the same clocks, by its rules: the clocks counted in
// each 2500 ms window, a window with a Start or a Stop in it leaving the read-out as it was, a
// Start showing "..." at once. O(1) a message, nothing allocated.
//
// Which window a clock falls in, the window decides by the moment the clock is delivered to it
// (a counter step on the delivery thread) against its timer's evaluations, 2500 ms apart from 5
// ms after its port was chosen. Over JACK a cycle's events are all delivered as the cycle begins,
// up to a cycle before their own times (21.3 ms at 1,024 frames, 10.5 ms at the median); the
// evaluations stay at one phase of a steady 120 BPM clock (2500 ms is 120 of its intervals) and
// move 192 frames a window across the cycles, so now and then a clock whose own time is after an
// evaluation was delivered before it. Measured with bench_detector (six choices of the port, 96
// windows on each server): the window read 119 in 17.7 % of its windows on jackd and 18.8 % on
// PipeWire, and 121 in as many, each window exactly the clocks delivered between its
// evaluations, while the clocks' own times held 120 in every one.
//
// So the windows are placed as the window's are (DetectorWindows(FirstNs)): the times passed
// in are when each message was delivered, and the first window begins at the window's first
// evaluation; what came before it is left out, as that evaluation leaves it out.
//
// Without a first evaluation (DetectorWindows()), the windows begin half way between the first
// two clocks (at the first until a second comes), for times that are the clocks' own: a clock
// whose 2.5 s hold a whole number of its intervals is then never on a window's edge. That is
// what a window would read that counted the clocks' own times at its luckiest phase, not what
// the detector window shows.

#include <cstdint>

namespace analysis {

/// What the detector window shows now, by its rules.
enum class DetectorShows : std::uint8_t {
  Nothing,  ///< no full window yet
  Tempo,    ///< the clocks of the last window without a Start or a Stop
  Dots,     ///< "...": a Start, and no window without a Start or a Stop since
  None,     ///< "None": the last window held no clock
};
const char* DetectorShowsName(DetectorShows S);  // "waiting", "reading", "start", "none"

/// What the detector window would show for the same clocks: the clocks in each 2500 ms window.
/// A window with a Start or a Stop in it leaves the read-out as it was; a Start shows "..." at
/// once.
struct DetectorReadout {
  std::int64_t Windows = 0;     ///< windows completed
  std::int64_t LastCount = -1;  ///< clocks in the last completed window, whatever was in it; -1 before the first
  DetectorShows Shows = DetectorShows::Nothing;
  std::int64_t Shown = -1;      ///< the tempo shown (Shows == Tempo)
};

class DetectorWindows {
 public:
  static constexpr std::int64_t kWindowNs = 2'500'000'000;
  /// The detector window's first evaluation comes this long after its port was chosen (its
  /// timer's period) and begins its first full window.
  static constexpr std::int64_t kFirstEvaluationNs = 5'000'000;

  /// Windows from half way between the first two clocks, for the clocks' own times.
  DetectorWindows() = default;
  /// Windows as the detector window's, whose first evaluation came at FirstNs; every time
  /// passed in is when the message was delivered.
  explicit DetectorWindows(std::int64_t FirstNs);

  /// A clock at TimeNs (the windows that ended by then are closed first).
  void Clock(std::int64_t TimeNs);
  /// A Start or a Stop at TimeNs (the windows that ended by then are closed first).
  void Start(std::int64_t TimeNs);
  void Stop(std::int64_t TimeNs);
  /// A Start or a Stop in the current window.
  void Start();
  void Stop();
  /// The windows that ended by EndNs are closed.
  void CloseUntil(std::int64_t EndNs);
  const DetectorReadout& Readout() const { return readout_; }
  /// When the current window ends (INT64_MAX while the windows have not begun: before the
  /// first clock, placed from the clocks).
  std::int64_t EndNs() const { return started_ ? windowStart_ + kWindowNs : INT64_MAX; }

 private:
  void Close();

  std::int64_t windowStart_ = 0, firstClockNs_ = 0, count_ = 0;
  bool started_ = false, awaitingSecondClock_ = false;
  bool beforeFirst_ = false;  // the stretch before the first evaluation: left out, as the window leaves it
  int starts_ = 0, stops_ = 0;
  DetectorReadout readout_;
};

}  // namespace analysis
