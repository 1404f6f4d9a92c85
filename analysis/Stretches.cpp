#include "analysis/Stretches.h"

#include <algorithm>
#include <cmath>
#include <array>
#include <deque>

#include "analysis/Figures.h"
#include "analysis/Grid.h"

namespace analysis {
namespace {

constexpr double kClocksPerBeat = 24;
constexpr double kNsVar = 1e-18 / 12;  // a time rounded to the ns, s^2

// The tempo of a period of P s a clock, and its standard error from the period's.
double BpmOf(double p) { return p > 0 ? 60.0 / (kClocksPerBeat * p) : 0; }

}  // namespace

Stretches::Stretches(std::size_t Capacity, std::size_t Kept) : capacity_(Capacity), kept_(Kept), scratch_(Kept), residual_(Kept) {
  ended_.reserve(Capacity);
}

void Stretches::Begin() {
  open_ = true;
  keptHead_ = keptCount_ = 0;
  piece_ = 0;
  current_.Clear();
  nextClean_ = 64;
  closedN_ = closedCkk_ = closedCkt_ = closedCtt_ = closedPieces_ = closedSpan_ = 0;
  hasLast_ = false;
  ivN_ = ivMean_ = ivM2_ = 0;
  refP_ = refK_ = 0;
}

void Stretches::Add(double K, std::int64_t TimeNs) {
  if (!open_) Begin();
  // A number taken again: the clocks that had it and those after (an extra clock taken for the
  // next, the clocks after it numbered again) were numbered wrong, and are no clocks of it.
  while (keptCount_ > 0 && current_.N() > 0) {
    const Kept& last = kept_[(keptHead_ + keptCount_ - 1) % kept_.size()];
    if (last.Piece != piece_ || last.K < K) break;
    if (!std::isnan(last.K)) current_.Remove(last.K, Y(last.K, last.TimeNs));
    --keptCount_;
    hasLast_ = false;
    ivN_ = ivMean_ = ivM2_ = 0;  // the intervals they made are no intervals of the clock
  }
  if (keptCount_ > 0 && !hasLast_) {
    const Kept& before = kept_[(keptHead_ + keptCount_ - 1) % kept_.size()];
    if (before.Piece == piece_ && current_.N() > 0) {
      lastK_ = before.K;
      lastNs_ = before.TimeNs;
      hasLast_ = true;
    }
  }
  if (current_.N() == 0 && closedN_ == 0) {
    originNs_ = fromNs_ = TimeNs;
    refK_ = K;
    refP_ = 0;
  }
  if (current_.N() == 0) firstK_ = K;
  // The stretch's sums are of each time less a reference line's (the first interval's, from its
  // first clock): of minutes of seconds, the few us a clock strays would be lost in their
  // rounding. Its first clock is at 0 on either line.
  if (refP_ == 0 && closedN_ == 0 && current_.N() == 1 && hasLast_ && lastK_ == refK_ && lastNs_ == originNs_ && K > lastK_) {
    refP_ = static_cast<double>(TimeNs - lastNs_) * 1e-9 / (K - lastK_);
  }
  const double t = Y(K, TimeNs);
  if (hasLast_ && K - lastK_ == 1) {
    // The interval's running mean and spread (Welford's).
    const double iv = static_cast<double>(TimeNs - lastNs_) * 1e-9;
    ivN_ += 1;
    const double d = iv - ivMean_;
    ivMean_ += d / ivN_;
    ivM2_ += d * (iv - ivMean_);
  }
  current_.Add(K, t);
  lastK_ = K;
  lastNs_ = toNs_ = TimeNs;
  hasLast_ = true;
  Kept& k = kept_[(keptHead_ + keptCount_) % kept_.size()];
  if (keptCount_ == kept_.size()) {
    keptHead_ = (keptHead_ + 1) % kept_.size();
  } else {
    ++keptCount_;
  }
  k = {K, TimeNs, piece_};
}

void Stretches::Clean(double SigmaS, double PeriodS) {
  if (!open_ || current_.N() < nextClean_ || !(SigmaS > 0)) return;
  nextClean_ = 2 * current_.N();
  // A line that clocks numbered wrong do not move: the median slope between each clock of the
  // piece's first half and its partner half a piece later (as precise as the line itself, and
  // the few pairs with a wrong number among them do not move it), and the median place of the
  // clocks on it.
  std::size_t m = 0;
  for (std::size_t i = 0; i < keptCount_; ++i) {
    const Kept& k = kept_[(keptHead_ + i) % kept_.size()];
    if (k.Piece == piece_ && !std::isnan(k.K)) scratch_[m++] = static_cast<double>(i);  // their places in the ring
  }
  if (m < 16) return;
  const std::size_t half = m / 2;
  std::size_t n = 0;
  for (std::size_t i = 0; i + half < m; ++i) {
    const Kept& a = kept_[(keptHead_ + static_cast<std::size_t>(scratch_[i])) % kept_.size()];
    const Kept& c = kept_[(keptHead_ + static_cast<std::size_t>(scratch_[i + half])) % kept_.size()];
    // Written over the places already read (i < i + half): n never passes i.
    if (c.K > a.K) scratch_[n++] = static_cast<double>(c.TimeNs - a.TimeNs) * 1e-9 / (c.K - a.K);
  }
  if (n < 8) return;
  std::nth_element(scratch_.begin(), scratch_.begin() + static_cast<std::ptrdiff_t>(n / 2), scratch_.begin() + static_cast<std::ptrdiff_t>(n));
  const double p = scratch_[n / 2];
  // Each clock of the piece against that line, in the ring's order.
  n = 0;
  for (std::size_t i = 0; i < keptCount_; ++i) {
    const Kept& k = kept_[(keptHead_ + i) % kept_.size()];
    if (k.Piece == piece_ && !std::isnan(k.K)) residual_[n++] = T(k.TimeNs) - p * k.K;
  }
  // Against the median of the 32 about it (16 before, 16 after, fewer at the ends), a clock
  // numbered wrong stands out by about a period, a drift's bend by nothing. The window of 33
  // (the clock and its neighbours) is kept sorted as it slides; the neighbours' median is the
  // one of rank count / 2 among them, as nth_element would pick it.
  constexpr std::size_t kNeighbours = 16;
  const double limit = std::max(8 * std::max(SigmaS, 1e-8), PeriodS > 0 ? PeriodS / 4 : 0);
  std::array<double, 2 * kNeighbours + 1> window{};
  std::size_t size = 0;
  const auto insert = [&](double v) {
    const std::size_t at = static_cast<std::size_t>(std::upper_bound(window.begin(), window.begin() + size, v) - window.begin());
    std::copy_backward(window.begin() + at, window.begin() + size, window.begin() + size + 1);
    window[at] = v;
    ++size;
  };
  const auto erase = [&](double v) {
    const std::size_t at = static_cast<std::size_t>(std::lower_bound(window.begin(), window.begin() + size, v) - window.begin());
    std::copy(window.begin() + at + 1, window.begin() + size, window.begin() + at);
    --size;
  };
  for (std::size_t j = 0; j < std::min(n, kNeighbours + 1); ++j) insert(residual_[j]);
  std::size_t at = 0;  // the clock of the piece looked at, by its place among them
  for (std::size_t i = 0; i < keptCount_ && current_.N() > 3; ++i) {
    Kept& k = kept_[(keptHead_ + i) % kept_.size()];
    if (k.Piece != piece_ || std::isnan(k.K)) continue;
    // The window now holds [at - 16, at + 16] as far as the piece has clocks.
    const double r = residual_[at];
    const std::size_t count = size - 1;
    if (count >= 4) {
      const std::size_t own = static_cast<std::size_t>(std::lower_bound(window.begin(), window.begin() + size, r) - window.begin());
      const double median = window[own > count / 2 ? count / 2 : count / 2 + 1];
      if (std::abs(r - median) > limit) {
        current_.Remove(k.K, Y(k.K, k.TimeNs));
        k.K = NAN;  // gone from the sums
        ivN_ = ivMean_ = ivM2_ = 0;  // and the intervals it made with them
      }
    }
    if (at >= kNeighbours) erase(residual_[at - kNeighbours]);
    if (at + kNeighbours + 1 < n) insert(residual_[at + kNeighbours + 1]);
    ++at;
  }
}

void Stretches::NewPiece() {
  if (!open_ || current_.N() == 0) return;
  closedN_ += current_.N();
  closedCkk_ += current_.Ckk();
  closedCkt_ += current_.Ckt();
  closedCtt_ += current_.Ctt();
  closedSpan_ += lastK_ - firstK_;
  closedPieces_ += 1;
  current_.Clear();
  nextClean_ = 64;
  hasLast_ = false;  // the interval across the step is none
  ++piece_;
}

void Stretches::GiveBackFrom(std::int64_t TimeNs) {
  while (open_ && keptCount_ > 0 && current_.N() > 0) {
    const Kept& k = kept_[(keptHead_ + keptCount_ - 1) % kept_.size()];
    if (k.TimeNs < TimeNs || k.Piece != piece_) break;
    if (!std::isnan(k.K)) current_.Remove(k.K, Y(k.K, k.TimeNs));
    --keptCount_;
    hasLast_ = false;  // the intervals' sums keep the given back ones: a few among many
    if (keptCount_ > 0) {
      const Kept& before = kept_[(keptHead_ + keptCount_ - 1) % kept_.size()];
      if (before.Piece == piece_) {
        lastK_ = before.K;
        lastNs_ = toNs_ = before.TimeNs;
        hasLast_ = true;
      }
    }
  }
}

Stretch Stretches::Figures(NoiseModel noise, double gridS, double walk) const {
  Stretch s;
  s.Noise = noise;
  s.FromNs = fromNs_;
  s.ToNs = toNs_;
  s.Clocks = static_cast<std::int64_t>(closedN_ + current_.N());
  const double ckk = closedCkk_ + current_.Ckk(), ckt = closedCkt_ + current_.Ckt(), ctt = closedCtt_ + current_.Ctt();
  const double pieces = closedPieces_ + (current_.N() > 0 ? 1 : 0);
  const double n = static_cast<double>(s.Clocks);
  if (n < 2 || !(ckk > 0)) return s;
  const double p = ckt / ckk + refP_;  // one slope through every piece, each with its own intercept
  if (!(p > 0)) return s;
  s.Bpm = BpmOf(p);
  // The line's own: its residuals' spread (the grid's flooring at least) over the numbers'.
  const double dof = n - pieces - 1;
  double white = dof > 0 ? std::max(0.0, ctt - ckt * ckt / ckk) / dof : 0;
  // No finer than the times are (whole ns) and than the sums can tell (of clocks that sit so
  // well on a line, their rounding is what is left).
  white = std::max({white, kNsVar, dof > 0 ? ctt * 1e-15 / dof : 0});
  if (noise == NoiseModel::Grid && gridS > 0) white = std::max(white, gridS * gridS / 12);
  double var = white / ckk;
  const double span = closedSpan_ + (current_.N() > 0 ? lastK_ - firstK_ : 0);
  if ((noise == NoiseModel::Wander || noise == NoiseModel::Unknown) && ivN_ >= 2 && span > 0) {
    // A random walk's: 6/5 of an interval's variance over their count.
    var += 1.2 * (ivM2_ / (ivN_ - 1)) / span;
  } else if (ivN_ >= 2 && span > 0 && noise != NoiseModel::Grid) {
    // A walk too small for the fit to have named, over a stretch long enough for it to move the
    // line (a 0.1 % wander under 40 us of white phase at 340 BPM: nothing in the fit's seconds,
    // 6 of the line's errors over a minute): what the means of its blocks show (see SlowWalk).
    // The walk the sender is known to have, where this stretch is too short to show it.
    var += 1.2 * std::max(SlowWalk(p, ivM2_ / (ivN_ - 1) / 2), walk * p * p) / span;
  }
  if (noise == NoiseModel::Unknown) var = std::max(var, BlockSlopesVar());
  if (gridS > 0 && span > 0) {
    // Times floored to cells of g (found, our own frame, or suspected where every interval is
    // one): a sawtooth, the line off by up to a cell (or a q-th of one) over the span until it
    // has turned (see FlooringBound); a clock of one interval has not turned at all.
    const bool one = ivN_ >= 2 && std::sqrt(ivM2_ / (ivN_ - 1)) < 2.5e-6;
    const double bound = one ? 1.5 * gridS / span : gridS * FlooringBound(p / gridS, span);
    var = std::max(var, bound * bound);
  }
  s.StderrBpm = s.Bpm * std::sqrt(var) / p;
  return s;
}

std::size_t Stretches::LastPieceFrom() const {
  std::size_t from = keptCount_;
  while (from > 0 && KeptAt(from - 1).Piece == KeptAt(keptCount_ - 1).Piece) --from;
  return from;
}

double Stretches::BlockSlopesVar() const {
  // The last piece's kept clocks in 8 blocks one after another, each block's own slope: where the
  // noise is none of the models (a rate whose spectrum falls as 1/f), the rate over the whole
  // stretch is known no better than the blocks' rates agree (their spread does not shrink as the
  // stretch grows: such a stretch had read 31 of its line's errors off).
  if (keptCount_ < 64) return 0;
  const auto at = [&](std::size_t j) -> const Kept& { return KeptAt(j); };
  const std::size_t from = LastPieceFrom();
  const std::size_t n = keptCount_ - from;
  if (n < 64) return 0;
  constexpr int kBlocks = 8;
  double sum = 0, sum2 = 0;
  int blocks = 0;
  for (int b = 0; b < kBlocks; ++b) {
    const std::size_t lo = from + n * static_cast<std::size_t>(b) / kBlocks, hi = from + n * static_cast<std::size_t>(b + 1) / kBlocks;
    double c = 0, mk = 0, mt = 0, skk = 0, skt = 0;
    for (std::size_t j = lo; j < hi; ++j) {
      if (std::isnan(at(j).K)) continue;
      c += 1;
      const double k = at(j).K, t = Y(at(j).K, at(j).TimeNs);
      const double dk = k - mk;
      mk += dk / c;
      const double dt = t - mt;
      mt += dt / c;
      skk += dk * (k - mk);
      skt += dk * (t - mt);
    }
    if (c < 8 || !(skk > 0)) continue;
    const double slope = skt / skk;
    sum += slope, sum2 += slope * slope;
    ++blocks;
  }
  if (blocks < 4) return 0;
  const double mean = sum / blocks;
  return std::max(0.0, sum2 / blocks - mean * mean) * blocks / (blocks - 1);
}

double Stretches::SlowWalk(double p, double whiteVar) const {
  if (!(whiteVar > 0) || keptCount_ < 64) return 0;
  // The last piece's kept clocks, in blocks of a sixteenth of them (4 at least), each block's
  // mean against the piece's line of slope P: how much more they stray than white phase of
  // WhiteVar would let them (a chi-square less its expectation), in a walk's variance an
  // interval (its block means stray by N V / 15 squared about a line through N clocks).
  const auto at = [&](std::size_t j) -> const Kept& { return KeptAt(j); };
  const std::size_t from = LastPieceFrom();
  double n = 0, mk = 0, mt = 0;
  for (std::size_t j = from; j < keptCount_; ++j) {
    if (std::isnan(at(j).K)) continue;
    n += 1;
    mk += (at(j).K - mk) / n;
    mt += (T(at(j).TimeNs) - mt) / n;
  }
  if (n < 64) return 0;
  const double size = std::max(4.0, std::floor(n / 16));
  double q = 0, blockN = 0, blockR = 0;
  int blocks = 0;
  for (std::size_t j = from; j < keptCount_; ++j) {
    if (std::isnan(at(j).K)) continue;
    blockR += T(at(j).TimeNs) - (mt + p * (at(j).K - mk));
    if (++blockN < size) continue;
    q += blockR * blockR / blockN;
    ++blocks;
    blockN = blockR = 0;
  }
  if (blocks < 8) return 0;
  const double excess = q / whiteVar - (blocks - 2);
  if (!(excess > 2 * std::sqrt(2.0 * (blocks - 2)))) return 0;
  const double widen = 1 + std::sqrt(2.0 / (blocks - 2));
  return whiteVar * excess * 15 / (n * n) * widen * widen;
}

Stretch Stretches::Current(NoiseModel Noise, double GridS, double Walk) const { return open_ ? Figures(Noise, GridS, Walk) : Stretch{}; }

void Stretches::End(NoiseModel Noise, double GridS, double Walk) {
  if (!open_) return;
  open_ = false;
  const Stretch s = Figures(Noise, GridS, Walk);
  if (s.Clocks < 2 || s.Bpm <= 0) return;
  if (s.Clocks >= kClocksPerBeat && s.StderrBpm > 0) {
    const double w = 1 / (s.StderrBpm * s.StderrBpm);
    sessionClocks_ += static_cast<double>(s.Clocks);
    sessionW_ += w;
    sessionWB_ += w * s.Bpm;
    sessionWBB_ += w * s.Bpm * s.Bpm;
    ++sessionStretches_;
  }
  if (ended_.size() == capacity_) ended_.erase(ended_.begin());  // not on the clock path: a stretch in 1,024
  ended_.push_back(s);
}

SessionTempo Stretches::Session(NoiseModel Noise, double GridS, double Walk) const {
  double clocks = sessionClocks_, w = sessionW_, wb = sessionWB_, wbb = sessionWBB_;
  SessionTempo t;
  t.Stretches = sessionStretches_;
  const auto add = [&](const Stretch& s) {
    if (s.Clocks < kClocksPerBeat || !(s.Bpm > 0) || !(s.StderrBpm > 0)) return false;
    const double weight = 1 / (s.StderrBpm * s.StderrBpm);
    clocks += static_cast<double>(s.Clocks);
    w += weight;
    wb += weight * s.Bpm;
    wbb += weight * s.Bpm * s.Bpm;
    return true;
  };
  if (open_ && add(Figures(Noise, GridS, Walk))) ++t.Stretches;
  if (!(w > 0)) return t;
  const double mean = wb / w, se = std::sqrt(1 / w);
  // One tempo: no stretch far from the mean, and their scatter about it no more than their own
  // errors let it be.
  const double dof = static_cast<double>(t.Stretches - 1);
  const double chi2 = std::max(0.0, wbb - wb * wb / w);
  bool one = dof <= 0 || chi2 <= dof + 3 * std::sqrt(2 * dof);
  const auto near = [&](const Stretch& s) {
    if (s.Clocks < kClocksPerBeat || !(s.StderrBpm > 0)) return true;
    return std::abs(s.Bpm - mean) <= 3 * std::sqrt(s.StderrBpm * s.StderrBpm + se * se);
  };
  for (const Stretch& s : ended_) one = one && near(s);
  if (open_) one = one && near(Figures(Noise, GridS, Walk));
  t.OneTempo = one;
  if (!one) return t;
  t.Clocks = static_cast<std::int64_t>(clocks);
  t.Bpm = mean;
  t.StderrBpm = se;
  return t;
}

Stretches::Phase Stretches::PhaseOfLast() const {
  Phase out;
  // One slope through every piece, an intercept each: the centred sums of each piece, pooled.
  double ckk = 0, ckt = 0;
  std::size_t i = 0;
  const auto at = [&](std::size_t j) -> const Kept& { return kept_[(keptHead_ + j) % kept_.size()]; };
  const auto piece = [&](std::size_t from, double& mk, double& mt, std::size_t& to) {
    double n = 0;
    mk = mt = 0;
    for (to = from; to < keptCount_ && at(to).Piece == at(from).Piece; ++to) {
      if (std::isnan(at(to).K)) continue;
      n += 1;
      mk += (at(to).K - mk) / n;
      mt += (T(at(to).TimeNs) - mt) / n;
    }
    return n;
  };
  for (std::size_t to = 0; i < keptCount_; i = to) {
    double mk = 0, mt = 0;
    piece(i, mk, mt, to);
    for (std::size_t j = i; j < to; ++j) {
      if (std::isnan(at(j).K)) continue;
      ckk += (at(j).K - mk) * (at(j).K - mk);
      ckt += (at(j).K - mk) * (T(at(j).TimeNs) - mt);
    }
  }
  if (!(ckk > 0)) return out;
  const double p = ckt / ckk;
  double ss = 0;
  for (std::size_t to = 0, j0 = 0; j0 < keptCount_; j0 = to) {
    double mk = 0, mt = 0;
    piece(j0, mk, mt, to);
    for (std::size_t j = j0; j < to; ++j) {
      if (std::isnan(at(j).K)) continue;
      const double r = T(at(j).TimeNs) - (mt + p * (at(j).K - mk));
      ss += r * r;
      out.PeakUs = std::max(out.PeakUs, std::abs(r) * 1e6);
      ++out.Clocks;
    }
  }
  if (out.Clocks > 0) out.RmsUs = std::sqrt(ss / static_cast<double>(out.Clocks)) * 1e6;
  return out;
}

Wander Stretches::WanderOfLast() const {
  Wander w;
  if (keptCount_ < 3) return w;
  // The clocks of the last piece that has any length (the phase steps between pieces are no
  // wander), their error against their own line.
  std::vector<Kept> clocks;
  clocks.reserve(keptCount_);
  for (std::size_t i = 0; i < keptCount_; ++i) {
    const Kept& k = kept_[(keptHead_ + i) % kept_.size()];
    if (!std::isnan(k.K)) clocks.push_back(k);
  }
  std::size_t from = clocks.size() - 1;
  while (from > 0 && clocks[from - 1].Piece == clocks.back().Piece) --from;
  clocks.erase(clocks.begin(), clocks.begin() + static_cast<std::ptrdiff_t>(from));
  if (clocks.size() < 3) return w;
  LineFit line;
  const std::int64_t origin = clocks.front().TimeNs;
  for (const Kept& k : clocks) line.Add(k.K, static_cast<double>(k.TimeNs - origin) * 1e-9);
  if (!(line.Ckk() > 0)) return w;
  const double p = line.Ckt() / line.Ckk();
  if (!(p > 0)) return w;  // times that stood still or went back: no period to speak of
  std::vector<double> x(clocks.size());  // s
  for (std::size_t i = 0; i < clocks.size(); ++i) {
    x[i] = static_cast<double>(clocks[i].TimeNs - origin) * 1e-9 - (line.Mt() + p * (clocks[i].K - line.Mk()));
  }
  w.Clocks = static_cast<std::int64_t>(clocks.size());
  // MTIE: the largest max - min of x over the clocks of any window of the length (a sliding
  // window's extremes, each clock in and out once).
  for (int j = 0; j < 3; ++j) {
    const auto window = static_cast<std::int64_t>(kMtieWindowsS[j] * 1e9);
    if (clocks.back().TimeNs - clocks.front().TimeNs < window) continue;
    std::deque<std::size_t> hi, lo;
    double worst = 0;
    std::size_t begin = 0;
    for (std::size_t i = 0; i < clocks.size(); ++i) {
      while (!hi.empty() && x[hi.back()] <= x[i]) hi.pop_back();
      while (!lo.empty() && x[lo.back()] >= x[i]) lo.pop_back();
      hi.push_back(i);
      lo.push_back(i);
      while (clocks[i].TimeNs - clocks[begin].TimeNs > window) ++begin;
      while (hi.front() < begin) hi.pop_front();
      while (lo.front() < begin) lo.pop_front();
      worst = std::max(worst, x[hi.front()] - x[lo.front()]);
    }
    w.MtieUs[j] = worst * 1e6;
  }
  // The overlapping Allan deviation at tau = m periods, over the clocks numbered one after
  // another (x of clock numbers i, i + m, i + 2m all there).
  const double first = clocks.front().K;
  const auto span = static_cast<std::size_t>(clocks.back().K - first) + 1;
  std::vector<double> byNumber(span, NAN);
  for (std::size_t i = 0; i < clocks.size(); ++i) byNumber[static_cast<std::size_t>(clocks[i].K - first)] = x[i];
  for (int j = 0; j < 3; ++j) {
    const auto m = static_cast<std::size_t>(kAdevPeriods[j]);
    double sum = 0, count = 0;
    for (std::size_t i = 0; i + 2 * m < span; ++i) {
      const double d = byNumber[i + 2 * m] - 2 * byNumber[i + m] + byNumber[i];
      if (std::isnan(d)) continue;
      sum += d * d;
      count += 1;
    }
    const double tau = static_cast<double>(m) * p;
    if (count > 0) w.AdevTau[j] = std::sqrt(sum / (2 * tau * tau * count));
  }
  return w;
}

}  // namespace analysis
