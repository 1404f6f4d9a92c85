#pragma once
// The clock analysis: fed with every real-time message of one port (its own time in ns and its
// bytes), it keeps the tempo fitted to the clocks' times with its uncertainty, the jitter of the
// clocks, the transport (Start, Continue, Stop, Song Position) and what went wrong (a clock
// lost and resumed, a missing or extra clock, a tempo change, messages the transport dropped),
// and the read-out the detector window would show for the same clocks.
//
// One object serves one thread: it takes no lock. Every buffer is made at construction; once
// running, nothing is allocated, and each message costs O(1) (running sums and fixed rings).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "analysis/DetectorWindows.h"
#include "analysis/JitterFigures.h"
#include "analysis/Stretches.h"

namespace analysis {

/// How far the tempo fit has come since it last (re)started, and whether the clock still runs.
enum class FitState : std::uint8_t {
  Waiting,  ///< fewer than 2 clocks
  Locking,  ///< fewer than one beat (24 clocks)
  Locked,
  Lost,     ///< the clock was lost (ClockLost) and has not come again: the tempo is its last
  Stopped,  ///< a Stop, and no clock since: the tempo is the last before it
};
const char* FitStateName(FitState S);  // "waiting", "locking", "locked", "lost", "stopped"

/// What the clock's times stray by, as the data say: each clock about its own place (white: a
/// crystal-timed sender; the tempo is a line through the clocks), each interval on its own
/// (wander: a sender that times each clock from the one before, its phase a random walk; the
/// tempo is the mean interval, and far less sure than a line would say), or a grid the times
/// sit on (a sender's or a transport's cycle, a USB poll; the times are floored to it).
enum class NoiseModel : std::uint8_t { White, Wander, Grid };
const char* NoiseModelName(NoiseModel M);  // "white", "wander", "grid"

enum class TransportState : std::uint8_t { Unknown, Running, Stopped };
const char* TransportStateName(TransportState S);  // "unknown", "running", "stopped"

enum class EventKind : std::uint8_t {
  Start,
  Continue,
  Stop,
  SongPosition,              ///< Value: the position in sixteenths
  SongPositionWhileRunning,  ///< a warning; Value: the position in sixteenths
  ContinueWhileRunning,      ///< a warning
  ClockLost,                 ///< no clock for 4 expected intervals (100 ms at least); TimeNs: when noticed; Value: ns since the last clock then
  ClockResumed,              ///< the first clock after a loss; Value: the gap in ns
  MissingClock,              ///< an interval of about two; TimeNs: the clock after the gap; Value: the gap in ns
  ExtraClock,                ///< an interval of about a half; TimeNs: the extra clock's; Value: ns since the clock before it
  TempoChange,               ///< the fit restarted at a new tempo; TimeNs: when that was found; BeganNs: when the new tempo began
  DuplicateClock,            ///< a second clock at the time of the one before (not taken into the fit); Value: ns between them
  LateClock,                 ///< a clock that came a period late, with the next; TimeNs: when it came; Value: ns late
  Dropped,                   ///< the transport dropped messages; Value: how many since the last such event
  TimeBaseRestart,           ///< the transport's time line started again (its server lost time); Value: how many since the last
};
const char* EventName(EventKind K);  // "start", "song_position", "clock_lost", ...

struct Event {
  EventKind Kind;
  std::int64_t TimeNs;   ///< when it happened (a loss: when it was due to be noticed)
  std::int64_t Value = 0;
  double Bpm = 0;        ///< the fitted tempo at that moment
  double PreviousBpm = 0;  ///< TempoChange: the tempo before it
  std::int64_t BeganNs = 0;  ///< TempoChange: when the new tempo began
};

struct Tempo {
  double Bpm = 0;
  /// One standard error of Bpm, as the noise model makes it: for white phase the line's, for a
  /// wander that of a mean over a random walk (its own intervals' spread over their count).
  double StderrBpm = 0;
  NoiseModel Noise = NoiseModel::White;
  double GridUs = 0;  ///< the grid the times sit on (us) where it is the noise model, 0 otherwise
  FitState State = FitState::Waiting;
  std::int64_t FitClocks = 0;  ///< clocks in the fit now
  double FitSpanS = 0;         ///< the time they span
};

struct Counts {
  std::int64_t Clocks = 0;
  std::int64_t Lost = 0, Resumed = 0, Missing = 0, Extra = 0, Outliers = 0, TempoChanges = 0;
  std::int64_t Duplicate = 0, Late = 0;
  std::int64_t Starts = 0, Continues = 0, Stops = 0, SongPositions = 0, Warnings = 0;
  std::uint64_t Dropped = 0;  ///< by the transport
  std::uint64_t TimeBaseRestarts = 0;  ///< of the transport's time line
};

struct Position {
  TransportState State = TransportState::Unknown;
  std::int64_t Clocks = 0;  ///< the song position in clocks (6 a sixteenth, 24 a beat)
  int Bar = 1, Beat = 1, Sixteenth = 1;  ///< 4/4 counting, from 1.1.1
};

/// The clocks' residuals against the fitted line over a stretch of time (for pictures: a grid
/// shows as a sawtooth, a burst as a spike, a wander as a slow swing). In us.
struct PhaseSpan {
  std::int64_t Clocks = 0;
  double MinUs = 0, MaxUs = 0;
};

struct Options {
  /// The longest stretch of clocks the fit keeps, in s: longer is steadier, shorter follows a
  /// drifting tempo sooner (which the change detector catches in any case).
  double FitSpanS = 6.0;
  /// Jitter below this is taken as this when judging a clock, in us (one sample at 48 kHz is
  /// 20.8 us): a clock 5 of these from the line is an outlier.
  double JitterFloorUs = 10.0;
};

class ClockAnalyser {
 public:
  explicit ClockAnalyser(Options O = {});
  ~ClockAnalyser();
  ClockAnalyser(const ClockAnalyser&) = delete;
  ClockAnalyser& operator=(const ClockAnalyser&) = delete;

  /// One message of the port (anything: only Timing Clock, Start, Continue, Stop and Song
  /// Position are looked at), with its own time. A time before the last one counts as the last.
  void Feed(std::int64_t TimeNs, const std::uint8_t* Data, std::size_t Size);
  /// Time has come to NowNs without a message: a clock that is overdue is reported lost, and the
  /// detector's windows that ended more than 50 ms ago are closed (a clock's message may be on
  /// its way that long after its own time).
  void Poll(std::int64_t NowNs);
  /// The first moment at which Poll would find something to do (a window's end, a clock
  /// overdue, a missing clock to tell), as things stand: a Poll before it changes nothing.
  std::int64_t NextPollNs() const;
  /// The transport's count of dropped messages (it only grows); a rise is an event.
  void SetDropped(std::uint64_t Total);
  /// How far the transport's times may be off in rate, in ppm (1 s.e.): a change of tempo no
  /// larger than twice that is not told as one.
  void SetTimeBaseError(double Ppm);
  /// The transport's count of restarts of its time line (it only grows); a rise is an event. The
  /// clocks' times then jump as the server's did: a step of phase, no tempo change.
  void SetTimeBaseRestarts(std::uint64_t Total);

  /// Takes up to Max of the events since the last call, oldest first; how many. Should more
  /// pile up than the queue holds (4,096), the oldest are lost and counted in EventsLost.
  std::size_t TakeEvents(Event* Out, std::size_t Max);
  std::int64_t EventsLost() const;

  Tempo CurrentTempo() const;
  /// Since the start of the session.
  Jitter Total() const;
  /// Since the last call of TakeReport (or the start), and starts the next stretch.
  Jitter TakeReport();
  Counts Count() const;
  Position CurrentPosition() const;
  DetectorReadout Detector() const;
  /// The intervals since the start in at most Bins bins from the shortest to the longest, each
  /// a whole number of us (the counts are kept to the us, within 32.768 ms of the first
  /// interval; further ones count at that edge). Allocates: not for the clock path.
  IntervalBins IntervalHistogram(std::size_t Bins) const;
  /// Every stretch of one tempo so far, the current one as it stands (allocates: for the
  /// summary), each over all its clocks.
  std::vector<Stretch> StretchesSoFar() const;
  /// The current stretch, or the last one when the clock is lost or stopped.
  Stretch LastStretch() const;
  /// The session's tempo: the mean of its stretches over their clocks (gaps, pauses and other
  /// tempi apart).
  SessionTempo Session() const;
  /// How the last stretch's phase wanders (allocates: for the summary).
  Wander WanderFigures() const;
  /// The residuals since the last call (or the start), and starts the next span.
  PhaseSpan TakePhase();
  /// Whether a clock came, and the time of the last one.
  bool HasClock() const;
  std::int64_t LastClockNs() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace analysis
