#pragma once
// What the detector window would show for the same clocks, by its rules: the clocks counted in
// each 2500 ms window, the windows beginning half way between the first two clocks (at the
// first until a second comes), so that a clock whose 2.5 s hold a whole number of its intervals
// (120 BPM: 120) is never on a window's edge, where the least jitter would move it in and out;
// a window with a Start or a Stop in it leaves the read-out as it was, and a Start shows "..."
// at once. O(1) a message, nothing allocated.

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

/// What the detector window would show for the same clocks: the clocks in each 2500 ms window,
/// the windows beginning half way between the first two clocks (at the first until a second
/// comes). A window with a Start or a Stop in it leaves the read-out as it was; a Start shows
/// "..." at once.
struct DetectorReadout {
  std::int64_t Windows = 0;     ///< windows completed
  std::int64_t LastCount = -1;  ///< clocks in the last completed window, whatever was in it; -1 before the first
  DetectorShows Shows = DetectorShows::Nothing;
  std::int64_t Shown = -1;      ///< the tempo shown (Shows == Tempo)
};

class DetectorWindows {
 public:
  static constexpr std::int64_t kWindowNs = 2'500'000'000;

  /// A clock at TimeNs (the windows that ended by then are closed first).
  void Clock(std::int64_t TimeNs);
  void Start();
  void Stop();
  /// The windows that ended by EndNs are closed.
  void CloseUntil(std::int64_t EndNs);
  const DetectorReadout& Readout() const { return readout_; }
  /// When the current window ends (INT64_MAX before the first clock).
  std::int64_t EndNs() const { return started_ ? windowStart_ + kWindowNs : INT64_MAX; }

 private:
  void Close();

  std::int64_t windowStart_ = 0, firstClockNs_ = 0, count_ = 0;
  bool started_ = false, awaitingSecondClock_ = false;
  int starts_ = 0, stops_ = 0;
  DetectorReadout readout_;
};

}  // namespace analysis
