#pragma once
// What a session says as it goes: the figures at a moment (a report, the summary at the end) and
// each event with its times, since the session started.

#include <cstdint>
#include <string>
#include <vector>

#include "analysis/ClockAnalyser.h"

namespace session {

struct Snapshot {
  double TimeS = 0;  ///< since the session started
  analysis::Tempo Tempo;
  analysis::Jitter Jitter;  ///< over the stretch the line reports (an interval, or all)
  analysis::Counts Counts;
  analysis::Position Position;
  analysis::DetectorReadout Detector;
  std::string Port;  ///< what is measured: "jack_midi_clock:mclk_out (JACK)", or our own port
  /// The time base: how far the transport's line from frames to the system clock may be off in
  /// rate (ppm, 1 s.e.; folded into Tempo.StderrBpm), how often it started again, and whether
  /// the system clock is synchronised and to what error (adjtimex; -1 when unknown).
  double TimeBasePpm = 0;
  std::uint64_t TimeBaseRestarts = 0;
  /// The frame the transport's times sit on (ns, 0: to the ns) and what it is, for a grid that
  /// is it: "the JACK frame", "the monitor's frame".
  double TimeBaseFrameNs = 0;
  std::string TimeBaseFrameName;
  int HostSynchronised = -1;
  double HostErrorUs = -1;
  // The summary's own (time base folded into the uncertainties as into Tempo's): the stretches
  // of one tempo, each over all its clocks, the last of them, the session's tempo made of them,
  // and how the last one's phase wanders.
  std::int64_t StartNs = 0;  ///< the session's start, on the clock of the stretches' times
  std::vector<analysis::Stretch> Stretches;
  analysis::Stretch Last;
  analysis::SessionTempo Session;
  analysis::Wander Wander;
};

/// An event as a line tells it: its times since the session started, in s.
struct EventLine {
  double TimeS = 0;
  double BeganS = 0;  ///< a tempo change or a ramp: when the new tempo (the ramp) began
  double FoundS = 0;  ///< a tempo change or a ramp: when it was first found (it is told once sure)
  analysis::Event Event{};
};

}  // namespace session
