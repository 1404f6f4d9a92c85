#include "clock/RoundTrip.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iterator>

namespace refclock {
namespace {

constexpr std::uint8_t kClock = 0xF8, kStart = 0xFA, kContinue = 0xFB, kStop = 0xFC, kSongPosition = 0xF2;
constexpr int kFollowRun = 24;      // a beat of intervals within 1 %: the clock follows
constexpr double kFollowWithin = 0.01;
constexpr std::size_t kHistogramBins = 20;

}  // namespace

RoundTrip::RoundTrip(double Rate) : rate_(Rate > 0 ? Rate : 48000) {
  sent_.reserve(1 << 16);
  latencies_.reserve(1 << 16);
}

void RoundTrip::Sent(std::int64_t At, const std::uint8_t* Bytes, std::size_t Size) {
  if (Size == 0) return;
  switch (Bytes[0]) {
    case kClock:
      if (firstAt_ == INT64_MIN) firstAt_ = At;
      for (Change& c : changes_) {
        if (!c.Placed && At >= c.At) c.Placed = true, c.At = At, c.FirstClock = sent_.size();
      }
      sent_.push_back({At, false});
      break;
    case kStart: ++start_.Sent, sentTransport_.emplace_back(kStart, At); break;
    case kStop: ++stop_.Sent, sentTransport_.emplace_back(kStop, At); break;
    case kContinue: ++continue_.Sent, sentTransport_.emplace_back(kContinue, At); break;
    case kSongPosition:
      ++position_.Sent;
      if (Size == 3) sentPositions_.push_back(static_cast<std::uint16_t>(Bytes[1] | Bytes[2] << 7));
      break;
    default: break;
  }
}

void RoundTrip::WentLate(std::int64_t Due, std::int64_t Went) {
  // The clock due then, among the last ones sent (a late one is at most a cycle or two old).
  for (std::size_t i = sent_.size(), k = 0; i-- > 0 && k < 64; ++k) {
    if (sent_[i].At == Due && !sent_[i].Paired) {
      sent_[i].At = Went;
      ++sentLate_;
      return;
    }
    if (sent_[i].At < Due) return;
  }
}

void RoundTrip::Changed(std::int64_t At, const char* What) {
  Change c;
  c.At = At;
  c.What = What;
  changes_.push_back(c);
}

void RoundTrip::Back(std::int64_t At, const std::uint8_t* Bytes, std::size_t Size) {
  if (Size == 0) return;
  switch (Bytes[0]) {
    case kClock:
      ++backClocks_;
      Pairing(At);
      break;
    case kStart: ++start_.Back, Anchor(At, kStart, 0); break;
    case kStop: ++stop_.Back, Anchor(At, kStop, 1); break;
    case kContinue: ++continue_.Back, Anchor(At, kContinue, 2); break;
    case kSongPosition:
      ++position_.Back;
      if (Size == 3) {
        const auto value = static_cast<std::uint16_t>(Bytes[1] | Bytes[2] << 7);
        if (positionsBack_ >= sentPositions_.size() || sentPositions_[positionsBack_] != value) ++positionsWrong_;
        ++positionsBack_;
      }
      break;
    default: break;
  }
}

// A transport message back before any clock: its latency, against the sent message it is (the
// same status, counted in the order sent), is where the first clock is looked for.
void RoundTrip::Anchor(std::int64_t at, std::uint8_t status, int which) {
  const std::uint64_t n = transportBack_[which]++;
  if (paired_ || anchored_) return;
  std::uint64_t seen = 0;
  for (const auto& [s, sentAt] : sentTransport_) {
    if (s != status || seen++ != n) continue;
    if (sentAt <= at) anchored_ = true, anchor_ = static_cast<double>(at - sentAt);
    return;
  }
}

void RoundTrip::Pairing(std::int64_t at) {
  std::size_t j = 0;
  bool stepped = false;
  if (!paired_) {
    if (sent_.empty() || sent_[0].At > at) {
      ++added_;  // before anything was sent
      return;
    }
    if (anchored_) {
      const double expected = static_cast<double>(at) - anchor_;
      while (j + 1 < sent_.size() && std::abs(static_cast<double>(sent_[j + 1].At) - expected) < std::abs(static_cast<double>(sent_[j].At) - expected)) ++j;
    } else {
      while (j + 1 < sent_.size() && sent_[j + 1].At <= at) ++j;
    }
  } else {
    double latency = 0;
    const std::size_t n = std::min<std::size_t>(recentCount_, std::size(recent_));
    for (std::size_t i = 0; i < n; ++i) latency += recent_[i];
    latency /= static_cast<double>(n);
    const double expected = static_cast<double>(at) - latency;
    const auto off = [&](std::size_t k) { return std::abs(static_cast<double>(sent_[k].At) - expected); };
    j = last_ + 1;
    if (j >= sent_.size() || off(last_) <= off(j)) {
      // Nearer to the clock already paired than to the next: one more than was sent.
      ++added_;
      if (!stepping_) ++slips_;
      stepping_ = true;
      return;
    }
    while (j + 1 < sent_.size() && off(j + 1) < off(j)) ++j;
    if (j > last_ + 1) {
      lost_ += j - last_ - 1;
      stepped = true;
      if (!stepping_) ++slips_;
    }
  }
  // The interval from the last clock back stands for the sent one before j only when that
  // clock was j - 1's and nothing came or went between.
  const bool consecutive = paired_ && !stepped && !stepping_;
  stepping_ = stepped;
  const std::int64_t previousBack = lastBack_;
  sent_[j].Paired = true;
  const double latency = static_cast<double>(at - sent_[j].At);
  recent_[recentCount_++ % std::size(recent_)] = latency;
  latencies_.push_back(latency);
  const double delta = latency - mean_;
  mean_ += delta / static_cast<double>(latencies_.size());
  m2_ += delta * (latency - mean_);
  min_ = latencies_.size() == 1 ? latency : std::min(min_, latency);
  max_ = latencies_.size() == 1 ? latency : std::max(max_, latency);
  const Pair pair{j, sent_[j].At, at};
  pairs_.push_back(pair);
  // The tempos from the first pair, and again from the first pair after each change, and after
  // it has been followed.
  bool restart = !paired_ || restartPending_;
  restartPending_ = false;
  for (Change& c : changes_) {
    if (c.Placed && !c.Restarted && j >= c.FirstClock) c.Restarted = restart = true;
  }
  if (restart) firstPair_ = pair, backAtFirst_ = backClocks_, theirs_.Clear(), ours_.Clear();
  lastPair_ = pair;
  theirs_.Add(static_cast<double>(backClocks_ - backAtFirst_), static_cast<double>(at - firstPair_->BackAt));
  ours_.Add(static_cast<double>(j - firstPair_->N), static_cast<double>(sent_[j].At - firstPair_->SentAt));
  paired_ = true;
  last_ = j;
  lastBack_ = at;
  // Following: the returned interval against the sent one it stands for.
  for (Change& c : changes_) {
    if (c.Done || !c.Placed || j <= c.FirstClock) continue;
    const double ours = static_cast<double>(sent_[j].At - sent_[j - 1].At);
    const double theirs = static_cast<double>(at - previousBack);
    if (consecutive && ours > 0 && std::abs(theirs - ours) <= kFollowWithin * ours) {
      if (c.Run++ == 0) c.RunFrom = previousBack;
      if (c.Run >= kFollowRun) c.Done = restartPending_ = true, c.LockS = static_cast<double>(c.RunFrom - c.At) / rate_;
    } else {
      c.Run = 0;
    }
  }
}

std::vector<Pair> RoundTrip::TakePairs() {
  taken_.swap(pairs_);
  pairs_.clear();
  return taken_;
}

RoundTripFigures RoundTrip::Figures(bool Full) const {
  RoundTripFigures f;
  f.SentClocks = sent_.size();
  f.SentLate = sentLate_;
  f.BackClocks = backClocks_;
  f.Paired = latencies_.size();
  f.Lost = lost_;
  f.Added = added_;
  f.Slips = slips_;
  f.Start = start_, f.Stop = stop_, f.Continue = continue_, f.Position = position_;
  f.PositionsWrong = positionsWrong_;
  const double us = 1e6 / rate_;
  if (!latencies_.empty()) {
    f.MeanFrames = mean_;
    f.MeanUs = mean_ * us;
    f.SdUs = latencies_.size() > 1 ? std::sqrt(m2_ / static_cast<double>(latencies_.size() - 1)) * us : 0;
    f.MinUs = min_ * us;
    f.MaxUs = max_ * us;
    if (sent_.size() >= 2) f.MeanOfClock = mean_ / static_cast<double>(sent_.back().At - sent_[sent_.size() - 2].At);
  }
  if (Full && !latencies_.empty()) {
    std::vector<double> sorted = latencies_;
    std::sort(sorted.begin(), sorted.end());
    const auto rank = static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(sorted.size())));
    f.P99Us = sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1] * us;
    // A bin a unit of the time line wide at least, 20 over the range.
    f.BinUs = std::max(us, (f.MaxUs - f.MinUs) / kHistogramBins);
    f.FromUs = f.MinUs;
    f.Counts.assign(static_cast<std::size_t>((f.MaxUs - f.MinUs) / f.BinUs) + 1, 0);
    for (double l : latencies_) {
      const double bin = std::max(0.0, (l * us - f.FromUs) / f.BinUs);
      ++f.Counts[std::min(f.Counts.size() - 1, static_cast<std::size_t>(bin))];
    }
  }
  // The tempo: clocks that came back over their time against clocks sent over theirs, between
  // the first pair and the last.
  if (firstPair_.has_value() && static_cast<double>(lastPair_.BackAt - firstPair_->BackAt) >= rate_ && theirs_.N() > 2 && ours_.N() > 2) {
    const double them = theirs_.Slope(), us = ours_.Slope();  // units a clock
    const auto relativeSe = [](const analysis::LineFit& l) {
      const double residual = std::max(0.0, l.Ctt() - l.Slope() * l.Ckt());
      return std::sqrt(residual / (l.N() - 2) / l.Ckk()) / l.Slope();
    };
    if (them > 0 && us > 0) {
      f.TempoPpm = (us / them - 1) * 1e6;
      f.TempoPpmSe = std::hypot(relativeSe(theirs_), relativeSe(ours_)) * 1e6;
      f.HaveTempo = true;
    }
  }
  for (const Change& c : changes_) {
    if (!c.Placed) continue;
    f.Follows.push_back({static_cast<double>(c.At - firstAt_) / rate_, c.Done, c.LockS, c.What});
  }
  return f;
}

}  // namespace refclock
