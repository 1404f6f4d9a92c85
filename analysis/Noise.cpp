#include "analysis/Noise.h"

#include "analysis/Grid.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace analysis {
namespace {

// Spans the noise model needs before white phase is told from a wander: the spans of a fit
// overlap, so that 16 of them are about 2 free ones, and a 5 % walk's first 24 spread less than
// its intervals in one case of ten; from 64 (8 free) the walk reads as one in 99 of 100.
constexpr double kKnownSpans = 64;
// Whether the phase wanders, from how the clocks' time over 8 clocks spreads against over one:
// alike for white phase, 8 times as much for a random walk. Estimated over the windows so far
// (a fit's few hundred intervals each, to about a quarter): above 1.75 the phase is taken to
// wander, and for white again only below 1.2 (a rate with a flicker, neither, sits between);
// with many spans pooled, also wherever the ratio is surely above 1 (see Update). (The
// intervals' lag-1 autocorrelation, -0.5 for white phase and 0 for a walk, tells the
// two apart far less surely where both are present: a clock with 1 % wander and 100 us of white
// jitter sits at -0.23.)
constexpr double kWanderEnter = 1.75;
constexpr double kWanderLeave = 1.2;
// The grid is the noise where its flooring explains a quarter of the white phase's variance at
// least (an interval's variance is twice its clocks'), and stops being it below a tenth.
constexpr double kGridEnter = 0.25;
constexpr double kGridLeave = 0.1;
// A line through N clocks of white phase W has a slope of variance W / Ckk; a random walk of V
// an interval leaves the line's slope 6/5 V / N.
constexpr double kWalkOnLine = 1.2;
// Until the pool holds this many blocks' degrees of freedom (some 20-60 s of a clock), the
// sender's nature is not known: a fit named white phase counts the walk its own blocks leave room
// for (their chi-square's excess plus one of its deviations), not only the one they show. A
// walk a fifth of the white phase an interval moves a fit's line by ten times its white error and
// stays inside the blocks' spread for seconds (flicker-phase #1025 read 16 s.e. off at 4 s); a
// white clock's error is twice as wide for those seconds in half its reports.
constexpr double kYoungPool = 128;
// The least spread of the intervals whose nature is named, in s: below it, what is left is the
// whole ns the times are given in (an exact clock's intervals spread by 0.4 ns, and their spans
// by what the rounding makes of them, named a wander at random) or a grid's. Any transport's
// own spread is far above it. (A floor of 10 us, the least jitter a clock is judged by, kept a
// walk of 5 us an interval under 1.5 us of white phase, its intervals spread by 6 us, named
// white for minutes: its fit started again every second or two with no change of tempo, its
// stretches up to 5.6 errors off.)
constexpr double kLeastNamedSpreadS = 1e-6;

}  // namespace


void Noise::Update(const TempoFit& Fit, const GridView& Grid, bool Settled) {
  const double var = Fit.IntervalVarAboutTrend();
  // A grid only suspected (every interval one and the same) is no grid the times are known to
  // sit on: the noise is named for what the intervals show.
  const double g = Grid.Suspected ? Grid.FrameS : Grid.FlooringS();
  if (g > 0 && Fit.Intervals() >= 8) {
    const double explained = var > 0 ? g * g / 12 / (var / 2) : INFINITY;
    if (explained >= kGridEnter || Grid.Coarse) onGrid_ = true;
    if (explained < kGridLeave && !Grid.Coarse) onGrid_ = false;
  } else if (g == 0) {
    onGrid_ = false;
  }
  if (pooledSpans_ + Fit.Spans() < kKnownSpans || !(var > 0)) return;
  // Where a grid's flooring is what the times stray by, spans and intervals show its sawtooth,
  // not whether the phase wanders (a cell of 3.906 a clock gives a span of 8 a quarter cell's
  // pattern of its own). Where every interval is one and the same (a suspected grid), or they
  // spread by less than kLeastNamedSpreadS, there is no spread to name.
  if (onGrid_ || Grid.Suspected || std::sqrt(var) <= kLeastNamedSpreadS) {
    wandering_ = false;
    known_ = true;
    return;
  }
  // The fit's own spans since it last started again, where it has settled: a young fit in the
  // middle of a change says nothing of the sender's nature. Where it has not, the fits before it,
  // pooled, say it alone (a sender whose noise makes the fit start again every second or two is
  // never settled).
  const double spans = Settled && Fit.Spans() >= 32 ? Fit.Spans() : 0;
  if (spans == 0 && pooledSpans_ < kKnownSpans) return;
  const double ratio = (pooledSpanVar_ + spans * Fit.SpanVar()) / (pooledIntervalVar_ + spans * var);
  known_ = true;
  // Beside the fixed bounds, by how surely the spans spread more than the intervals let them:
  // the ratio of a white clock's is 1 within sqrt(2 / n) over n spans that share no interval,
  // and a walk too small for the fixed bound (a fifth of the white phase an interval) still
  // moves a fit's line by ten times what its white phase does.
  const double free = std::max(1.0, (pooledSpans_ + spans) / static_cast<double>(TempoFit::kSpan));
  const double sd = std::sqrt(2 / free);
  const bool was = wandering_;
  if (!wandering_ && ratio > std::min(kWanderEnter, 1 + 5 * sd)) wandering_ = true;
  if (wandering_ && ratio < std::min(kWanderLeave, 1 + 2 * sd)) wandering_ = false;
  // A sender named a wander and white phase by turns, twice each way, is neither (flicker phase
  // noise sits between them, and flipped every few seconds): it is unknown from then on, its
  // error as a walk's, whatever the spans say next.
  if (wandering_ != was && ++turns_ >= 4) between_ = true;
  if (between_) wandering_ = true;
}

NoiseModel Noise::Model(const GridView& Grid) const {
  if (onGrid_ && ((Grid.Suspected ? Grid.FrameS : Grid.FlooringS()) > 0 || Grid.Coarse)) return NoiseModel::Grid;
  if (unknown_ || between_) return NoiseModel::Unknown;
  return wandering_ ? NoiseModel::Wander : NoiseModel::White;
}

double Noise::PeriodVar(const TempoFit& Fit, const GridView& Grid, double FloorS) const {
  const LineFit& line = Fit.Line();
  const double n = line.N(), p = Fit.Period();
  if (n < 3 || !(line.Ckk() > 0) || !(p > 0)) return 0;
  const double g = Grid.FlooringS();
  // The white part: the clocks' spread as their residuals say it (each taken before the line
  // had it, at the upper end of what as few leave it), the grid's flooring at least.
  const double white = std::max({Fit.DataSigma(), g / std::sqrt(12.0), FloorS});
  double var = white * white / line.Ckk();
  // The walk: as the spans of 8 say it where the phase wanders (taken at the upper end of what
  // the fit's d8N / 8 spans leave it), as the blocks' means say it where they stray more than
  // white phase lets them, and, while too few intervals have come to tell, as if all of the
  // intervals' spread were a walk's.
  double walk = 0;
  if (wandering_) {
    const double widen = 1 + 1 / std::sqrt(2 * std::max(1.0, Fit.Spans() / TempoFit::kSpan));
    walk = Fit.WanderVar() * widen * widen;
    // The walk every fit before said, pooled, where it is more than this fit's few spans say
    // (a slow clock's 6 s hold some 50 spans, 6 free ones: their walk read a third of the
    // sender's now and then, the truth 5.4 errors off).
    if (pooledSpans_ > 0) {
      const double pooledWiden = 1 + 1 / std::sqrt(2 * std::max(1.0, pooledSpans_ / TempoFit::kSpan));
      walk = std::max(walk, pooledSpanWalk_ / pooledSpans_ * p * p * pooledWiden * pooledWiden);
    }
  }
  // (Not on a grid the times' spread is the flooring of: its sawtooth is no noise, and blocks
  // shorter than its turn see it as a slow straying that it is not; the flooring's own bound
  // below holds it.)
  const TempoFit::Slow slow = onGrid_ ? TempoFit::Slow{} : Fit.SlowStraying(white * white);
  if (slow.Significant) {
    const double widen = 1 + std::sqrt(2.0 / std::max(1, slow.Blocks - 2));
    walk = std::max(walk, slow.WanderVar * widen * widen);
  }
  // (Where the spans name a wander, the pool's estimate as it stands: the spans say it as well.)
  walk = std::max(walk, SenderWalk(!wandering_) * p * p);
  // While the sender's nature is not known yet, the most walk the blocks leave room for (see
  // kYoungPool).
  if (!wandering_ && pooledWalkBlocks_ < kYoungPool) walk = std::max(walk, slow.UpperWanderVar);
  if (!known_ && Fit.Intervals() >= 1) {
    const double widen = 1 + 1 / std::sqrt(2 * Fit.Intervals());
    walk = std::max(walk, Fit.IntervalVar() * widen * widen);
  }
  if (Fit.Intervals() > 0) var += kWalkOnLine * walk / Fit.Intervals();
  if (g > 0) {
    // Times floored onto a grid stray from the clock's own in a sawtooth, not at random: the line
    // is off by up to a cell (or a q-th of one) over the clocks until the sawtooth has turned
    // (see FlooringBound), a bound taken as the standard error, which a line's would far
    // understate. A suspected grid, one that no two cells have yet told apart, has not turned
    // in the M intervals in a row that were one and the same: the line is off by up to a cell
    // over them.
    const double span = n - 1;
    const double bound = Grid.Suspected ? 1.5 * g / std::max(span, Grid.SteadyIntervals) : g * FlooringBound(p / g, span);
    var = std::max(var, bound * bound);
  }
  return var;
}

void Noise::Pool(const TempoFit::Slow& S, double Period, double Sign) {
  if (S.Blocks <= 2 || !(Period > 0)) return;
  pooledWalk_ += Sign * (S.Blocks - 2) * S.WanderVar / (Period * Period);
  pooledWalkBlocks_ += Sign * (S.Blocks - 2);
  pooledSignedWalk_ += Sign * (S.Blocks - 2) * S.SignedWanderVar / (Period * Period);
  pooledExcess_ += Sign * S.Excess;
}

void Noise::Look(const TempoFit& Fit, std::int64_t NewestNs) {
  if (onGrid_) return;
  const TempoFit::Slow slow = Fit.SlowStraying(std::max(Fit.DataSigma() * Fit.DataSigma(), 1e-20));
  seen_[0] = seen_[1];
  seen_[1] = {NewestNs, slow, Fit.Period()};
  if (Fit.Spans() >= 8 && Fit.IntervalVar() > 0) {
    seen_[1].Spans = Fit.Spans();
    seen_[1].SpanVar = Fit.SpanVar();
    seen_[1].IntervalVar = Fit.IntervalVarAboutTrend();
  }
  looks_ = std::min<std::size_t>(looks_ + 1, 2);
}

void Noise::HoldSpans(const Seen& S) {
  heldSpanVar_ += S.Spans * S.SpanVar;
  heldIntervalVar_ += S.Spans * S.IntervalVar;
  heldSpans_ += S.Spans;
  // The walk they say, as a share of the period squared (a span's variance is 8 V + 2 W, an
  // interval's V + 2 W).
  if (S.Period > 0) heldWalk_ += S.Spans * std::max(0.0, (S.SpanVar - S.IntervalVar) / (TempoFit::kSpan - 1)) / (S.Period * S.Period);
}

void Noise::ChangesTold(bool Told) {
  if (!(heldSpans_ > 0)) return;
  if (!Told) {
    pooledSpanVar_ += heldSpanVar_;
    pooledIntervalVar_ += heldIntervalVar_;
    pooledSpans_ += heldSpans_;
    pooledSpanWalk_ += heldWalk_;
  }
  heldSpanVar_ = heldIntervalVar_ = heldSpans_ = heldWalk_ = 0;
}

double Noise::SenderWalk(bool Upper) const {
  if (onGrid_ || !(pooledWalkBlocks_ > 0)) return 0;
  const double widen = Upper ? 1 + std::sqrt(2.0 / pooledWalkBlocks_) : 1;
  double share = 0;
  // Where the windows before strayed so, the sender's walk as all their blocks said it, whatever
  // this fit's blocks say this once (a walk a tenth of the white phase is as often below the
  // blocks' significance as above it: the error went from 0.005 to 0.0004 BPM and back within a
  // second, the truth 24 s.e. off between).
  if (straying_) share = pooledWalk_ / pooledWalkBlocks_;
  // Wherever the pool as a whole is sure of a walk (its chi-square's excess beyond twice its
  // spread), the pool's unclipped estimate: a rate that wanders in short fits, each of which
  // ends before it can say so (a flicker of frequency named white for minutes, the truth 14 of
  // its errors off).
  if (pooledExcess_ > 2 * std::sqrt(2 * pooledWalkBlocks_) && pooledSignedWalk_ > 0) share = std::max(share, pooledSignedWalk_ / pooledWalkBlocks_);
  return share * widen * widen;
}

void Noise::NewTempo(std::int64_t BeganNs) {
  if (lastWindowPooled_ && lastWindow_.Ns >= BeganNs) Pool(lastWindow_.Blocks, lastWindow_.Period, -1);
  lastWindowPooled_ = false;
  // A fit that ended before any window of it: its last look from before the change began.
  if (windows_ == 0) {
    for (std::size_t i = 0; i < looks_; ++i) {
      const Seen& look = seen_[1 - i];  // the newest first
      if (look.Ns < BeganNs) {
        Pool(look.Blocks, look.Period);
        HoldSpans(look);
        break;
      }
    }
  }
  looks_ = 0;
  windows_ = 0;
  windowAfterK_ = -1;
  // (Whether the sender is none of the models stays, and so do its windows' straying and the
  // widening they made: its nature outlasts its tempo, and a fit that starts again every second
  // under a rate that swings would never have windows enough to say it again. A young fit under
  // flicker frequency noise had read 5-9 of its white errors off after every restart.)
}

bool Noise::WindowDue(const TempoFit& Fit) const {
  if (Fit.Count() < 24) return false;
  return windowAfterK_ < 0 ? Fit.SpanS() >= 0.95 * Fit.SpanLimitS() : Fit.FromOldest(0).K > windowAfterK_;
}

void Noise::NoteWindow(const TempoFit& Fit, double PeriodSe, std::int64_t NewestNs) {
  if (!(PeriodSe > 0) || !WindowDue(Fit)) return;
  windowAfterK_ = Fit.FromNewest(0).K;
  // Whether the windows' blocks stray: in two of the last three, the sender's nature (a change of
  // tempo, which strays too, is in one window before the detectors find it).
  const TempoFit::Slow slow = onGrid_ ? TempoFit::Slow{} : Fit.SlowStraying(std::max(Fit.DataSigma() * Fit.DataSigma(), 1e-20));
  strayed_ = static_cast<std::uint8_t>((strayed_ << 1) | (slow.Significant ? 1 : 0));
  Pool(slow, Fit.Period());
  lastWindow_ = {NewestNs, slow, Fit.Period()};
  lastWindowPooled_ = true;
  looks_ = 0;  // its clocks are pooled now
  straying_ = std::popcount(static_cast<unsigned>(strayed_ & 7u)) >= 2;
  // Its spans, held as a look's are (a window over a ramp's bend spreads them as a walk would).
  if (Fit.Spans() >= 8 && Fit.IntervalVar() > 0) HoldSpans({NewestNs, {}, Fit.Period(), Fit.Spans(), Fit.SpanVar(), Fit.IntervalVarAboutTrend()});
  if (windows_ == kWindows) {
    std::copy(windowP_.begin() + 1, windowP_.end(), windowP_.begin());
    std::copy(windowSe_.begin() + 1, windowSe_.end(), windowSe_.begin());
    --windows_;
  }
  windowP_[windows_] = Fit.Period();
  windowSe_[windows_] = PeriodSe;
  ++windows_;
  if (windows_ < 6) return;
  // The windows' second differences against what their own errors let them be. Neighbouring
  // second differences share windows (correlated by -2/3 and 1/6), so their mean spreads about
  // twice as much as as many free ones would: the threshold is 4 of its deviations.
  double r = 0;
  const std::size_t terms = windows_ - 2;
  std::array<double, kWindows> each{};
  for (std::size_t i = 2; i < windows_; ++i) {
    const double d = windowP_[i] - 2 * windowP_[i - 1] + windowP_[i - 2];
    const double v = windowSe_[i] * windowSe_[i] + 4 * windowSe_[i - 1] * windowSe_[i - 1] + windowSe_[i - 2] * windowSe_[i - 2];
    each[i - 2] = d * d / v;
    r += each[i - 2];
  }
  r /= static_cast<double>(terms);
  const bool strays = r > 1 + 4 * std::sqrt(4.0 / static_cast<double>(terms));
  // The error is widened as soon as the windows stray. The clock is named none of the models
  // only on a test whose terms are free of each other: the windows' tempi about the weighted
  // least-squares line through them, a chi-square of n - 2 degrees of freedom, beyond 6 of its
  // deviations over its expectation (once in 10,000 looks at a white clock; the second
  // differences share windows, and a white clock's now and then stray together for minutes:
  // 1 in 20 white clocks of some minutes were named unknown by them).
  // Once they have strayed, the sender is one whose tempo strays: the windows widen the error
  // by as much as they spread from then on, below the threshold too (flicker frequency noise
  // strays above it and below by turns; its error had dropped to the white phase's whenever it
  // was below, the truth 3-9 errors off).
  if (strays) everStrayed_ = true;
  widening_ = strays || everStrayed_ ? std::max(1.0, std::sqrt(r)) : 1;
  if (windows_ == kWindows && !unknown_) {
    double sw = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (std::size_t i = 0; i < windows_; ++i) {
      const double w = 1 / (windowSe_[i] * windowSe_[i]), x = static_cast<double>(i);
      sw += w, sx += w * x, sy += w * windowP_[i], sxx += w * x * x, sxy += w * x * windowP_[i];
    }
    const double d = sw * sxx - sx * sx;
    const double b = d > 0 ? (sw * sxy - sx * sy) / d : 0, a = (sy - b * sx) / sw;
    double q = 0;
    for (std::size_t i = 0; i < windows_; ++i) {
      const double e = windowP_[i] - a - b * static_cast<double>(i);
      q += e * e / (windowSe_[i] * windowSe_[i]);
    }
    const double dof = static_cast<double>(windows_ - 2);
    unknown_ = q / dof > 1 + 6 * std::sqrt(2 / dof);
  }
}

}  // namespace analysis
