#pragma once
// Sweeps: cases drawn at random from continuous ranges of tempo, grid, noise, drift, length and
// faults, one family of clock models at a time. A case is made from its family, the sweep's seed
// and its index alone, so any one of them can be made again by itself; its stream comes with the
// truth clock by clock (when each clock was due, which message is which clock, what went wrong on
// purpose); the analysis runs on it as zorven-probe runs it, and what it said is judged against
// that truth.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "analysis/ClockAnalyser.h"
#include "support/ClockModels.h"

namespace zorven::test::sweep {

enum class Family : std::uint8_t {
  White,             ///< a crystal-timed sender: white phase 0-2 ms
  Wander,            ///< a sender that times each clock from the one before: interval jitter 0-10 %
  Grid,              ///< times floored onto a sender's audio cycle (32-4,096 frames) or a USB poll
  Frames,            ///< an exact sender read through our own time base: times on its frames
  Drift,             ///< the tempo drifting 0-500 ppm over a run of 1-10 minutes
  FlickerPhase,      ///< phase noise with a 1/f spectrum
  FlickerFrequency,  ///< the sender's rate wandering with a 1/f spectrum (its tempo over a span is what it ran at)
  Missing,           ///< clocks lost on the way
  Extra,             ///< a clock half way between two
  Duplicate,         ///< a clock sent twice, at one instant or within 1 ms
  Late,              ///< a clock a period late, with the next
  Burst,             ///< a sender that stalls for 2-4 periods (less than a loss) and catches up at once
  Mix,               ///< zorven-clock's faults, mixed, on its frames
  Step,              ///< one step of tempo, 0.5-20 %
  Ramp,              ///< a ramp of tempo, 2-40 % over 2-20 s
};
const char* FamilyName(Family F);
std::optional<Family> FamilyByName(const std::string& Name);
const std::vector<Family>& Families();
/// One tempo throughout: no tempo change may be told (a flicker of the rate is a tempo that
/// wanders, and a change of it may be told).
bool Steady(Family F);

struct Case {
  Family Of = Family::White;
  std::uint64_t Seed = 0;
  int Index = 0;
  double Bpm = 120, Seconds = 30;
  double WhiteUs = 0;        ///< s.d. of each clock's time about its place
  double WanderPct = 0;      ///< s.d. of each interval, in % of the period
  double GridUs = 0;         ///< times floored onto cells of this (0: none)
  std::string GridName;      ///< "1,024 frames at 48 kHz", "a USB poll of 1 ms"
  double FrameUs = 0;        ///< times floored onto our own time base's frames (0: to the ns)
  double DriftPpm = 0;       ///< the rate moves by this over the run, in a straight line
  double FlickerPhaseUs = 0; ///< rms of the 1/f phase noise
  double FlickerFrequency = 0;  ///< rms of the 1/f fractional frequency noise
  double Ppm = 0;            ///< the sender's crystal
  double MissingP = 0, ExtraP = 0, DuplicateP = 0, LateP = 0, BurstP = 0;
  double DuplicateWithinUs = 0;  ///< a duplicate's second copy up to this after the first (0: the same instant)
  int BurstLength = 0;           ///< clocks held back in a burst
  int MixBurstEvery = 0;         ///< zorven-clock's --burst
  double StepAtS = 0, StepToBpm = 0;  ///< a step, or a ramp's start and its end tempo
  double RampForS = 0;

  std::string Describe() const;
  /// The command that runs this case alone.
  std::string Command() const;
};

/// The case Index of a family in the sweep of Seed.
Case Draw(Family F, std::uint64_t Seed, int Index);

struct Stream {
  std::vector<TimedMessage> Messages;  ///< in time order
  /// Each message's clock: its slot (the sender's count of clocks due, from 0), or -1 for a
  /// message that is no clock (a duplicate's second copy, an extra clock).
  std::vector<std::int64_t> SlotOf;
  /// When each slot was due, in ns: the sender's own schedule before its noise and faults (the
  /// tempo it means, its drift, steps and ramps, and the flicker of its rate; a wander moves its
  /// clocks, not its tempo).
  std::vector<double> DueNs;
  /// Made on purpose, as an analysis that sees only the messages can tell them (a clock dropped
  /// just before a duplicate looks like a late clock, and is counted so).
  std::int64_t Missing = 0, Extra = 0, Duplicate = 0, Late = 0;
  std::vector<std::int64_t> ChangesNs;  ///< when each step of tempo came (the first clock after it)
  double RampFromNs = 0, RampToNs = 0;  ///< a ramp's span
  std::vector<std::int64_t> Kinks;      ///< where the tempo bends (a ramp's ends): no one line across them
  double FrameNs = 0;                   ///< our own time base's frame, when the times are on it
};
Stream Make(const Case& C);

/// The sender's tempo over [FromNs, ToNs] from when its clocks were due: the mean over the slots
/// due within it. 0 where a step lies within it or fewer than 2 slots do.
double TrueBpm(const Stream& S, double FromNs, double ToNs);

/// The same between the slots due nearest FirstNs and LastNs (a fit's first and last clocks).
double TrueBpmBetween(const Stream& S, double FirstNs, double LastNs);

/// What the analysis said of one case, judged against the truth.
struct Verdict {
  // Reports (one a second, as the probe makes them) that stated a tempo with its uncertainty
  // over one true tempo, how many held the truth within 2 s.e., and the worst.
  std::int64_t Reports = 0, Covered = 0;
  double WorstZ = 0, WorstZAtS = 0;
  // The stretches of one tempo at the end, each over all its clocks, the same.
  std::int64_t Segments = 0, SegmentsCovered = 0;
  double WorstSegmentZ = 0;
  // Counted against made.
  analysis::Counts Counted;
  std::int64_t Missing = 0, Extra = 0, Duplicate = 0, Late = 0;  ///< made
  bool CountsOk = true;
  std::string CountsText;
  std::int64_t TempoChanges = 0;  ///< steps and ramps told
  std::int64_t LabelChanges = 0;  ///< reports after 10 s whose noise label differs from the one before
  std::string Labels;             ///< the labels it went through after 10 s
  // Steps: how soon the change was told (s; -1 never); ramps: how many events told it.
  double FoundAfterS = -1;
  std::int64_t RampEvents = 0;    ///< ramps told
  std::int64_t StepEvents = 0;    ///< tempo changes told
  bool RampLinear = false;        ///< the last ramp told was told linear
  std::int64_t Clocks = 0;
};
Verdict Judge(const Case& C, const Stream& S, bool Verbose = false);

/// The analysis over a stream as zorven-probe's replay runs it: a look every 10 ms that can find
/// something (those that cannot are passed over), Report(now) each second, the end told, and a
/// last report at the last message.
void Replay(analysis::ClockAnalyser& A, const Stream& S, const std::function<void(std::int64_t)>& Report);

/// How far a count may be from the truth: 1 per 100 made (at least 1 where any was made).
std::int64_t CountTolerance(std::int64_t Made);

}  // namespace zorven::test::sweep
