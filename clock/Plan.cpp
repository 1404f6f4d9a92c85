/*
 * Works out MIDI clock and transport messages one clock at a time. The command methods only note
 * what is asked; MakeUntil then loops over Apply, which takes up tempo changes, Next, which
 * computes the coming clock without changing anything, and Emit, which writes it out and moves the
 * state on. Two times run side by side: the nominal one carries the tempo, and the output one adds
 * jitter and grid, so those two do not build up from clock to clock.
 */
#include "clock/Plan.h"

#include <algorithm>
#include <cmath>

namespace refclock {
namespace {

constexpr std::uint8_t kClock = 0xF8, kStart = 0xFA, kContinue = 0xFB, kStop = 0xFC, kSongPosition = 0xF2;

// splitmix64: a clock's own stream of random numbers from the seed and its number.
std::uint64_t Mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

struct Random {
  std::uint64_t State;
  double Uniform() {
    State = Mix(State);
    // The top 53 bits, as many as a double's mantissa holds, scaled to 0 up to but not including
    // 1.
    return static_cast<double>(State >> 11) * 0x1.0p-53;
  }
  // Box-Muller: the same numbers on every C++ library, unlike std::normal_distribution.
  double Gauss() {
    // The floor keeps log away from 0, which would give an infinite result.
    const double u1 = std::max(Uniform(), 1e-300), u2 = Uniform();
    return std::sqrt(-2 * std::log(u1)) * std::cos(2 * M_PI * u2);
  }
};

}  // namespace

Plan::Plan(double Rate, std::int64_t StartAt, double Bpm, bool Start, const Faults& F)
    : rate_(Rate), faults_(F), bpm_(std::clamp(Bpm, kMinBpm, kMaxBpm)), origin_(StartAt), startAsked_(Start) {}

void Plan::SetTempo(double Bpm) {
  // The latest of SetTempo and Ramp wins; the other's request is dropped.
  tempoAsked_ = true, rampAsked_ = false;
  askedBpm_ = std::clamp(Bpm, kMinBpm, kMaxBpm);
}

void Plan::Ramp(double Bpm, double Seconds) {
  if (Seconds <= 0) return SetTempo(Bpm);
  rampAsked_ = true, tempoAsked_ = false;
  askedBpm_ = std::clamp(Bpm, kMinBpm, kMaxBpm);
  askedSeconds_ = Seconds;
}

void Plan::Start() { startAsked_ = true, continueAsked_ = false, stopAsked_ = false; }
void Plan::Stop() { stopAsked_ = true, startAsked_ = false, continueAsked_ = false; }
// Leaves a waiting Start in place: Emit sends the Start first, and the Continue then finds the
// transport running and sends nothing.
void Plan::Continue() { continueAsked_ = true, stopAsked_ = false; }
void Plan::Locate(std::int64_t Sixteenths) { locateAsked_ = true, askedSixteenths_ = std::clamp<std::int64_t>(Sixteenths, 0, 16383); }
void Plan::End() { endAsked_ = true; }

// A stretch of one tempo from the last clock made: its frame is the stretch's start.
void Plan::NewStretch(double bpm) {
  bpm_ = bpm;
  origin_ = std::llround(lastNominal_);
  n_ = 0;
}

// The commands asked since the last clock, at the next.
void Plan::Apply() {
  // Before the first clock there is no clock to start a stretch or a ramp from, so a ramp asked
  // this early sets its target tempo at once.
  if (first_) {
    if (tempoAsked_ || rampAsked_) bpm_ = askedBpm_;
    tempoAsked_ = rampAsked_ = false;
    return;
  }
  if (tempoAsked_) {
    ramping_ = false;
    NewStretch(askedBpm_);
    tempoAsked_ = false;
  }
  if (rampAsked_) {
    ramping_ = true;
    rampFrom_ = bpm_, rampTo_ = askedBpm_, rampUnits_ = askedSeconds_ * rate_, rampAt_ = lastNominal_;
    rampAsked_ = false;
  }
}

Plan::Slot Plan::Next() const {
  Slot s;
  Random r{Mix(faults_.Seed ^ Mix(made_.Slots))};
  // All five are drawn in a fixed order whether or not their fault is on, so switching one fault
  // on leaves the others' random numbers as they were.
  const double wander = r.Gauss(), jitter = r.Gauss(), drop = r.Uniform(), duplicate = r.Uniform(), extra = r.Uniform();
  s.Bpm = bpm_;
  if (first_) {
    s.Nominal = static_cast<double>(origin_);
  } else if (ramping_ || faults_.WanderPct > 0) {
    if (ramping_) s.Bpm = rampFrom_ + (rampTo_ - rampFrom_) * std::clamp((lastNominal_ - rampAt_) / rampUnits_, 0.0, 1.0);
    // An interval never shorter than a tenth of its own: a wander of tens of % stays a clock.
    s.Nominal = lastNominal_ + Period(s.Bpm) * std::max(0.1, 1 + wander * faults_.WanderPct / 100);
  } else {
    // Multiplied from the origin, not added up. At 48000 units a second and 120 BPM the period is
    // 1000, so with n_ at 2 the clock is due at origin + 3000.
    s.Nominal = static_cast<double>(origin_) + static_cast<double>(n_ + 1) * Period(bpm_);
  }
  double at = s.Nominal + jitter * faults_.JitterUs * rate_ / 1e6;
  if (faults_.GridUs > 0) {
    const double cell = faults_.GridUs * rate_ / 1e6;
    // Goes up to the next cell: with cells of 48 units, 1000 becomes 1008. The small subtraction
    // keeps a time already on a cell from being pushed on by rounding error.
    at = std::ceil(at / cell - 1e-9) * cell;
  }
  s.At = std::llround(at);
  // Jitter may not put a clock before a message already made, as the output has to stay in time
  // order.
  if (lastAt_ != INT64_MIN) s.At = std::max(s.At, lastAt_);
  s.Drop = drop < faults_.Drop;
  s.Duplicate = !s.Drop && duplicate < faults_.Duplicate;
  s.Extra = extra < faults_.Extra && lastAt_ != INT64_MIN;
  if (s.Extra) s.ExtraAt = lastAt_ + (s.At - lastAt_) / 2;
  // With Burst at 4, slots 3, 7, 11 and so on are held, unless dropped.
  s.Hold = faults_.Burst > 0 && !s.Drop && made_.Slots % static_cast<std::uint64_t>(faults_.Burst) == static_cast<std::uint64_t>(faults_.Burst - 1);
  return s;
}

void Plan::Put(std::int64_t at, std::uint8_t status, std::vector<Message>& out) {
  Message m;
  m.At = at;
  m.Bytes[0] = status;
  m.Size = 1;
  out.push_back(m);
  lastAt_ = std::max(lastAt_, at);
  if (status == kClock) ++made_.Clocks;
}

// The order is part of the result: a Stop asked along with a Locate goes first, so the pointer
// needs no Stop and Continue around it, and a Continue asked while stopped follows the pointer.
void Plan::Emit(const Slot& s, std::vector<Message>& out) {
  if (s.Extra) {
    Put(s.ExtraAt, kClock, out);
    ++made_.Extra;
  }
  // The transport before the clock, at its time.
  if (stopAsked_) {
    if (running_) Put(s.At, kStop, out);
    running_ = false, stopAsked_ = false;
  }
  if (locateAsked_) {
    if (running_) Put(s.At, kStop, out);
    Message m;
    m.At = s.At;
    m.Bytes[0] = kSongPosition;
    m.Bytes[1] = static_cast<std::uint8_t>(askedSixteenths_ & 0x7F);
    m.Bytes[2] = static_cast<std::uint8_t>((askedSixteenths_ >> 7) & 0x7F);
    m.Size = 3;
    out.push_back(m);
    if (running_) Put(s.At, kContinue, out);
    // Six clocks to a sixteenth: 36 becomes 216.
    position_ = askedSixteenths_ * 6;
    locateAsked_ = false;
  }
  if (startAsked_) {
    Put(s.At, kStart, out);
    running_ = true, position_ = 0, startAsked_ = false;
  }
  if (continueAsked_) {
    if (!running_) Put(s.At, kContinue, out);
    running_ = true, continueAsked_ = false;
  }
  if (s.Drop) {
    ++made_.Dropped;
  } else if (s.Hold) {
    holding_ = true;
  } else {
    if (holding_) {
      Put(s.At, kClock, out);  // the one held back, late by an interval
      ++made_.Bursts;
      holding_ = false;
    }
    Put(s.At, kClock, out);
    if (s.Duplicate) {
      Put(s.At, kClock, out);
      ++made_.Duplicated;
    }
  }
  // Counts dropped and held clocks too, since the song moves on with the tempo and not with what
  // was sent.
  if (running_) ++position_;
  ++made_.Slots;
  lastNominal_ = s.Nominal;
  bpm_ = s.Bpm;
  if (first_) {
    first_ = false;
    n_ = 0;
  } else if (!ramping_ && faults_.WanderPct <= 0) {
    ++n_;
  }
  // Has to come after lastNominal_ is set, because NewStretch starts from it. The first clock at
  // or past the ramp's end closes it.
  if (ramping_ && s.Nominal - rampAt_ >= rampUnits_) {
    ramping_ = false;
    NewStretch(rampTo_);
  }
}

// A slot not yet due is thrown away and computed again in a later call, with the same random
// numbers, as made_.Slots has not moved.
void Plan::MakeUntil(std::int64_t Until, std::vector<Message>& Out) {
  while (!ended_) {
    Apply();
    const Slot s = Next();
    if ((s.Extra ? s.ExtraAt : s.At) >= Until) return;
    if (endAsked_) {
      // A clock held back is sent, not lost: at the time the next was due, before the Stop.
      if (holding_) Put(s.At, kClock, Out);
      holding_ = false;
      if (running_) Put(s.At, kStop, Out);
      running_ = false, ended_ = true;
      return;
    }
    Emit(s, Out);
  }
}

std::int64_t Plan::NextAt() const {
  if (ended_) return INT64_MAX;
  const Slot s = Next();
  return s.Extra ? s.ExtraAt : s.At;
}

}  // namespace refclock
