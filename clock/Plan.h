#pragma once
// The reference clock's plan: every message it sends, with the time it is due on the output's
// own time line (JACK: the server's frames), made ahead of time on the generator's thread.
//
// Exact: clock n of a stretch of one tempo is due round(n x rate x 60 / (24 x bpm)) units after
// the stretch's start, so no rounding adds up; a tempo change starts a new stretch at the last
// clock made (phase-continuous: the next clock comes one new interval after it). A ramp moves
// the tempo along a straight line in time, clock by clock, its times kept exact in between.
// Transport messages go at the frame of the clock they come before.
//
// Faults on purpose, from one seed: white phase (each clock's time moved by a Gaussian), wander
// (each interval stretched by one, so that they add up), a grid (times put onto its cells),
// clocks dropped, duplicated, or with an extra one half way before them, and bursts (every Nth
// clock held back one interval and sent with the next).
//
// Pure: no thread, no clock, no I/O; after the first calls it allocates nothing.

#include <cstdint>
#include <vector>

namespace refclock {

struct Faults {
  double JitterUs = 0;   ///< white phase, s.d. of each clock's time
  double WanderPct = 0;  ///< s.d. of each interval, in % of it
  double GridUs = 0;     ///< times on a grid of this cell (0: none)
  double Drop = 0, Duplicate = 0, Extra = 0;  ///< probabilities per clock
  int Burst = 0;             ///< every Nth clock late by one interval, then two at once (0: none)
  std::uint64_t Seed = 1;
  bool Any() const { return JitterUs > 0 || WanderPct > 0 || GridUs > 0 || Drop > 0 || Duplicate > 0 || Extra > 0 || Burst > 0; }
};

struct Message {
  std::int64_t At = 0;  ///< due, on the output's time line
  std::uint8_t Bytes[3] = {};
  std::uint8_t Size = 1;
};

/// What the plan did, since its start.
struct Made {
  std::uint64_t Clocks = 0;  ///< clocks sent (duplicates and extras included)
  std::uint64_t Slots = 0;   ///< clocks of the tempo, sent or dropped
  std::uint64_t Dropped = 0, Duplicated = 0, Extra = 0, Bursts = 0;
};

inline constexpr double kMinBpm = 1, kMaxBpm = 1000;

class Plan {
 public:
  /// Rate: the time line's units a second; the first clock is due at StartAt. Start: a Start
  /// goes before it.
  Plan(double Rate, std::int64_t StartAt, double Bpm, bool Start, const Faults& F);

  // Commands: each takes effect at the next clock not yet made.
  void SetTempo(double Bpm);
  /// From the tempo now to Bpm along a straight line over Seconds.
  void Ramp(double Bpm, double Seconds);
  void Start();
  void Stop();
  void Continue();
  /// A Song Position Pointer to Sixteenths (the position's MIDI beats); while running, a Stop
  /// before it and a Continue after, as a follower expects it only while stopped.
  void Locate(std::int64_t Sixteenths);
  /// Stops the clock: a Stop (if running) at the next clock's time, and no clock after it.
  void End();

  /// Appends to Out the messages due before Until, in time order.
  void MakeUntil(std::int64_t Until, std::vector<Message>& Out);
  /// When the next message is due (INT64_MAX after End).
  std::int64_t NextAt() const;

  double Bpm() const { return bpm_; }
  /// On a ramp, or one asked for the next clock.
  bool Ramping() const { return ramping_ || rampAsked_; }
  /// Where the stretch of one tempo now made began (units): the clock it starts from.
  std::int64_t StretchAt() const { return origin_; }
  bool Running() const { return running_; }
  bool Ended() const { return ended_; }
  /// The song's position in clocks since its zero (24 a beat).
  std::int64_t PositionClocks() const { return position_; }
  const Made& Counts() const { return made_; }
  double Rate() const { return rate_; }

 private:
  // The next clock: when it is due without faults and with them, and what the faults do to it.
  // A pure function of the plan's state and the clock's number (its faults' random numbers come
  // from the seed and that number), so that it is the same however often it is made before it
  // is sent.
  struct Slot {
    double Nominal = 0;  // exact, units
    double Bpm = 0;      // the tempo it is at
    std::int64_t At = 0;
    bool Drop = false, Duplicate = false, Extra = false, Hold = false;
    std::int64_t ExtraAt = 0;
  };
  double Period(double bpm) const { return rate_ * 60.0 / (24.0 * bpm); }
  Slot Next() const;
  void Apply();
  void Emit(const Slot& s, std::vector<Message>& out);
  void Put(std::int64_t at, std::uint8_t status, std::vector<Message>& out);
  void NewStretch(double bpm);

  const double rate_;
  const Faults faults_;
  double bpm_;
  // The stretch: its start (units) and its clocks so far; where the tempo moves (a ramp, a
  // wander) each interval is added to the last clock's exact time instead.
  std::int64_t origin_;
  std::int64_t n_ = 0;
  bool first_ = true;  // the first clock is due at the start itself
  double lastNominal_ = 0;
  bool ramping_ = false;
  double rampFrom_ = 0, rampTo_ = 0, rampUnits_ = 0, rampAt_ = 0;
  // Commands waiting for the next clock, and the transport messages they send with it.
  bool tempoAsked_ = false, rampAsked_ = false;
  double askedBpm_ = 0, askedSeconds_ = 0;
  bool startAsked_ = false, stopAsked_ = false, continueAsked_ = false, endAsked_ = false, locateAsked_ = false;
  std::int64_t askedSixteenths_ = 0;
  bool running_ = false, ended_ = false;
  std::int64_t position_ = 0;
  std::int64_t lastAt_ = INT64_MIN;  // messages go out in the order of their times
  bool holding_ = false;             // a burst's clock held back for the next
  Made made_;
};

}  // namespace refclock
