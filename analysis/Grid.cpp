#include "analysis/Grid.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

namespace analysis {

void GridFinder::Add(std::int64_t IntervalNs, bool Short) {
  IntervalNs = std::max<std::int64_t>(0, IntervalNs);
  // The first interval unlike a run of equal ones (a cycle that held one clock more or less
  // than the last few): looked at at once, as the clocks about it are judged by it.
  const bool broke = count_ > 0 && std::abs(IntervalNs - last_) > kToleranceNs && same_ >= 4;
  same_ = count_ > 0 && std::abs(IntervalNs - last_) <= kToleranceNs ? same_ + 1 : 0;
  last_ = IntervalNs;
  const int odd = NoteOdd(IntervalNs);
  ++added_;
  intervals_[next_] = IntervalNs;
  next_ = (next_ + 1) % kIntervals;
  count_ = std::min(count_ + 1, kIntervals);
  // Without a grid, a look at every 8 intervals up to 64 (a slow clock's grid is named within
  // seconds), then one every 128 (a sort of 64 is a microsecond and a half: 12 ns a clock), finds
  // one within 200 clocks of its start wherever it starts; with one, every 16 see it go.
  // (Where the last looks found every interval its own value, the times jittered beyond any
  // grid's tolerance: one every 512, the rest left to the looks a broken run of equal intervals
  // makes, as a grid's are. A look was 4 % of a replay's time at 1 ms of jitter.)
  const std::size_t every = periodNs_ > 0 ? 16u : count_ < kIntervals ? 8u : scattered_ >= 4 ? 8 * kIntervals : 2 * kIntervals;
  // A grid as coarse as the clock's interval with a cell left empty is looked at again at once:
  // beside two clocks in one cell, that is a burst, not a grid (see Find).
  const bool empty = coarse_ && periodNs_ > 0 && static_cast<double>(IntervalNs) >= 1.5 * periodNs_;
  // A look that held a grid back for the next interval to tell looks at it at once.
  const bool recheck = recheck_;
  recheck_ = false;
  // Nor does one that makes the odd ones so far regular wait (a grid's empty cells 5 clocks
  // apart leave 4 equal intervals between, too few to count as a run broken).
  const bool regular = odd >= 0 && periodNs_ == 0 && OneSpacing(odd, OddNeeded(odd));
  // (A short one under a coarse grid found is its normal, two clocks in a cell: no look at once.
  // At 400 BPM under 1,024 frames at 48 kHz two in three are, and a look at each was 1 us a clock.)
  const bool shortNews = Short && !(periodNs_ > 0 && coarse_);
  if (++sinceLook_ >= every || shortNews || broke || empty || recheck || regular) Find();
}

void GridFinder::Clear() {
  next_ = count_ = sinceLook_ = same_ = scattered_ = 0;
  recheck_ = false;
  coarse_ = false;
  periodNs_ = 0;
  added_ = 0;
  oddSeen_ = {};
}

// An interval odd for a grid as coarse as the clock's: 0 (two in a cell), or about twice the
// one before it (a cell left empty), by the cell of the intervals before. The kind noted, or -1.
int GridFinder::NoteOdd(std::int64_t intervalNs) {
  if (count_ == 0) return -1;
  const std::int64_t before = intervals_[(next_ + kIntervals - 1) % kIntervals];
  int kind = -1;
  double cell = 0;
  if (intervalNs <= kToleranceNs && before > kToleranceNs) {
    kind = 0;
    cell = static_cast<double>(before);
  } else if (before > kToleranceNs && std::abs(static_cast<double>(intervalNs) - 2.0 * static_cast<double>(before)) <= kToleranceNs) {
    kind = 1;
    cell = static_cast<double>(before);
  }
  if (kind < 0) return -1;
  auto& at = odd_[static_cast<std::size_t>(kind)];
  // Odd by another cell: the ones before say nothing of this one.
  if (oddSeen_[static_cast<std::size_t>(kind)] > 0 && std::abs(cell - oddCell_[static_cast<std::size_t>(kind)]) > kToleranceNs) {
    oddSeen_[static_cast<std::size_t>(kind)] = 0;
  }
  oddCell_[static_cast<std::size_t>(kind)] = cell;
  std::copy(at.begin() + 1, at.end(), at.begin());
  at.back() = added_;
  ++oddSeen_[static_cast<std::size_t>(kind)];
  return kind;
}

// Odd intervals that come at random (a clock lost, or sent twice, at a rate r) come at one
// spacing S (to a clock) by chance: after the first, each spacing is within one of it with a
// chance of about 3 r e^(-r S), at most 3 / (e S) (at r = 1 / S), and at most 3 r e^(-r S) with
// r = 2 % where S is shorter (faults more often than that are a link that fails, which no
// grid's cells make look regular). A grid's come at one spacing for ever. So many are asked for
// that the chance of as many at random is under 1e-5 (at 1.5 % lost, three at one spacing of 40
// had made a grid of the period now and then, and its cells' emptiness no clock missing): 7 at a
// spacing of 2, 6 from 4, 5 from 52, 4 from 350.
std::size_t GridFinder::OddNeeded(int Kind) const {
  const auto k = static_cast<std::size_t>(Kind);
  if (oddSeen_[k] < 2) return 3;
  const double spacing = std::max(1.0, static_cast<double>(odd_[k][kOddRegular - 1] - odd_[k][kOddRegular - 2]));
  const double rate = std::min(0.02, 1 / spacing);
  const double chance = 3 * rate * std::exp(-rate * spacing);
  const double alike = std::ceil(std::log(1e-5) / std::log(chance));  // spacings like the first
  return std::min<std::size_t>(kOddRegular, static_cast<std::size_t>(std::max(1.0, alike)) + 2);
}

// The last Count odd intervals of a kind came at one spacing (to a clock), and not at once.
bool GridFinder::OneSpacing(int kind, std::size_t count) const {
  const auto k = static_cast<std::size_t>(kind);
  if (oddSeen_[k] < count || count < 2) return false;
  std::int64_t least = INT64_MAX, most = 0;
  for (std::size_t i = kOddRegular - count + 1; i < kOddRegular; ++i) {
    const std::int64_t spacing = odd_[k][i] - odd_[k][i - 1];
    least = std::min(least, spacing), most = std::max(most, spacing);
  }
  return most - least <= 1 && least > 1;
}

bool GridFinder::MayBeRegular(int Kind) const {
  const std::size_t seen = std::min(oddSeen_[static_cast<std::size_t>(Kind)], kOddRegular);
  return seen >= 2 && seen < OddNeeded(Kind) && OneSpacing(Kind, seen);
}

// The odd intervals of a kind, by this cell, came at one spacing as often as the spacing asks.
bool GridFinder::Regular(int kind, double cell) const {
  return std::abs(cell - oddCell_[static_cast<std::size_t>(kind)]) <= kToleranceNs && OneSpacing(kind, OddNeeded(kind));
}

void GridFinder::Find() {
  // Fewer than 8 intervals say too little: a handful can sit on a grid by chance. (Nor is it a
  // look: the 8th interval still gets one.)
  if (count_ < 8) {
    periodNs_ = 0;
    return;
  }
  sinceLook_ = 0;
  std::copy_n(intervals_.begin(), count_, sorted_.begin());
  std::sort(sorted_.begin(), sorted_.begin() + static_cast<std::ptrdiff_t>(count_));
  // The values the intervals fall into: runs of intervals each within the tolerance of the one
  // before, each run at its mean.
  std::array<double, kIntervals> values{};
  std::array<bool, kIntervals> several{};  // whether more than one interval fell into it
  std::size_t n = 0, severalValues = 0;
  double sum = static_cast<double>(sorted_[0]);
  std::size_t members = 1, most = 0;
  double common = 0;  // the value most intervals fall into
  for (std::size_t i = 1; i <= count_; ++i) {
    if (i == count_ || sorted_[i] - sorted_[i - 1] > kToleranceNs) {
      several[n] = members > 1;
      severalValues += members > 1;
      values[n++] = sum / static_cast<double>(members);
      if (members > most) most = members, common = values[n - 1];
      if (i == count_) break;
      sum = 0;
      members = 0;
    }
    sum += static_cast<double>(sorted_[i]);
    ++members;
  }
  const auto onGrid = [&](double g) {
    for (std::size_t i = 0; i < count_; ++i) {
      const double v = static_cast<double>(sorted_[i]);
      if (std::abs(v - std::round(v / g) * g) > static_cast<double>(kToleranceNs)) return false;
    }
    return true;
  };
  scattered_ = n * 2 > count_ ? scattered_ + 1 : 0;  // more values than half the intervals
  if (n < 2) {
    // One value: a steady clock on a grid says nothing of it. One found before stays while the
    // intervals still sit on it.
    if (periodNs_ > 0 && !onGrid(periodNs_)) periodNs_ = 0;
    return;
  }
  // The step between neighbouring values, from values that more than one interval fell into
  // where two are: a lone interval unlike the rest (the one from a clock before the grid began
  // to one on it) lies a few us from a value by chance, and such a step is no grid's; it must
  // still sit on the grid found, as every interval must.
  double step = INFINITY, previous = NAN;
  for (std::size_t i = 0; i < n; ++i) {
    if (severalValues >= 2 && !several[i]) continue;
    if (!std::isnan(previous)) step = std::min(step, values[i] - previous);
    previous = values[i];
  }
  // The grid is the step, or a whole fraction of it (149 and 151 periods, with no 150 among
  // them): the coarsest that every interval sits on.
  double found = 0;
  // Whether the intervals need a fraction of the step: 4 of them at least lie well between two
  // whole steps (one straggler is noise, not a grid).
  int between = 0;
  for (std::size_t i = 0; i < count_; ++i) {
    const double k = static_cast<double>(sorted_[i]) / step;
    between += std::abs(k - std::round(k)) > 0.25;
  }
  const bool needsFraction = between >= 4;
  for (int m = 1; m <= (needsFraction ? 8 : 1); ++m) {
    const double g = step / m;
    if (g < static_cast<double>(kFinestNs)) break;
    if (onGrid(g)) {
      found = g;
      break;
    }
  }
  // A grid about as coarse as the common interval shows as two clocks in one cell (an interval
  // of 0); without one, intervals of one and two periods are a steady clock that lost one, not
  // a grid of its own period. Nor is it one with both: a grid coarser than the clock's interval
  // has cells with two clocks and never an empty one (a clock missing apart); two clocks at one
  // time beside a gap of two intervals are a burst (seen as a JACK server stalled: a clock
  // delivered with the next, and one missing), which read as a grid of the period let every
  // clock after it sit anywhere in its cell, and a step of the time line soon after went into
  // the tempo, 0.7 % off.
  coarse_ = found >= 0.75 * common && found > 0;
  if (coarse_) {
    const bool twoInACell = values[0] <= static_cast<double>(kToleranceNs);
    const bool emptyCell = values[n - 1] >= 1.5 * found;
    // The odd intervals, and whether they recur at a steady spacing or often.
    std::size_t zeros = 0, doubles = 0;
    for (std::size_t i = 0; i < count_; ++i) {
      zeros += sorted_[i] <= kToleranceNs;
      doubles += static_cast<double>(sorted_[i]) >= 1.5 * found;
    }
    const bool often = 4 * (twoInACell ? zeros : doubles) >= count_;
    if (twoInACell == emptyCell || !(often || Regular(twoInACell ? 0 : 1, found))) found = 0;
    // A grid finer than the period that leaves cells empty is no coarse one: two clocks never
    // share a cell there.
    coarse_ = found > 0 && twoInACell;
  }
  // Flooring onto a grid gives intervals of k and k + 1 cells, the rarer of them one at a time
  // while they are rare (the phase wraps once every so many clocks); two short ones in a row that
  // make one whole interval together are an extra clock between two, not a grid of half the
  // period (seen: extras at 1.3 % named a grid of P / 2, then counted as nothing). Looked at
  // where the grid is half the common interval, as such a grid would be.
  if (found > 0 && !coarse_ && std::abs(2 * found - common) <= 0.05 * common) {
    std::size_t rare = 0, pairs = 0;
    double previous = -1;  // the interval before, where it was a short one
    for (std::size_t i = 0; i < count_; ++i) {
      // In the order they came: the ring from its oldest.
      const auto v = static_cast<double>(intervals_[(next_ + kIntervals - count_ + i) % kIntervals]);
      // (Not a clock at the time of the one before: a burst's or one sent twice, no flooring's.)
      const bool shortOne = v < common - static_cast<double>(kToleranceNs) && v > 0.1 * common;
      rare += shortOne;
      // (Within a twentieth: times on frames, or jittered, make the two a frame or more from one.)
      pairs += shortOne && previous >= 0 && std::abs(previous + v - common) <= 0.05 * common;
      previous = shortOne ? v : -1;
    }
    // The newest short one, the only one yet, may be the first half of such a pair (an exact
    // clock's first extra, which a grid of half its period would let in as a clock): no grid from
    // it alone. The next interval tells: a grid of a period a little under two cells shows it at
    // once (the analysis then takes the clock held for extra as the clock it was).
    const bool half = previous >= 0 && previous < 0.75 * common;
    if ((pairs > 0 || (half && rare == 1)) && 4 * rare < count_) found = 0;
    recheck_ = half && rare == 1 && pairs == 0 && 4 * rare < count_;
  }
  if (found == 0) {
    periodNs_ = 0;
    return;
  }
  // The period to the ns, by least squares over every interval and its whole number of periods.
  double vn = 0, nn = 0;
  for (std::size_t i = 0; i < count_; ++i) {
    const double v = static_cast<double>(sorted_[i]);
    const double k = std::round(v / found);
    vn += v * k;
    nn += k * k;
  }
  periodNs_ = nn > 0 ? vn / nn : found;
}

namespace {

// A whole number of us with thousands marked: "5,333".
std::string WholeUs(double us) {
  // Built by appending (GCC 12 takes an insert into a string for an overlapping copy).
  const std::string digits = std::to_string(static_cast<long long>(std::llround(us)));
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// To a tenth of a us: "20.8".
std::string Format1(double us) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", us);
  return text;
}

// A period for people: to a tenth of a us below 100 us, whole and with thousands marked above.
std::string Us(double us) { return us < 100 ? Format1(us) : WholeUs(us); }

}  // namespace

bool IsAudioPeriod(double Ns) {
  // Every power of two from 32 to 8,192 frames at the common rates, in ns (made by the compiler).
  static constexpr std::array<double, 45> periods = [] {
    std::array<double, 45> p{};
    std::size_t i = 0;
    for (const double rate : {48000.0, 44100.0, 96000.0, 88200.0, 192000.0}) {
      for (double frames = 32; frames <= 8192; frames *= 2) p[i++] = frames * 1e9 / rate;
    }
    return p;
  }();
  for (const double period : periods) {
    if (std::abs(Ns - period) <= 2'000) return true;
  }
  return false;
}

double FlooringBound(double CellsPerClock, double SpanClocks) {
  if (!(SpanClocks > 0)) return INFINITY;
  double worst = 0;
  for (int q = 1; q <= 8; ++q) {
    const double turns = q * CellsPerClock;
    const double d = std::abs(turns - std::round(turns));
    worst = std::max(worst, 1.5 / (q * SpanClocks * std::max(1.0, SpanClocks * d)));
  }
  return worst;
}

double CoarsestLikelyGrid(double IntervalNs) {
  double best = 0;
  const auto fits = [&](double cell) {
    const double k = std::round(IntervalNs / cell);
    return k >= 1 && std::abs(IntervalNs - k * cell) <= 2'000;
  };
  for (const double us : {1000.0, 125.0}) {
    if (fits(us * 1000)) best = std::max(best, us * 1000);
  }
  for (const double rate : {48000.0, 44100.0, 96000.0}) {
    for (double frames = 32; frames <= 4096; frames *= 2) {
      const double cell = frames * 1e9 / rate;
      if (cell <= IntervalNs + 2'000 && fits(cell)) best = std::max(best, cell);
    }
  }
  return best;
}

std::string GridCause(double PeriodUs) {
  char text[96];
  const auto near = [&](double us) { return std::abs(PeriodUs - us) <= 0.002 * us; };
  if (near(1000)) return "1 ms: USB full-speed polling";
  if (near(125)) return "125 us: USB high-speed polling";
  // An audio period: a whole number of frames at a common rate (a power of two first).
  for (const double rate : {48000.0, 44100.0, 96000.0, 88200.0, 192000.0}) {
    const double frames = PeriodUs * 1e-6 * rate;
    const double whole = std::round(frames);
    if (whole >= 1 && std::abs(frames - whole) <= 0.002 * whole && (static_cast<long>(whole) & (static_cast<long>(whole) - 1)) == 0) {
      std::snprintf(text, sizeof text, " us: %.0f frame%s at %g kHz", whole, whole == 1 ? "" : "s", rate / 1000);
      return Us(PeriodUs) + text;
    }
  }
  return Us(PeriodUs) + " us: a sender's or a transport's cycle";
}

}  // namespace analysis
