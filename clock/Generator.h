#pragma once
// The reference clock at work: the plan's messages made ahead of the output's time line and
// handed over with the time each is due; the output (JACK) writes each at its frame. Commands
// come from any thread and are taken at the next step.
//
// Threads: Step runs on the generator's own thread (a test calls it itself); Ask and Now on any.
// Nothing here runs on JACK's process thread: the output's ring is the hand-over.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <midi/Midi.h>

#include "clock/Options.h"
#include "clock/Plan.h"
#include "clock/RoundTrip.h"
#include "session/Inbox.h"
#include "session/Recording.h"

namespace refclock {

/// How far ahead of the output's now the messages are handed over, in s: more than a JACK
/// cycle (21 ms at 1024 frames and 48 kHz) and a late wake-up of the generator's thread; a
/// command takes effect at most this late.
inline constexpr double kAheadS = 0.05;

struct Status {
  double Bpm = 0;
  bool Running = false;
  std::int64_t PositionClocks = 0;
  Made Counts;
  std::uint64_t Late = 0;  ///< messages the output wrote after their time
  double ElapsedS = 0;     ///< on the output's time line since the first clock
  bool Gone = false;       ///< the output's system went away
};

class Generator {
 public:
  /// Starts the plan kAheadS after Out's now. Schedule: where each message handed over is
  /// written with the time it was meant for (may be null), its header written here.
  Generator(midi::Output& Out, const Options& O, session::RecordingWriter* Schedule);
  /// The same, with the round trip: what comes back is in Back, each message's TimeNs its time
  /// on the output's time line, and is paired at each step with what was sent.
  Generator(midi::Output& Out, const Options& O, session::RecordingWriter* Schedule, session::Inbox& Back);

  /// Any thread.
  void Ask(const Command& C);
  /// The generator's thread: makes and hands over what is due within kAheadS; false once the
  /// plan has ended, all of it has gone out, or the output's system went away.
  bool Step();
  /// Any thread.
  Status Now() const;
  /// The output's time line's start and rate, and the time it maps onto CLOCK_MONOTONIC.
  std::int64_t StartAt() const { return startAt_; }
  std::int64_t StartNs() const { return startNs_; }
  double Rate() const { return rate_; }

  /// Any thread: the round trip's pairs made since the last call, and its figures (Full: see
  /// RoundTrip::Figures); nothing without one.
  std::vector<Pair> TakePairs();
  std::optional<RoundTripFigures> Trip(bool Full) const;

 private:
  void TellTrip();

  midi::Output& out_;
  session::RecordingWriter* schedule_;
  const double rate_;
  const std::int64_t startAt_, startNs_, endAt_;
  Plan plan_;
  std::vector<Message> made_;  // made, handed over from sent_ on
  std::size_t sent_ = 0;
  std::int64_t lastAt_ = 0;
  std::int64_t lastMade_ = INT64_MIN + 1;  // the time of the last message the plan made
  session::Inbox* back_ = nullptr;
  mutable std::mutex mutex_;  // the commands, the status, the round trip: never the output's process thread
  std::optional<RoundTrip> trip_;
  std::size_t tripFrom_ = 0;  // made_[tripFrom_...sent_) handed over, not yet told to trip_
  bool rampTold_ = false;     // trip_ was told of a ramp and not yet of its end
  std::int64_t steadyAt_ = INT64_MIN;  // a ramp's end, to tell trip_ before the clocks made with it
  std::vector<Command> asked_;
  Status status_;
};

}  // namespace refclock
