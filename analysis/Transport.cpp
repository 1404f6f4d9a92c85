/*
 * Transport messages set the running state and one clock count, which Clock() raises between them;
 * Now() derives bar, beat and sixteenth from that count only when asked.
 */
#include "analysis/Transport.h"

#include "analysis/ClockFacts.h"

namespace analysis {

bool Transport::Message(std::int64_t TimeNs, const std::uint8_t* Data, std::size_t Size, Counts& C, EventQueue& Events) {
  const auto tell = [&](EventKind kind, std::int64_t value = 0) { Events.Push(Event{kind, TimeNs, value}); };
  switch (Data[0]) {
    case status::kStart:
      ++C.Starts;
      state_ = TransportState::Running;
      clocks_ = 0;
      tell(EventKind::Start);
      return true;
    case status::kContinue:
      ++C.Continues;
      // Tested before the state is overwritten below, so the warning is queued ahead of its
      // Continue.
      if (state_ == TransportState::Running) {
        ++C.Warnings;
        tell(EventKind::ContinueWhileRunning);
      }
      state_ = TransportState::Running;
      // Whole sixteenths only; clocks_ keeps the remainder, so the song resumes exactly where it
      // stopped.
      tell(EventKind::Continue, clocks_ / kClocksPerSixteenth);
      return true;
    case status::kStop:
      ++C.Stops;
      state_ = TransportState::Stopped;
      tell(EventKind::Stop, clocks_ / kClocksPerSixteenth);
      return true;
    case status::kSongPosition: {
      // A truncated message leaves counts, state and position untouched.
      if (Size < 3) return false;
      // Low seven bits come first: data bytes 0x10, 0x02 give 16 + 2 * 128 = 272; the range is 0
      // to 16383.
      const std::int64_t sixteenths = (Data[1] & 0x7F) | ((Data[2] & 0x7F) << 7);
      ++C.SongPositions;
      if (state_ == TransportState::Running) {
        ++C.Warnings;
        tell(EventKind::SongPositionWhileRunning, sixteenths);
      }
      clocks_ = sixteenths * kClocksPerSixteenth;
      tell(EventKind::SongPosition, sixteenths);
      return true;
    }
    default: return false;
  }
}

Position Transport::Now() const {
  Position p;
  p.State = state_;
  p.Clocks = clocks_;
  const MusicalPosition m = MusicalPosition::FromSixteenths(clocks_ / kClocksPerSixteenth);
  p.Bar = m.Bar;
  p.Beat = m.Beat;
  p.Sixteenth = m.Sixteenth;
  return p;
}

}  // namespace analysis
