/*
 * Puts a session event into one short English phrase. A switch on the event's kind picks the
 * wording, and a printf-style helper fills in the numbers. Times inside the event are in
 * nanoseconds and are divided here into ms or s; the moment a new tempo began comes from the line
 * around the event.
 */
#include "session/Words.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace session {
namespace {

// The result is cut at 255 characters: vsnprintf returns the length it wanted, which can exceed
// the buffer, so the minimum keeps the copy inside it. A formatting error gives an empty string.
std::string Format(const char* format, ...) {
  char buffer[256];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return n < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(std::min<int>(n, sizeof buffer - 1)));
}

}  // namespace

std::string Describe(const EventLine& line) {
  using analysis::EventKind;
  const analysis::Event& e = line.Event;
  switch (e.Kind) {
    case EventKind::Start: return "start";
    case EventKind::Continue: return "continue";
    case EventKind::Stop: return "stop";
    case EventKind::SongPosition:
      // The value counts sixteenths from 0, shown as bar.beat.sixteenth from 1 with 16 to a bar:
      // 22 gives 2.2.3.
      return Format("song position %lld.%lld.%lld", static_cast<long long>(e.Value / 16 + 1),
                    static_cast<long long>(e.Value % 16 / 4 + 1), static_cast<long long>(e.Value % 4 + 1));
    case EventKind::SongPositionWhileRunning: return "warning: song position while running";
    case EventKind::ContinueWhileRunning: return "warning: continue while running";
    case EventKind::ClockLost: return Format("clock lost (%.0f ms since the last)", static_cast<double>(e.Value) / 1e6);
    case EventKind::ClockResumed: return Format("clock resumed (after %.3f s)", static_cast<double>(e.Value) / 1e9);
    case EventKind::MissingClock: return Format("a clock missing (a gap of %.3f ms)", static_cast<double>(e.Value) / 1e6);
    case EventKind::ExtraClock: return Format("an extra clock (%.3f ms after the one before)", static_cast<double>(e.Value) / 1e6);
    case EventKind::TempoChange: return Format("tempo change %.2f -> %.2f BPM (began at %.3f s)", e.PreviousBpm, e.Bpm, line.BeganS);
    case EventKind::DuplicateClock: return Format("a duplicate clock (%.3f ms after the one before)", static_cast<double>(e.Value) / 1e6);
    case EventKind::LateClock: return Format("a late clock (%.3f ms late, with the next)", static_cast<double>(e.Value) / 1e6);
    case EventKind::Dropped: return Format("%lld messages dropped by the transport", static_cast<long long>(e.Value));
    case EventKind::TimeBaseRestart: return "the time line of the transport started again (its server lost time)";
  }
  // Reached only by a kind outside the cases; without a default, a compiler can warn when a new
  // kind has no wording.
  return "event";
}

}  // namespace session
