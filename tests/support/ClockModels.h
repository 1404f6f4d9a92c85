#pragma once
// Seeded synthetic clock streams of the kinds real gear sends, with the truth they were made
// from. A model is a sender's tempo over time (steps, a ramp, a Stop and a Start at another
// tempo, pauses), how its clocks' times stray (white phase: a crystal-timed sender; interval
// jitter: one that sleeps from clock to clock, its phase a random walk; a grid: times written
// at a cycle's or a poll's first moment) and what goes wrong on the way (missing, extra and
// duplicate clocks, a late clock that comes with the next). The same seed gives the same
// stream, byte for byte.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zorven::test {

/// One real-time message (a single byte: clock, Start, Continue, Stop) with its time: no
/// allocation of its own, as streams of millions are made.
struct TimedMessage {
  std::int64_t TimeNs;
  std::uint8_t Status;
  const std::uint8_t* Data() const { return &Status; }
  static constexpr std::size_t Size() { return 1; }
};

/// What the sender did: over [FromNs, ToNs) its clock ran at Bpm (the tempo of its own clocks,
/// as its clock crystal makes it: a sender 50 ppm off runs 50 ppm fast).
struct TrueStretch {
  std::int64_t FromNs, ToNs;
  double Bpm;
};

struct ClockStream {
  std::vector<TimedMessage> Messages;  ///< in time order
  std::vector<TrueStretch> Truth;      ///< in time order; gaps between them: stopped or paused
  /// What a faithful analysis counts (those the model made on purpose).
  std::int64_t Missing = 0, Extra = 0, Duplicate = 0, Late = 0;
  double GridUs = 0;  ///< the grid the times sit on, 0 for none
};

/// How a model's clocks stray and fail. All at 0: a perfect clock.
struct ClockFaults {
  double WhiteUs = 0;        ///< s.d. of each clock's time about its ideal place (Gaussian)
  double WanderPercent = 0;  ///< s.d. of each interval about the period, in % (Gaussian)
  double GridUs = 0;         ///< times floored onto a grid of this period (random phase)
  double MissingP = 0, ExtraP = 0, DuplicateP = 0;  ///< probabilities a clock
  int LateEvery = 0;         ///< every Nth clock late by one interval: it comes with the next
  double Ppm = 0;            ///< the sender's crystal off by this
};

/// A change of the sender's tempo or transport at a time into the stream.
struct ClockScript {
  enum Kind { Step, Ramp, Pause, StopStart } What;
  double AtS;       ///< when, s from the Start
  double Bpm = 0;   ///< the tempo after it (Ramp: at its end)
  double ForS = 0;  ///< Ramp: how long; Pause: how long; StopStart: how long stopped
  bool WithStop = false;  ///< Pause: a Stop before it and a Continue after it
};

struct ClockModel {
  std::string Name;
  double Bpm;          ///< at the Start
  double Seconds;      ///< how long the stream runs
  ClockFaults Faults;
  std::vector<ClockScript> Script;
  double FindWithinS = 2;  ///< a change of its tempo is found within this, s

  /// The stream for one seed: a Start at 1 s, then the clocks, then a Stop at the end.
  ClockStream Make(unsigned Seed) const;
  /// One tempo throughout: no tempo change may be found.
  bool Steady() const;
};

/// Every model the analysis is held to.
std::vector<ClockModel> ClockModels();

/// The true tempo at TimeNs, or 0 where the clock was stopped or paused.
double TrueBpmAt(const ClockStream& S, std::int64_t TimeNs);

/// How long a follower took to follow a change of our clock, in s, as its own clocks show it:
/// from StepAt (the first of our clocks after the change) to the start of the first run of a
/// beat (24) of its intervals, each within 1 % of the interval of ours that ends at the clock of
/// ours nearest to its own, and begins at the step or after. -1 when it never did. Times in units of Rate a second, in order.
double FollowLockSeconds(const std::vector<std::int64_t>& Ours, const std::vector<std::int64_t>& Theirs, std::int64_t StepAt, double Rate);

}  // namespace zorven::test
