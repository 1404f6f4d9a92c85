#include "clock/RoundTrip.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <string_view>

namespace refclock {
namespace {

constexpr std::uint8_t kClock = 0xF8, kStart = 0xFA, kContinue = 0xFB, kStop = 0xFC, kSongPosition = 0xF2;
constexpr int kFollowRun = 24;      // a beat of intervals within 1 %: the clock follows
constexpr double kFollowWithin = 0.01;
constexpr std::size_t kHistogramBins = 20;

// One more returned interval against the sent one it stands for: true when that makes a beat of
// them within 1 % in a row, the clock back has followed.
bool Track(auto& t, bool consecutive, double ours, double theirs, std::int64_t previousBack) {
  if (t.Done) return false;
  if (consecutive && ours > 0 && std::abs(theirs - ours) <= kFollowWithin * ours) {
    if (t.Run++ == 0) t.RunFrom = previousBack;
    if (t.Run >= kFollowRun) return t.Done = true;
  } else {
    t.Run = 0;
  }
  return false;
}

// A line's slope's standard error relative to the slope: from its residuals, each time at least
// as uncertain as its rounding to whole units (a variance of 1/12).
double RelativeSe(const analysis::LineFit& l) {
  const double residual = std::max(0.0, l.Ctt() - l.Slope() * l.Ckt());
  const double variance = std::max(residual / (l.N() - 2), 1.0 / 12);
  return std::sqrt(variance / l.Ckk()) / l.Slope();
}

// The chi-square distribution's 99.9 % point with Dof degrees of freedom, by Wilson and
// Hilferty's cube (within 3 % of the exact one at 1 degree, closer above).
double Chi2Point999(double dof) {
  const double a = 2 / (9 * dof), cube = 1 - a + 3.0902 * std::sqrt(a);
  return dof * cube * cube * cube;
}

}  // namespace

PooledTempo PoolTempo(const std::vector<Stretch>& S) {
  PooledTempo p;
  double weights = 0, weighted = 0;
  for (const Stretch& s : S) {
    if (!s.Measured || !(s.TempoPpmSe > 0)) continue;
    ++p.Stretches;
    weights += 1 / (s.TempoPpmSe * s.TempoPpmSe);
    weighted += s.TempoPpm / (s.TempoPpmSe * s.TempoPpmSe);
  }
  if (p.Stretches == 0) return p;
  const double mean = weighted / weights;
  for (const Stretch& s : S) {
    if (s.Measured && s.TempoPpmSe > 0) p.Chi2 += (s.TempoPpm - mean) * (s.TempoPpm - mean) / (s.TempoPpmSe * s.TempoPpmSe);
  }
  p.Agree = p.Stretches == 1 || p.Chi2 <= Chi2Point999(static_cast<double>(p.Stretches - 1));
  if (p.Agree) p.Ppm = mean, p.PpmSe = 1 / std::sqrt(weights);
  return p;
}

RoundTrip::RoundTrip(double Rate) : rate_(Rate > 0 ? Rate : 48000) {
  sent_.reserve(1 << 16);
  latencies_.reserve(1 << 16);
}

void RoundTrip::Sent(std::int64_t At, const std::uint8_t* Bytes, std::size_t Size) {
  if (Size == 0) return;
  switch (Bytes[0]) {
    case kClock:
      if (firstAt_ == INT64_MIN) firstAt_ = At, Place("start", At, true);
      for (Change& c : changes_) {
        if (c.Placed || At < c.At) continue;
        c.Placed = true, c.At = At, c.FirstClock = sent_.size();
        const bool ramp = std::string_view(c.What) == "ramp", tempo = std::string_view(c.What) == "tempo";
        if (ramp || tempo) moving_ = ramp;
        Place(c.What, At, !moving_);
      }
      if (steadyAt_ != INT64_MIN && At >= steadyAt_) {
        steadyAt_ = INT64_MIN;
        if (moving_) moving_ = false, Place("ramp", At, true);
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

void RoundTrip::Steady(std::int64_t At) { steadyAt_ = At; }

// A stretch from the clock about to be sent; a second change at that same clock makes it that
// change's.
void RoundTrip::Place(const char* what, std::int64_t at, bool steady) {
  if (!stretches_.empty() && stretches_.back().FirstClock == sent_.size()) {
    stretches_.back().From = what, stretches_.back().Steady = steady;
    return;
  }
  Open s;
  s.From = what;
  s.At = at;
  s.FirstClock = sent_.size();
  s.Steady = steady;
  stretches_.push_back(s);
}

void RoundTrip::Measure(Open& s, const Pair& p, std::uint64_t backCount) {
  if (s.Pairs == 0) {
    s.First = p, s.BackAtFirst = backCount;
    s.Theirs.Clear(), s.Ours.Clear();
    s.LatencyMean = s.LatencyM2 = 0;
  }
  s.Last = p;
  ++s.Pairs;
  s.Theirs.Add(static_cast<double>(backCount - s.BackAtFirst), static_cast<double>(p.BackAt - s.First.BackAt));
  s.Ours.Add(static_cast<double>(p.N - s.First.N), static_cast<double>(p.SentAt - s.First.SentAt));
  const double latency = static_cast<double>(p.BackAt - p.SentAt), delta = latency - s.LatencyMean;
  s.LatencyMean += delta / static_cast<double>(s.Pairs);
  s.LatencyM2 += delta * (latency - s.LatencyMean);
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
  paired_ = true;
  last_ = j;
  lastBack_ = at;
  // The returned interval against the sent one it stands for.
  const double ours = j > 0 ? static_cast<double>(sent_[j].At - sent_[j - 1].At) : 0;
  const double theirs = static_cast<double>(at - previousBack);
  // Following each change: the beat within 1 % begins before the next change (from its first
  // clock on, ours are of the next), else the clock back is following the next one, not this.
  for (std::size_t i = 0; i < changes_.size(); ++i) {
    Change& c = changes_[i];
    if (c.T.Done || c.Closed || !c.Placed || j <= c.FirstClock) continue;
    bool next = false;
    for (std::size_t k = i + 1; k < changes_.size() && !next; ++k) next = changes_[k].Placed && changes_[k].FirstClock > c.FirstClock && j >= changes_[k].FirstClock;
    if (next && c.T.Run == 0) {
      c.Closed = true;
      continue;
    }
    if (Track(c.T, consecutive, ours, theirs, previousBack)) c.LockS = static_cast<double>(c.T.RunFrom - c.At) / rate_;
    if (next && c.T.Run == 0) c.Closed = true;
  }
  // The stretch this clock is in, measured from where it was seen to have followed (the end of
  // the beat of intervals within 1 %: a follower may still be closing in during it), or from the
  // settle where it has not followed.
  while (current_ + 1 < stretches_.size() && stretches_[current_ + 1].FirstClock <= j) ++current_;
  Open& s = stretches_[current_];
  if (!s.Steady) return;
  if (j > s.FirstClock && Track(s.T, consecutive, ours, theirs, previousBack)) {
    s.Measuring = true, s.Pairs = 0;
    Measure(s, pair, backClocks_);
  } else if (s.Measuring) {
    Measure(s, pair, backClocks_);
  } else if (!s.T.Done && static_cast<double>(sent_[j].At - s.At) >= kSettleS * rate_) {
    s.Measuring = true;
    Measure(s, pair, backClocks_);
  }
}

// Clocks that came back over their time against clocks sent over theirs, in the part of the
// stretch measured.
Stretch RoundTrip::Figured(const Open& s) const {
  Stretch r;
  r.From = s.From;
  r.BeganS = static_cast<double>(s.At - firstAt_) / rate_;
  r.Followed = s.T.Done;
  if (r.Followed) r.LockS = static_cast<double>(s.T.RunFrom - s.At) / rate_;
  r.Pairs = s.Pairs;
  const double us = 1e6 / rate_;
  if (s.Pairs > 0) {
    r.FromS = static_cast<double>(s.First.SentAt - firstAt_) / rate_;
    r.ToS = static_cast<double>(s.Last.SentAt - firstAt_) / rate_;
    r.LatencyMeanUs = s.LatencyMean * us;
    if (s.Pairs >= 2) r.LatencySdUs = std::sqrt(s.LatencyM2 / static_cast<double>(s.Pairs - 1)) * us;
  }
  if (s.Pairs < static_cast<std::uint64_t>(kFollowRun) || static_cast<double>(s.Last.BackAt - s.First.BackAt) < rate_) return r;
  const double them = s.Theirs.Slope(), ours = s.Ours.Slope();  // units a clock
  if (!(them > 0 && ours > 0)) return r;
  const double ratio = ours / them;
  r.Measured = true;
  r.Bpm = rate_ * 60 / (24 * ours);
  r.TempoPpm = (ratio - 1) * 1e6;
  r.TempoPpmSe = ratio * std::hypot(RelativeSe(s.Theirs), RelativeSe(s.Ours)) * 1e6;
  return r;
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
  // The tempo, stretch by stretch, and pooled where they agree; the latency's jitter about each
  // stretch's own mean.
  double m2 = 0, dof = 0;
  for (const Open& s : stretches_) {
    if (!s.Steady) continue;
    f.Stretches.push_back(Figured(s));
    if (s.Pairs >= 2) m2 += s.LatencyM2, dof += static_cast<double>(s.Pairs - 1);
  }
  if (dof > 0) f.Settled = true, f.SettledSdUs = std::sqrt(m2 / dof) * us;
  f.Pooled = PoolTempo(f.Stretches);
  f.HaveTempo = f.Pooled.Stretches > 0 && f.Pooled.Agree;
  if (f.HaveTempo) f.TempoPpm = f.Pooled.Ppm, f.TempoPpmSe = f.Pooled.PpmSe;
  for (const Change& c : changes_) {
    if (!c.Placed) continue;
    f.Follows.push_back({static_cast<double>(c.At - firstAt_) / rate_, c.T.Done, c.LockS, c.What, c.Closed && !c.T.Done});
  }
  return f;
}

}  // namespace refclock
