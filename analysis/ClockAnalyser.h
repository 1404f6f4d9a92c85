#pragma once
// The clock analysis: fed with every real-time message of one port (its own time in ns and its
// bytes), it keeps the tempo fitted to the clocks' times with its uncertainty, the jitter of the
// clocks, the transport (Start, Continue, Stop, Song Position) and what went wrong (a clock
// lost and resumed, a missing, extra, duplicate or late clock, a change or a ramp of tempo,
// messages the transport dropped), and the read-out the detector window would show for the same
// clocks.
//
// A coordinator of units that each do one thing (see each one's header): the fit and its noise
// sums (TempoFit), the noise model and the uncertainty it makes (Noise), the grid (GridFinder),
// the changes of tempo as told (TempoChanges), the transport (Transport), the stretches of one
// tempo over all their clocks (Stretches), the jitter figures (JitterFigures), the detector's
// windows (DetectorWindows) and the events (EventQueue). Here: which number each clock gets (the
// next, one after missing ones, or none: an extra clock, a duplicate, a late one), when the
// clocks leave the line (a step of phase, or a new tempo), and what is told of it.
//
// One object serves one thread: it takes no lock. Every buffer is made at construction; once
// running, nothing is allocated, and each message costs O(1) (running sums and fixed rings).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "analysis/DetectorWindows.h"
#include "analysis/Events.h"
#include "analysis/Figures.h"
#include "analysis/JitterFigures.h"
#include "analysis/Stretches.h"

namespace analysis {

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
  /// The session ends at NowNs: what waits to be told is told now (a change of tempo not yet
  /// held for long enough, clocks held until the grid could say what they were).
  void Finish(std::int64_t NowNs);
  /// The transport's count of dropped messages (it only grows); a rise is an event.
  void SetDropped(std::uint64_t Total);
  /// How far the transport's times may be off in rate, in ppm (1 s.e.): a change of tempo no
  /// larger than twice that is not told as one.
  void SetTimeBaseError(double Ppm);
  /// The transport's count of restarts of its time line (it only grows); a rise is an event. The
  /// clocks' times then jump as the server's did: a step of phase, no tempo change.
  void SetTimeBaseRestarts(std::uint64_t Total);
  /// The frame the transport's times sit on (ns; a JACK port's times are its frames: 20,833 ns
  /// at 48 kHz), 0 where they are to the ns: intervals of whole frames are our own time base's
  /// grid, not the sender's.
  void SetTimeBaseFrame(double Ns);

  /// Takes up to Max of the events since the last call, oldest first; how many. Should more
  /// pile up than the queue holds (4,096), the oldest are lost and counted in EventsLost, and
  /// the next take says so first (an EventsLost event).
  std::size_t TakeEvents(Event* Out, std::size_t Max);
  std::int64_t EventsLost() const;

  Tempo CurrentTempo() const;
  /// Over the current stretch of one tempo (since the last change of tempo; the whole session's
  /// while it held one tempo), its phase against the stretch's own line through all its clocks.
  Jitter Total() const;
  /// Since the last call of TakeReport (or the start), and starts the next stretch.
  Jitter TakeReport();
  Counts Count() const;
  Position CurrentPosition() const;
  DetectorReadout Detector() const;
  /// The intervals of the current stretch of one tempo (as Total) in at most Bins bins from the
  /// shortest to the longest. Allocates: not for the clock path.
  IntervalBins IntervalHistogram(std::size_t Bins) const;
  /// Every stretch of one tempo so far, the current one as it stands (allocates: for the
  /// summary), each over all its clocks.
  std::vector<Stretch> StretchesSoFar() const;
  /// The current stretch, or the last one when the clock is lost or stopped.
  Stretch LastStretch() const;
  /// The session's tempo: the mean of its stretches over their clocks where they share one tempo
  /// within their uncertainty (gaps and pauses apart); none (Clocks 0, OneTempo false) where they
  /// do not.
  SessionTempo Session() const;
  /// How the last stretch's phase wanders (allocates: for the summary).
  Wander WanderFigures() const;
  /// The residuals since the last call (or the start), and starts the next span.
  PhaseSpan TakePhase();
  /// The time of the last clock (0 before the first).
  std::int64_t LastClockNs() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace analysis
