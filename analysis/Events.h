#pragma once
// What the clock analysis tells as it goes: transport messages, what went wrong with the clocks,
// changes of tempo, and the time base's own troubles. Each with its own time (ns, on the clock of
// the messages) and a value whose meaning each kind states.

#include <cstdint>

namespace analysis {

enum class EventKind : std::uint8_t {
  Start,
  Continue,
  Stop,
  SongPosition,              ///< Value: the position in sixteenths
  SongPositionWhileRunning,  ///< a warning; Value: the position in sixteenths
  ContinueWhileRunning,      ///< a warning
  ClockLost,                 ///< no clock for 4 expected intervals (100 ms at least); TimeNs: when noticed; Value: ns since the last clock then
  ClockResumed,              ///< the first clock after a loss; Value: the gap in ns
  MissingClock,              ///< a clock that never came (one event each); TimeNs: the clock after the gap; Value: the gap in ns
  ExtraClock,                ///< a clock between two (about half way); TimeNs: the extra clock's; Value: ns since the clock before it
  TempoChange,               ///< a step to a new tempo; TimeNs: when it was told (the new tempo held); FoundNs: when the clocks first left the old one's line; BeganNs: when the new tempo began
  DuplicateClock,            ///< a clock sent twice: the second copy, at or near the time of the first (not taken into the fit); Value: ns between them
  LateClock,                 ///< a clock that came one or more periods late, with the next; TimeNs: when it came; Value: ns late
  Dropped,                   ///< the transport dropped messages; Value: how many since the last such event
  TimeBaseRestart,           ///< the transport's time line started again (its server lost time); Value: how many since the last
  Ramp,                      ///< a ramp of tempo from PreviousBpm to Bpm; BeganNs: its start; FoundNs: when it was first found; Value: how long it took (ns); Linear: whether the tempo moved along a straight line
  EventsLost,                ///< a warning: events the front end did not take in time were lost; Value: how many
};
const char* EventName(EventKind K);  // "start", "song_position", "clock_lost", ...
/// Whether a kind is a warning (something the user should look at), rather than news.
bool IsWarning(EventKind K);

struct Event {
  EventKind Kind;
  std::int64_t TimeNs;       ///< when it happened (a loss: when it was due to be noticed)
  std::int64_t Value = 0;
  double Bpm = 0;            ///< the fitted tempo at that moment; a ramp's: where it ended
  double PreviousBpm = 0;    ///< TempoChange and Ramp: the tempo before it
  std::int64_t BeganNs = 0;  ///< TempoChange and Ramp: when the new tempo (the ramp) began
  std::int64_t FoundNs = 0;  ///< TempoChange and Ramp: when the change was first found
  bool Linear = false;       ///< Ramp: its tempo moved along a straight line in time
};

}  // namespace analysis
