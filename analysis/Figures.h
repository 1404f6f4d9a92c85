#pragma once
// The figures the clock analysis gives at any moment: the tempo with its uncertainty and what it
// rests on, the counts of what went wrong, the transport's position. Plain data, units in names.

#include <cstdint>

namespace analysis {

/// How far the tempo fit has come since it last (re)started, and whether the clock still runs.
enum class FitState : std::uint8_t {
  Waiting,  ///< fewer than 2 clocks
  Locking,  ///< fewer than one beat (24 clocks), or a tempo not yet known to 0.1 %
  Locked,
  Lost,     ///< the clock was lost (ClockLost) and has not come again: the tempo is its last
  Stopped,  ///< a Stop, and no clock since: the tempo is the last before it
};
const char* FitStateName(FitState S);  // "waiting", "locking", "locked", "lost", "stopped"

/// What the clock's times stray by, as the data say: each clock about its own place (white: a
/// crystal-timed sender; the tempo is a line through the clocks), each interval on its own
/// (wander: a sender that times each clock from the one before, its phase a random walk; the
/// tempo is the mean interval, and far less sure than a line would say), a grid the times sit on
/// (a sender's or a transport's cycle, a USB poll, our own time base's frame; the times are
/// floored to it), or none of these (unknown: the tempo strays between stretches of the fit
/// further than any of them would let it; its uncertainty is taken from that straying).
enum class NoiseModel : std::uint8_t { White, Wander, Grid, Unknown };
const char* NoiseModelName(NoiseModel M);  // "white", "wander", "grid", "unknown"

enum class TransportState : std::uint8_t { Unknown, Running, Stopped };
const char* TransportStateName(TransportState S);  // "unknown", "running", "stopped"

struct Tempo {
  double Bpm = 0;
  /// One standard error of Bpm, as the noise makes it (see NoiseModel): for white phase the
  /// line's, for a wander that of a mean over a random walk, on a grid at least what the
  /// flooring leaves unknown.
  double StderrBpm = 0;
  NoiseModel Noise = NoiseModel::White;
  double GridUs = 0;  ///< the grid the times sit on (us) where it is the noise model, 0 otherwise
  /// The grid is our own time base's frame (the times of a JACK port are its frames), not a
  /// cycle of the sender's.
  bool GridIsTimeBase = false;
  FitState State = FitState::Waiting;
  std::int64_t FitClocks = 0;  ///< clocks in the fit now
  double FitSpanS = 0;         ///< the time they span
  std::int64_t FitLastNs = 0;  ///< the time of the newest of them (the clocks since may not fit yet)
};

struct Counts {
  std::int64_t Clocks = 0;
  std::int64_t Lost = 0, Resumed = 0, Missing = 0, Extra = 0, Outliers = 0, TempoChanges = 0;
  std::int64_t Duplicate = 0, Late = 0, Ramps = 0;
  std::int64_t Starts = 0, Continues = 0, Stops = 0, SongPositions = 0, Warnings = 0;
  std::uint64_t Dropped = 0;           ///< by the transport
  std::uint64_t TimeBaseRestarts = 0;  ///< of the transport's time line
  std::int64_t EventsLost = 0;         ///< events lost because no one took them in time
};

struct Position {
  TransportState State = TransportState::Unknown;
  std::int64_t Clocks = 0;  ///< the song position in clocks (6 a sixteenth, 24 a beat)
  std::int64_t Bar = 1;     ///< 4/4 counting, from 1.1.1
  int Beat = 1, Sixteenth = 1;
};

/// The clocks' residuals against the fitted line over a stretch of time (for pictures: a grid
/// shows as a sawtooth, a burst as a spike, a wander as a slow swing). In us.
struct PhaseSpan {
  std::int64_t Clocks = 0;
  double MinUs = 0, MaxUs = 0;
};

}  // namespace analysis
