#pragma once
// The stretches of one tempo of a session, each measured over all of its clocks (not the fit's
// last seconds): a line through every clock of the stretch, pooled over the pieces that a phase
// step parted (one slope, an intercept each), its uncertainty as the stretch's noise makes it.
// A stretch ends with the clock (lost, stopped, a pause long enough to measure afresh) or a
// change of tempo; one that turns out to have held the next tempo's first clocks gives them back.
//
// Running sums, O(1) a clock and no allocation once made; the clocks of the current stretch are
// also kept (the last 16,384: 11 minutes at 120 BPM) for what needs them whole: giving clocks
// back, looking for clocks numbered wrong, the phase against the stretch's own line and the
// wander figures (MTIE, Allan deviation), which are made, and allocate, only when asked for.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "analysis/LineFit.h"

namespace analysis {

enum class NoiseModel : std::uint8_t;

/// One stretch of one tempo: its tempo over all its clocks, one standard error of it, its span.
struct Stretch {
  double Bpm = 0, StderrBpm = 0;
  NoiseModel Noise{};
  std::int64_t FromNs = 0, ToNs = 0;
  std::int64_t Clocks = 0;
};

/// The session's tempo: the mean of its stretches of a beat or more, each weighted by how sure it
/// is (gaps and pauses apart), where they share one tempo: every stretch within 3 of their
/// combined standard errors of the mean, or their chi-square no more than its expectation by 3
/// of its own deviations. Where they do not (a session at several tempi), there is none: Clocks
/// and Bpm 0, OneTempo false.
struct SessionTempo {
  double Bpm = 0, StderrBpm = 0;
  std::int64_t Clocks = 0;
  std::int64_t Stretches = 0;  ///< stretches of a beat or more
  bool OneTempo = true;
};

/// How the phase of the last stretch wanders: the clocks' time error against its own line
/// (TIE) as ITU-T G.810 makes it. MTIE over windows of 0.1, 1 and 10 s (the largest peak to
/// peak of the error in any window that long; 0 where the stretch is shorter) and the
/// overlapping Allan deviation at tau = 1, 10 and 100 clock periods (0 where it is too short:
/// 2 tau and a clock are needed).
struct Wander {
  std::int64_t Clocks = 0;  ///< how many clocks it is made from
  double MtieUs[3] = {};    ///< at 0.1, 1, 10 s
  double AdevTau[3] = {};   ///< at 1, 10, 100 periods (dimensionless: fractional frequency)
};
inline constexpr double kMtieWindowsS[3] = {0.1, 1, 10};
inline constexpr int kAdevPeriods[3] = {1, 10, 100};

class Stretches {
 public:
  /// Keeps up to Capacity stretches (the oldest are then folded into the session's figures only).
  explicit Stretches(std::size_t Capacity = 1024, std::size_t Kept = 1 << 14);

  /// A stretch begins with its first clock.
  void Begin();
  /// A clock of the stretch, its number K (whole; numbers may skip, never go back) and time.
  void Add(double K, std::int64_t TimeNs);
  /// Now and then (each time the stretch has doubled, from 64 clocks on: O(1) a clock
  /// amortised), the clocks of the current piece that were numbered wrong leave it: a young fit
  /// may have numbered a clock wrong (an extra clock taken for the next, and the clocks after it
  /// numbered on from there), which the fit forgets as it moves on and a stretch would keep. A
  /// clock numbered wrong is off its neighbours by about a period: one more than 8 SigmaS (s; the
  /// clocks' white spread as the analysis knows it) and a quarter of PeriodS from the median of
  /// the 32 clocks about it, each against a line through the piece (a median's, which they do
  /// not move). Its neighbours, not the line alone: a tempo that drifts bends the stretch's
  /// clocks away from any one line by as much (200 ppm over ten minutes: 7.5 ms), and every one
  /// of them is a clock of it. Not for a wander, whose clocks stray by far more.
  void Clean(double SigmaS, double PeriodS);
  /// The clocks from now on are on a new phase (a step): a new piece, the same tempo.
  void NewPiece();
  /// Gives back the current stretch's clocks at or after TimeNs (they began the next tempo), as
  /// far as the kept clocks and the current piece reach.
  void GiveBackFrom(std::int64_t TimeNs);
  /// The stretch ends: it is kept as its noise said (GridS: the cell its times are floored to,
  /// s, the one found, our own time base's frame or one suspected; 0 for none; Walk: the walk the
  /// sender is known to have, as a share of its period squared an interval, 0 for none).
  void End(NoiseModel Noise, double GridS, double Walk = 0);

  /// The current stretch as it stands, as the noise says.
  Stretch Current(NoiseModel Noise, double GridS, double Walk = 0) const;
  bool Open() const { return open_; }
  /// The current stretch's intervals between clocks that follow each other (since its clocks
  /// were last renumbered or looked over): how many, and their mean (s).
  double Intervals() const { return ivN_; }
  double IntervalMean() const { return ivMean_; }
  /// The stretches ended (the last Capacity of them), oldest first.
  const std::vector<Stretch>& Ended() const { return ended_; }
  /// The session's tempo, with the current stretch as it stands.
  SessionTempo Session(NoiseModel Noise, double GridS, double Walk = 0) const;
  /// The wander of the current stretch, or of the last one when none has begun since it
  /// ended. Allocates.
  Wander WanderOfLast() const;
  /// The phase of the same clocks against the stretch's own line (one slope through every piece,
  /// an intercept each): rms and the largest magnitude, in us. No allocation: O(kept clocks).
  struct Phase {
    std::int64_t Clocks = 0;
    double RmsUs = 0, PeakUs = 0;
  };
  Phase PhaseOfLast() const;

 private:
  struct Kept {
    double K;
    std::int64_t TimeNs;
    std::uint32_t Piece;
  };
  Stretch Figures(NoiseModel noise, double gridS, double walk) const;
  // The variance an interval (s^2) of a walk that the last piece's blocks of clocks show beyond
  // white phase of WhiteVar about a line of slope P, 0 where they show none. O(kept clocks).
  double SlowWalk(double p, double whiteVar) const;
  double BlockSlopesVar() const;
  // The kept clock J from the oldest, and the first of the last piece's.
  const Kept& KeptAt(std::size_t J) const { return kept_[(keptHead_ + J) % kept_.size()]; }
  std::size_t LastPieceFrom() const;
  double T(std::int64_t ns) const { return static_cast<double>(ns - originNs_) * 1e-9; }
  // A time as the sums hold it: less the reference line's (s).
  double Y(double k, std::int64_t ns) const { return T(ns) - refP_ * (k - refK_); }
  double refP_ = 0, refK_ = 0;  // the reference line: s a clock, and the number it starts at

  std::size_t capacity_;
  std::vector<Stretch> ended_;
  std::vector<Kept> kept_;  // a ring of the current stretch's clocks
  std::vector<double> scratch_, residual_;  // for Clean's medians, made once
  std::size_t keptHead_ = 0, keptCount_ = 0;
  bool open_ = false;
  std::int64_t originNs_ = 0, fromNs_ = 0, toNs_ = 0;
  std::uint32_t piece_ = 0;
  LineFit current_;            // the current piece
  double nextClean_ = 64;      // the current piece's clocks at the next look for clocks numbered wrong
  double closedN_ = 0, closedCkk_ = 0, closedCkt_ = 0, closedCtt_ = 0, closedPieces_ = 0, closedSpan_ = 0;
  double firstK_ = 0, lastK_ = 0;  // of the current piece
  bool hasLast_ = false;
  std::int64_t lastNs_ = 0;
  double ivN_ = 0, ivMean_ = 0, ivM2_ = 0;  // intervals between clocks that follow each other (s)
  // The session's sums over every stretch of a beat or more that ended: clocks, and the weights
  // (1 / s.e.^2) with the weighted tempi and their squares.
  double sessionClocks_ = 0, sessionW_ = 0, sessionWB_ = 0, sessionWBB_ = 0;
  std::int64_t sessionStretches_ = 0;
};

}  // namespace analysis
