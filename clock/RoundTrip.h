#pragma once
// The round trip: what was sent, clock by clock, against what came back on the return port,
// both on the output's time line (JACK: the server's frames), so that a latency is exact to
// the frame.
//
// Each clock that comes back is paired with one sent. The first: where a Start, Stop or
// Continue came back before it, with the sent clock nearest to its time less that message's
// latency (a path that passes the transport tells its latency so, however long); where none
// did, with the last sent clock not later than it (a follower, which starts its own clock
// from ours and passes no transport, is less than a clock behind). Each later one with the
// sent clock nearest to its own time less the latency so far (the mean of the last pairs),
// from the one after the last paired on. Sent
// clocks passed over are lost; a clock that comes back nearer to the last paired one than to
// the next is one added (the follower's own, or a duplicate). Whether the clock is passed
// through (a cable, an interface, a thru box) or made again by a follower, the figures are the
// same: the latency of a pair is, for a follower, its phase offset.
//
// Its limits: a path whose latency moves by more than half a clock's interval from one clock to
// the next (a jitter of a quarter of the interval either way: 5 ms at 120 BPM, 1.25 ms at 500)
// cannot be paired clock by clock; a clock lost after the last one back cannot be told from
// one on its way (sent, not back, not counted lost); the counts start at the first pair.
//
// What is figured: the latency per clock (mean, s.d., min, max, p99, a histogram; the s.d. is
// the jitter the path added), clocks lost and added, the transport messages passed, after each
// change of tempo or position the time the returned clock took to follow within 1 %: its
// intervals within 1 % of ours for a whole beat (24 clocks) from then on, a beat that begins
// before the next change.
//
// The returned clock's tempo against ours (ppm) is measured over stretches where ours held one
// tempo: from the start, each tempo change, each locate and the end of each ramp to the next of
// them (a ramp itself moves our tempo clock by clock and is not measured). In each, from where
// the clock back was seen to have followed it (the end of the beat within 1 % above: during it
// a follower may still be closing in), or, where it did not, from kSettleS after its start (and
// from the follow again, where that came later): a line through the times of the clocks back
// against their count and one through the sent ones they were paired with against theirs, each
// with its standard error from its residuals (a time in whole units of the time line is known
// to half a unit: a variance of 1/12 at least). The stretches are pooled into one figure, their weighted mean with its error,
// only where they agree (their chi-square about it within its 99.9 % point); where they do not,
// there is no one figure, only each stretch's. The latency is also figured over the same parts
// of each stretch, so that a follower's way to a new tempo or position does not count as jitter.
//
// Pure: no thread, no clock, no I/O. Runs on one thread (zorven-clock's own, from the inbox).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "analysis/LineFit.h"

namespace refclock {

struct Transported {
  std::uint64_t Sent = 0, Back = 0;
};

/// The time the returned clock took to follow a change, in s from the change's clock's time
/// (its sent time); Followed false while it has not (yet).
struct Follow {
  double AtS = 0;  ///< when the change was sent, s from the first clock
  bool Followed = false;
  double LockS = 0;
  const char* What = "tempo";  ///< "tempo", "ramp", "locate"
  bool Cut = false;            ///< not followed: the next change came before it was
};

/// Where the clock back did not follow a change within 1 % (a jitter of more than 1 % of an
/// interval, a follower that runs at its own tempo, one that never quite gets there), its
/// stretch is measured from this long after the change on, in s.
inline constexpr double kSettleS = 2;

/// A stretch where our tempo held one value, and the part of it measured.
struct Stretch {
  const char* From = "start";  ///< what began it: "start", "tempo", "locate", "ramp" (its end)
  double BeganS = 0;           ///< its first clock's sent time, s from the first clock
  bool Followed = false;       ///< measured from a beat after the follow within 1 %; else from kSettleS on
  double LockS = 0;            ///< Followed: from its start to the follow, s
  bool Measured = false;       ///< a beat of pairs over a second at least in the part measured
  double FromS = 0, ToS = 0;   ///< the part measured: the first and last pair's sent times, s from the first clock
  std::uint64_t Pairs = 0;     ///< pairs in the part measured
  double Bpm = 0;              ///< ours, from the line through our clocks (Measured)
  double TempoPpm = 0;         ///< the clock back against ours, +: faster (Measured)
  double TempoPpmSe = 0;       ///< its standard error
  double LatencyMeanUs = 0, LatencySdUs = 0;  ///< over the part measured (Pairs > 0; the s.d. with 2 or more)
};

/// Stretches' tempos as one figure: their weighted mean (weights 1 / s.e.^2) with its standard
/// error, where they agree.
struct PooledTempo {
  std::size_t Stretches = 0;  ///< stretches measured
  bool Agree = false;         ///< their chi-square about the mean within its 99.9 % point (one always agrees)
  double Chi2 = 0;            ///< with Stretches - 1 degrees of freedom
  double Ppm = 0, PpmSe = 0;  ///< Agree: the weighted mean and its standard error
};
PooledTempo PoolTempo(const std::vector<Stretch>& S);

struct RoundTripFigures {
  std::uint64_t SentClocks = 0, BackClocks = 0, Paired = 0, Lost = 0, Added = 0;
  std::uint64_t SentLate = 0;  ///< clocks that went out after their time (their latency is from when they went)
  std::uint64_t Slips = 0;  ///< runs of lost or added clocks: where the pairing stepped
  double MeanUs = 0, SdUs = 0, MinUs = 0, MaxUs = 0, P99Us = 0;  ///< latency over every pair (for a follower, its phase offset)
  double MeanFrames = 0;     ///< the same mean, in the time line's units
  double MeanOfClock = 0;    ///< the mean as a fraction of the last sent interval
  /// The latency's s.d. about each stretch's own mean over the parts measured, pooled: the
  /// jitter the path added once it had followed (Settled: 2 pairs in a stretch at least).
  bool Settled = false;
  double SettledSdUs = 0;
  double TempoPpm = 0;       ///< the returned clock's tempo against ours, the stretches pooled, +: faster
  double TempoPpmSe = 0;     ///< its standard error
  bool HaveTempo = false;    ///< a stretch measured, and the stretches agree
  PooledTempo Pooled;        ///< how the stretches pooled (Stretches 0: none measured)
  std::vector<Stretch> Stretches;  ///< in order, the one still open last
  Transported Start, Stop, Continue, Position;
  std::uint64_t PositionsWrong = 0;  ///< Song Positions that came back with another value
  std::vector<Follow> Follows;
  /// The histogram of the latency: Counts[i] pairs in [FromUs + i x BinUs, + BinUs).
  double FromUs = 0, BinUs = 1;
  std::vector<std::uint64_t> Counts;
};

/// One pair, for the per-clock report.
struct Pair {
  std::uint64_t N = 0;  ///< the sent clock's number (0 first)
  std::int64_t SentAt = 0, BackAt = 0;
};

class RoundTrip {
 public:
  /// Rate: the time line's units a second.
  explicit RoundTrip(double Rate);

  /// A message sent, at At, in the order sent.
  void Sent(std::int64_t At, const std::uint8_t* Bytes, std::size_t Size);
  /// A change of tempo or position asked (What: "tempo", "ramp", "locate"), taking effect
  /// at the first clock sent from At on. A ramp moves our tempo until Steady.
  void Changed(std::int64_t At, const char* What);
  /// A ramp has ended: our tempo holds from the first clock sent from At on.
  void Steady(std::int64_t At);
  /// A message sent went out at Went, later than its At (Due): a clock's latency is from when it
  /// went. Told before what came back after it.
  void WentLate(std::int64_t Due, std::int64_t Went);
  /// A message that came back, at At, in the order it came.
  void Back(std::int64_t At, const std::uint8_t* Bytes, std::size_t Size);

  /// The pairs made since the last call (for a per-clock report).
  std::vector<Pair> TakePairs();
  /// Full: with the p99 and the histogram, which sort every latency (a live status does not).
  RoundTripFigures Figures(bool Full = true) const;

 private:
  struct SentClock {
    std::int64_t At = 0;
    bool Paired = false;
  };
  std::uint64_t sentLate_ = 0;
  void Pairing(std::int64_t at);
  void Anchor(std::int64_t at, std::uint8_t status, int which);

  const double rate_;
  std::vector<SentClock> sent_;
  std::int64_t firstAt_ = INT64_MIN;
  std::vector<std::uint16_t> sentPositions_;  // Song Positions in the order sent
  // The transport sent (status, time), for the first pairing's latency; the one back first.
  std::vector<std::pair<std::uint8_t, std::int64_t>> sentTransport_;
  std::uint64_t transportBack_[3] = {};  // Starts, Stops, Continues back so far
  bool anchored_ = false;
  double anchor_ = 0;  // units
  std::size_t positionsBack_ = 0;
  std::uint64_t backClocks_ = 0;
  // The pairing: the last paired sent clock, the recent latencies (a ring of 24).
  bool paired_ = false;
  std::size_t last_ = 0;
  std::int64_t lastBack_ = 0;
  double recent_[24] = {};
  std::size_t recentCount_ = 0;
  bool stepping_ = false;  // the last clock came after lost or added ones
  std::vector<double> latencies_;  // units, every pair
  double mean_ = 0, m2_ = 0, min_ = 0, max_ = 0;  // of latencies_, kept as they come (Welford)
  std::vector<Pair> pairs_, taken_;
  // How far the clock back has followed ours from a change: returned intervals within 1 % of
  // the sent ones they stand for, in a row.
  struct Tracker {
    int Run = 0;
    std::int64_t RunFrom = 0;  // the back time of the first of them
    bool Done = false;
  };
  // A change asked, and how far the clock back has followed it until the next one.
  struct Change {
    std::int64_t At = 0;
    const char* What = "tempo";
    std::size_t FirstClock = 0;  // the first sent clock from the change on
    bool Placed = false;
    bool Closed = false;  // the next change came before a beat within 1 % began
    Tracker T;
    double LockS = 0;  // T.Done: s from the change to the follow
  };
  std::vector<Change> changes_;
  std::int64_t steadyAt_ = INT64_MIN;  // a ramp's end told, not yet placed
  bool moving_ = false;                 // our tempo is on a ramp
  // A stretch of one tempo of ours (or a ramp, Steady false, not measured): how far the clock
  // back has followed it, and from there (or from the settle) its lines and its latency.
  struct Open {
    const char* From = "start";
    std::int64_t At = 0;
    std::size_t FirstClock = 0;
    bool Steady = true;
    Tracker T;
    bool Measuring = false;
    Pair First, Last;
    std::uint64_t BackAtFirst = 0;
    std::uint64_t Pairs = 0;
    analysis::LineFit Theirs, Ours;
    double LatencyMean = 0, LatencyM2 = 0;  // units, Welford
  };
  std::vector<Open> stretches_;
  std::size_t current_ = 0;  // the stretch the last pair was in
  void Place(const char* what, std::int64_t at, bool steady);
  void Measure(Open& s, const Pair& p, std::uint64_t backCount);
  Stretch Figured(const Open& s) const;
  Transported start_, stop_, continue_, position_;
  std::uint64_t positionsWrong_ = 0;
  std::uint64_t lost_ = 0, added_ = 0, slips_ = 0;
};

}  // namespace refclock
