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
// the jitter the path added), clocks lost and added, the transport messages passed, the
// returned clock's tempo against ours (ppm, from the clocks since the last change, and once it
// has been followed, since then), and after each change of tempo or position the time the
// returned clock took to follow within 1 %: its intervals within 1 % of ours for a whole beat
// (24 clocks) from then on.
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
};

struct RoundTripFigures {
  std::uint64_t SentClocks = 0, BackClocks = 0, Paired = 0, Lost = 0, Added = 0;
  std::uint64_t SentLate = 0;  ///< clocks that went out after their time (their latency is from when they went)
  std::uint64_t Slips = 0;  ///< runs of lost or added clocks: where the pairing stepped
  double MeanUs = 0, SdUs = 0, MinUs = 0, MaxUs = 0, P99Us = 0;  ///< latency (for a follower, its phase offset)
  double MeanFrames = 0;     ///< the same mean, in the time line's units
  double MeanOfClock = 0;    ///< the mean as a fraction of the last sent interval
  double TempoPpm = 0;       ///< the returned clock's tempo against ours since the last change (since it was followed, once it was), +: faster
  double TempoPpmSe = 0;     ///< its standard error, from the lines' residuals
  bool HaveTempo = false;    ///< pairs over a second at least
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
  /// at the first clock sent from At on.
  void Changed(std::int64_t At, const char* What);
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
  // The tempos: a line through the times of the clocks back against their count, and one
  // through the sent ones they were paired with against theirs, from the first pair on.
  std::optional<Pair> firstPair_;
  Pair lastPair_;
  std::uint64_t backAtFirst_ = 0;
  analysis::LineFit theirs_, ours_;
  bool restartPending_ = false;  // a change was followed: the lines start again at the next pair
  // Following: changes waiting for the returned clock to follow them, and how far it has.
  struct Change {
    std::int64_t At = 0;
    const char* What = "tempo";
    std::size_t FirstClock = 0;  // the first sent clock from the change on
    bool Placed = false;
    int Run = 0;               // returned intervals in a row within 1 %
    std::int64_t RunFrom = 0;  // the first of them
    bool Done = false;
    double LockS = 0;
    bool Restarted = false;  // the tempos' lines start again from it
  };
  std::vector<Change> changes_;
  Transported start_, stop_, continue_, position_;
  std::uint64_t positionsWrong_ = 0;
  std::uint64_t lost_ = 0, added_ = 0, slips_ = 0;
};

}  // namespace refclock
