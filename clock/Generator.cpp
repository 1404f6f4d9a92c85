#include "clock/Generator.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace refclock {
namespace {

midi::OutputClock Read(midi::Output& out) { return out.Clock(); }

}  // namespace

Generator::Generator(midi::Output& Out, const Options& O, session::RecordingWriter* Schedule)
    : out_(Out),
      schedule_(Schedule),
      rate_(Read(Out).Rate),
      startAt_(Read(Out).Now + std::llround(kAheadS * rate_)),
      startNs_(midi::NowNs() + static_cast<std::int64_t>(kAheadS * 1e9)),
      endAt_(O.DurationS > 0 ? startAt_ + std::llround(O.DurationS * rate_) : INT64_MAX),
      plan_(rate_, startAt_, O.Bpm, O.Start, O.Faults) {
  made_.reserve(4096);
  asked_.reserve(64);
  status_.Bpm = plan_.Bpm();
  if (schedule_ != nullptr) schedule_->Header("zorven-clock", Out.Name(), startNs_, -1, -1);
}

// Under mutex_: what went out since the last step, then what came back, in that order (a
// message comes back after it went, and it was handed over kAheadS before it went).
void Generator::TellTrip() {
  for (; tripFrom_ < sent_; ++tripFrom_) trip_->Sent(made_[tripFrom_].At, made_[tripFrom_].Bytes, made_[tripFrom_].Size);
  // Where the late ones went: the output told it in the cycle it wrote them, before anything
  // sent in that cycle could come back.
  midi::LateMessage late[64];
  for (std::size_t n; (n = out_.TakeLate(late, std::size(late))) > 0;) {
    for (std::size_t i = 0; i < n; ++i) trip_->WentLate(late[i].Due, late[i].Went);
  }
  back_->Drain();
  for (session::Inbox::Message m; back_->Pop(m);) trip_->Back(m.TimeNs, m.Bytes, m.Size);
}

Generator::Generator(midi::Output& Out, const Options& O, session::RecordingWriter* Schedule, session::Inbox& Back)
    : Generator(Out, O, Schedule) {
  back_ = &Back;
  trip_.emplace(rate_);
}

std::vector<Pair> Generator::TakePairs() {
  std::lock_guard lock(mutex_);
  return trip_ ? trip_->TakePairs() : std::vector<Pair>{};
}

std::optional<RoundTripFigures> Generator::Trip(bool Full) const {
  std::lock_guard lock(mutex_);
  if (!trip_) return std::nullopt;
  return trip_->Figures(Full);
}

void Generator::Ask(const Command& C) {
  std::lock_guard lock(mutex_);
  asked_.push_back(C);
}

Status Generator::Now() const {
  std::lock_guard lock(mutex_);
  return status_;
}

bool Generator::Step() {
  const midi::OutputClock clock = out_.Clock();
  if (clock.Rate <= 0) {
    std::lock_guard lock(mutex_);
    status_.Gone = true;
    return false;
  }
  {
    std::lock_guard lock(mutex_);
    for (const Command& c : asked_) {
      switch (c.Kind) {
        case Command::What::Start: plan_.Start(); break;
        case Command::What::Stop: plan_.Stop(); break;
        case Command::What::Continue: plan_.Continue(); break;
        case Command::What::Tempo: plan_.SetTempo(c.Bpm); break;
        case Command::What::Ramp: plan_.Ramp(c.Bpm, c.Seconds); break;
        case Command::What::Locate: plan_.Locate(c.Sixteenths); break;
        case Command::What::Quit: plan_.End(); break;
      }
    }
    // The round trip follows each change from the first clock made after it: the plan has made
    // everything up to lastMade_ at what it was before.
    for (const Command& c : asked_) {
      const bool ramp = c.Kind == Command::What::Ramp && c.Seconds > 0;  // a ramp of no time is a step
      const bool tempo = c.Kind == Command::What::Tempo || (c.Kind == Command::What::Ramp && !ramp);
      const char* what = tempo ? "tempo" : ramp ? "ramp" : c.Kind == Command::What::Locate ? "locate" : nullptr;
      if (ramp || tempo) rampTold_ = ramp;
      if (trip_ && what != nullptr) trip_->Changed(lastMade_ + 1, what);
    }
    asked_.clear();
  }
  if (!plan_.Ended() && plan_.NextAt() >= endAt_) plan_.End();
  if (sent_ == made_.size()) {
    made_.clear();
    sent_ = 0;
    tripFrom_ = 0;
    plan_.MakeUntil(clock.Now + std::llround(kAheadS * rate_), made_);
    if (!made_.empty()) lastMade_ = made_.back().At;
    // A ramp told has ended (or never began: asked before the first clock): our tempo holds
    // from its last clock.
    if (rampTold_ && !plan_.Ramping()) steadyAt_ = plan_.StretchAt(), rampTold_ = false;
  }
  for (; sent_ < made_.size(); ++sent_) {
    const Message& m = made_[sent_];
    const midi::Result r = out_.SendAt(m.At, m.Bytes, m.Size);
    if (r == midi::Result::NotReady) break;  // the ring is full: the rest at the next step
    if (r != midi::Result::Ok) {
      std::lock_guard lock(mutex_);
      status_.Gone = true;
      return false;
    }
    if (schedule_ != nullptr) {
      schedule_->Message(startNs_ + std::llround(static_cast<double>(m.At - startAt_) * 1e9 / rate_), m.Bytes, m.Size);
    }
    lastAt_ = m.At;
  }
  if (schedule_ != nullptr) schedule_->Flush();
  std::lock_guard lock(mutex_);
  if (trip_ && steadyAt_ != INT64_MIN) trip_->Steady(steadyAt_);
  steadyAt_ = INT64_MIN;
  if (trip_) TellTrip();
  status_.Bpm = plan_.Bpm();
  status_.Running = plan_.Running();
  status_.PositionClocks = plan_.PositionClocks();
  status_.Counts = plan_.Counts();
  status_.Late = out_.Late();
  status_.ElapsedS = static_cast<double>(clock.Now - startAt_) / rate_;
  // Over once the last message's cycle has surely been written: a cycle is far shorter than
  // the time looked ahead.
  return !(plan_.Ended() && sent_ == made_.size() && clock.Now > lastAt_ + std::llround(kAheadS * rate_));
}

}  // namespace refclock
