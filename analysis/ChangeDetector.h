#pragma once
// Whether the clocks have left the fit's tempo: two-sided CUSUMs on three views of them, each
// safe where the others are blind.
//
// - On the line's residuals, in units of their spread: the most sensitive for white phase and on
//   a grid (a step's residual grows with every clock); summed only where the phase does not
//   wander, since a wander's residuals stray by themselves.
// - On each interval against the mean of the fit's other intervals (those the sum has taken
//   since it was last 0 left out: the fit takes in a new tempo's intervals as they come, and a
//   reference that took them in too would hide the step), in units of an interval's spread:
//   bounded under white phase, white under a wander, safe on every clock.
// - The same against the stretch's long mean, where the phase wanders: a reference that the
//   fit's few seconds cannot drag along after a step too small for the fit's own mean to tell.
//
// Each says, when it finds a change, the clock (counted since the fit's start) after which its
// sum began to stray: the change's first clock. Pure arithmetic on what it is given; O(1).

#include <cstdint>

namespace analysis {

class TempoFit;
class Stretches;

class ChangeDetector {
 public:
  /// All three start again after the clock numbered At (counted since the fit's start).
  void Reset(std::int64_t At);
  /// The line's detector alone (its noise model changed).
  void ResetLine(std::int64_t At) { line_.Reset(At); }
  /// The line's residual of the clock just taken, over its spread (Z), with the slack a clock
  /// may take for free: true when the sum says a change began after the clock numbered Since.
  bool OnLine(double Z, double Slack, std::int64_t Accepted, std::int64_t& Since);
  /// The interval just taken into the fit (its deviation from the fit's reference interval, s):
  /// true when a change began after Since. Spread: the intervals' standard deviation (s), no
  /// less than the least an interval is taken to have.
  bool OnInterval(double Dv, double Spread, const TempoFit& Fit, std::int64_t Accepted, std::int64_t& Since);
  /// The interval just taken (s) against the stretch's long mean, where the phase wanders.
  bool OnStretch(double Interval, double Spread, const Stretches& Stretch, std::int64_t Accepted, std::int64_t& Since);

  /// The slack and the limit of the line's detector.
  static constexpr double kLineSlack = 1.0;
  static constexpr double kLineLimit = 12.0;
  /// On a grid the times are floored into its cells: a clock anywhere within half a cell of the
  /// line (sqrt(3) of the flooring's standard deviation) says nothing of a change.
  static constexpr double kGridSlack = 1.7320508;
  /// Below 25 us (a sample at 44.1 kHz) a residual says nothing.
  static constexpr double kLineFloorS = 25e-6;

 private:
  struct Cusum {
    double Up = 0, Down = 0;
    std::int64_t UpSince = 0, DownSince = 0;  // the clock after which each side was last 0
    // The deviations each side has summed since it was last 0 (s, and how many), which its
    // reference leaves out.
    double UpRunS = 0, UpRunN = 0, DownRunS = 0, DownRunN = 0;
    void Reset(std::int64_t at);
    void TakeRun(double value, std::int64_t at);
  };
  Cusum line_, interval_, stretch_;
};

}  // namespace analysis
