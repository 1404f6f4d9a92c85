#include "support/Sweep.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <utility>

#include "analysis/Grid.h"
#include "clock/Plan.h"

namespace zorven::test::sweep {
namespace {

constexpr std::int64_t kStartNs = 1'000'000'000;  // the Start, 1 s into the stream
constexpr std::int64_t kReportNs = 1'000'000'000;  // zorven-probe's default interval
constexpr std::int64_t kCheckNs = 10'000'000;      // its looks for an overdue clock
constexpr double kLabelAfterS = 10;                // a steady clock keeps one noise label from then on

// splitmix64, and numbers drawn from it: the same on every C++ library.
std::uint64_t Mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

struct Random {
  std::uint64_t State;
  double Unit() {
    State = Mix(State);
    return static_cast<double>(State >> 11) * 0x1.0p-53;
  }
  double Uniform(double a, double b) { return a + (b - a) * Unit(); }
  double LogUniform(double a, double b) { return a * std::pow(b / a, Unit()); }
  bool Chance(double p) { return Unit() < p; }
  int Whole(int a, int b) { return a + static_cast<int>(Unit() * (b - a + 1)); }
  double Gauss() {
    const double u1 = std::max(Unit(), 1e-300), u2 = Unit();
    return std::sqrt(-2 * std::log(u1)) * std::cos(2 * M_PI * u2);
  }
};

// Noise with a 1/f spectrum from a clock's time constant to the run's: a first-order filter an
// octave, each as strong, summed (unit variance).
class Pink {
 public:
  Pink(std::size_t samples, Random& r) : random_(r) {
    for (double tau = 1; tau < 4.0 * static_cast<double>(samples); tau *= 2) poles_.push_back(std::exp(-1 / tau));
    state_.assign(poles_.size(), 0);
    for (std::size_t i = 0; i < poles_.size(); ++i) state_[i] = random_.Gauss();  // each starts in its own steady state
  }
  double Next() {
    double sum = 0;
    for (std::size_t i = 0; i < poles_.size(); ++i) {
      const double a = poles_[i];
      state_[i] = a * state_[i] + std::sqrt(1 - a * a) * random_.Gauss();
      sum += state_[i];
    }
    return sum / std::sqrt(static_cast<double>(poles_.size()));
  }

 private:
  Random& random_;
  std::vector<double> poles_, state_;
};

const std::map<Family, const char*> kNames = {
    {Family::White, "white"},       {Family::Wander, "wander"},
    {Family::Grid, "grid"},         {Family::Frames, "frames"},
    {Family::Drift, "drift"},       {Family::FlickerPhase, "flicker-phase"},
    {Family::FlickerFrequency, "flicker-frequency"},
    {Family::Missing, "missing"},   {Family::Extra, "extra"},
    {Family::Duplicate, "duplicate"}, {Family::Late, "late"},
    {Family::Burst, "burst"},       {Family::Mix, "mix"},
    {Family::Step, "step"},         {Family::Ramp, "ramp"},
};

std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Printf(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

double PeriodNs(double bpm) { return 60e9 / (24 * bpm); }

// zorven-clock's plan with the case's faults, on its 48 kHz frames: its messages, and each slot's
// time from the same plan without the faults that add or take clocks (the seed gives every slot
// the same numbers either way).
void MakeMix(const Case& c, Stream& s) {
  constexpr double rate = 48000;
  refclock::Faults f;
  f.JitterUs = c.WhiteUs;
  f.Seed = c.Seed ^ static_cast<std::uint64_t>(c.Index);
  refclock::Faults clean = f;
  f.Drop = c.MissingP;
  f.Duplicate = c.DuplicateP;
  f.Extra = c.ExtraP;
  f.Burst = c.MixBurstEvery;
  const auto until = static_cast<std::int64_t>(c.Seconds * rate);
  std::vector<refclock::Message> made, slots;
  refclock::Plan(rate, 0, c.Bpm, true, f).MakeUntil(until, made);
  refclock::Plan(rate, 0, c.Bpm, true, clean).MakeUntil(until + static_cast<std::int64_t>(rate), slots);
  const auto ns = [&](std::int64_t at) { return kStartNs + std::llround(static_cast<double>(at) * 1e9 / rate); };
  std::vector<std::int64_t> slotAt;
  for (const refclock::Message& m : slots) {
    if (m.Bytes[0] == 0xF8) slotAt.push_back(m.At);
  }
  const double period = rate * 60 / (24 * c.Bpm);
  for (std::size_t n = 0; n < slotAt.size(); ++n) s.DueNs.push_back(static_cast<double>(kStartNs) + static_cast<double>(n) * period * 1e9 / rate);
  // The clocks at each slot's time, and those at no slot's time (the extra ones).
  std::map<std::int64_t, std::vector<std::size_t>> at;  // slot time -> messages
  for (std::size_t i = 0; i < made.size(); ++i) {
    s.Messages.push_back({ns(made[i].At), made[i].Bytes[0]});
    s.SlotOf.push_back(-1);
    if (made[i].Bytes[0] == 0xF8) at[made[i].At].push_back(i);
  }
  std::size_t last = 0;
  while (last < slotAt.size() && slotAt[last] <= made.back().At) ++last;
  // An extra clock that came within a quarter period of a slot left empty (one half way between
  // the clock before and one held back with the next) is, to anyone who sees only the messages,
  // that slot's clock on time; the one held back with the next then looks sent twice.
  {
    std::set<std::int64_t> slotTimes(slotAt.begin(), slotAt.begin() + static_cast<std::ptrdiff_t>(last));
    std::vector<std::pair<std::int64_t, std::size_t>> moved;
    for (auto g = at.begin(); g != at.end();) {
      if (slotTimes.count(g->first) > 0) {
        ++g;
        continue;
      }
      // An extra: the nearest slot's time.
      const auto after = std::lower_bound(slotAt.begin(), slotAt.begin() + static_cast<std::ptrdiff_t>(last), g->first);
      std::int64_t nearest = INT64_MIN;
      if (after != slotAt.begin() + static_cast<std::ptrdiff_t>(last)) nearest = *after;
      if (after != slotAt.begin() && (nearest == INT64_MIN || g->first - *(after - 1) < nearest - g->first)) nearest = *(after - 1);
      if (nearest != INT64_MIN && at.count(nearest) == 0 && std::abs(static_cast<double>(g->first - nearest)) < period / 4) {
        for (std::size_t i : g->second) moved.push_back({nearest, i});
        g = at.erase(g);
      } else {
        ++g;
      }
    }
    for (const auto& [time, i] : moved) at[time].push_back(i);
  }
  bool seen = false;  // a clock has come: before the first, no slot's emptiness shows
  for (std::size_t n = 0; n < last; ++n) {
    const auto g = at.find(slotAt[n]);
    std::vector<std::size_t> here = g == at.end() ? std::vector<std::size_t>{} : g->second;
    if (g != at.end()) at.erase(g);
    if (here.empty() && !seen) continue;
    if (!here.empty() && !seen) {
      // The first clock's slot: those with it were sent several times, as far as anyone can see.
      seen = true;
      s.SlotOf[here.front()] = static_cast<std::int64_t>(n);
      s.Duplicate += static_cast<std::int64_t>(here.size()) - 1;
      continue;
    }
    // A slot whose clock did not come at its time: it came with the next (held back, or the
    // next sent twice: one looks like the other), or not at all.
    if (here.empty()) {
      const auto next = n + 1 < slotAt.size() ? at.find(slotAt[n + 1]) : at.end();
      if (next != at.end() && next->second.size() >= 2) {
        s.SlotOf[next->second.front()] = static_cast<std::int64_t>(n);
        next->second.erase(next->second.begin());
        ++s.Late;
      } else {
        ++s.Missing;
      }
      continue;
    }
    s.SlotOf[here.front()] = static_cast<std::int64_t>(n);
    s.Duplicate += static_cast<std::int64_t>(here.size()) - 1;
  }
  for (const auto& [time, rest] : at) s.Extra += static_cast<std::int64_t>(rest.size());
  s.FrameNs = 1e9 / rate;
}

}  // namespace

const char* FamilyName(Family F) { return kNames.at(F); }

std::optional<Family> FamilyByName(const std::string& name) {
  for (const auto& [f, n] : kNames) {
    if (name == n) return f;
  }
  return std::nullopt;
}

const std::vector<Family>& Families() {
  static const std::vector<Family> all = [] {
    std::vector<Family> f;
    for (const auto& [family, name] : kNames) f.push_back(family);
    return f;
  }();
  return all;
}

bool Steady(Family F) { return F != Family::Step && F != Family::Ramp && F != Family::FlickerFrequency; }

std::int64_t CountTolerance(std::int64_t made) { return (made + 99) / 100; }

Case Draw(Family F, std::uint64_t Seed, int Index) {
  Case c;
  c.Of = F;
  c.Seed = Seed;
  c.Index = Index;
  Random r{Mix(Mix(Seed) ^ Mix((static_cast<std::uint64_t>(F) << 32) | static_cast<std::uint32_t>(Index)))};
  c.Bpm = r.LogUniform(20, 400);
  c.Seconds = r.LogUniform(10, 600);
  c.Ppm = r.Uniform(-100, 100);
  const double small = r.Uniform(0, 100);  // a fault's own clock: a little white phase
  switch (F) {
    case Family::White: c.WhiteUs = r.Uniform(0, 2000); break;
    case Family::Wander:
      c.WanderPct = r.Uniform(0, 10);
      c.WhiteUs = r.Uniform(0, 50);
      break;
    case Family::Grid:
      if (r.Chance(0.75)) {
        const double rates[] = {44100, 48000, 96000};
        const double rate = rates[r.Whole(0, 2)];
        const double frames = std::ldexp(1.0, r.Whole(5, 12));  // 32 to 4,096
        c.GridUs = frames * 1e6 / rate;
        c.GridName = Printf("%.0f frames at %g kHz", frames, rate / 1000);
      } else {
        c.GridUs = r.Chance(0.5) ? 125 : 1000;
        c.GridName = Printf("a USB poll of %g us", c.GridUs);
      }
      c.WhiteUs = r.Uniform(0, 20);
      break;
    case Family::Frames: {
      const double rates[] = {44100, 48000, 96000};
      c.FrameUs = 1e6 / rates[r.Whole(0, 2)];
      break;
    }
    case Family::Drift:
      // A crystal's slow drift (warming up, the room): over a minute at least; faster, it is a
      // ramp of tempo, and the change detector rightly follows it.
      c.Seconds = r.LogUniform(60, 600);
      c.DriftPpm = r.Uniform(-500, 500);
      c.WhiteUs = r.Uniform(0, 200);
      break;
    case Family::FlickerPhase:
      c.FlickerPhaseUs = r.Uniform(0, 1000);
      c.WhiteUs = r.Uniform(0, 20);
      break;
    case Family::FlickerFrequency:
      c.FlickerFrequency = r.LogUniform(1e-5, 2e-3);
      c.WhiteUs = r.Uniform(0, 20);
      break;
    case Family::Missing:
      c.MissingP = r.Uniform(0, 0.02);
      c.WhiteUs = small;
      break;
    case Family::Extra:
      c.ExtraP = r.Uniform(0, 0.02);
      c.WhiteUs = small;
      break;
    case Family::Duplicate:
      c.DuplicateP = r.Uniform(0, 0.02);
      c.DuplicateWithinUs = r.Chance(0.5) ? 0 : r.Uniform(0, 1000);
      c.WhiteUs = small;
      break;
    case Family::Late:
      c.LateP = r.Uniform(0, 0.02);
      c.WhiteUs = small;
      break;
    case Family::Burst: {
      c.BurstP = r.Uniform(0, 0.02) / 3;
      // A stall shorter than a loss (four periods, 100 ms at least), which is told as one.
      const double period = PeriodNs(c.Bpm) * 1e-9;
      const int longest = static_cast<int>(std::ceil(std::max(0.1 / period, 4.0))) - 2;
      c.BurstLength = std::min(r.Whole(2, 4), longest);
      c.WhiteUs = small;
      break;
    }
    case Family::Mix:
      c.MissingP = r.Uniform(0, 0.01);
      c.DuplicateP = r.Uniform(0, 0.01);
      c.ExtraP = r.Uniform(0, 0.01);
      c.MixBurstEvery = r.Chance(0.5) ? 0 : static_cast<int>(std::round(r.LogUniform(50, 1000)));
      c.WhiteUs = r.Uniform(0, 200);
      c.Ppm = 0;  // zorven-clock's frames are its time line
      break;
    case Family::Step:
      c.Seconds = std::max(c.Seconds, 20.0);
      c.StepAtS = c.Seconds * r.Uniform(0.3, 0.7);
      c.StepToBpm = c.Bpm * (1 + (r.Chance(0.5) ? 1 : -1) * r.LogUniform(0.005, 0.2));
      c.WhiteUs = r.Uniform(0, 200);
      break;
    case Family::Ramp:
      c.Seconds = std::max(c.Seconds, 30.0);
      c.RampForS = r.Uniform(2, 20);
      c.StepAtS = (c.Seconds - c.RampForS) * r.Uniform(0.2, 0.5);
      c.StepToBpm = c.Bpm * (1 + (r.Chance(0.5) ? 1 : -1) * r.Uniform(0.02, 0.4));
      c.WhiteUs = r.Uniform(0, 100);
      break;
  }
  return c;
}

std::string Case::Describe() const {
  std::string d = Printf("%s #%d: %.4f BPM for %.1f s", FamilyName(Of), Index, Bpm, Seconds);
  if (Ppm != 0) d += Printf(", crystal %+.1f ppm", Ppm);
  if (WhiteUs > 0) d += Printf(", white %.1f us", WhiteUs);
  if (WanderPct > 0) d += Printf(", interval jitter %.3f %%", WanderPct);
  if (GridUs > 0) d += Printf(", grid %.3f us (%s)", GridUs, GridName.c_str());
  if (FrameUs > 0) d += Printf(", on frames of %.3f us", FrameUs);
  if (DriftPpm != 0) d += Printf(", drift %+.1f ppm over the run", DriftPpm);
  if (FlickerPhaseUs > 0) d += Printf(", flicker phase %.1f us rms", FlickerPhaseUs);
  if (FlickerFrequency > 0) d += Printf(", flicker frequency %.3g rms", FlickerFrequency);
  if (MissingP > 0) d += Printf(", missing %.3f %%", 100 * MissingP);
  if (ExtraP > 0) d += Printf(", extra %.3f %%", 100 * ExtraP);
  if (DuplicateP > 0) d += Printf(", duplicate %.3f %% (within %.0f us)", 100 * DuplicateP, DuplicateWithinUs);
  if (LateP > 0) d += Printf(", late %.3f %%", 100 * LateP);
  if (BurstP > 0) d += Printf(", bursts of %d at %.3f %%", BurstLength, 100 * BurstP);
  if (MixBurstEvery > 0) d += Printf(", a burst every %d", MixBurstEvery);
  if (Of == Family::Step) d += Printf(", a step to %.4f BPM at %.1f s", StepToBpm, StepAtS);
  if (Of == Family::Ramp) d += Printf(", a ramp to %.4f BPM from %.1f s over %.1f s", StepToBpm, StepAtS, RampForS);
  return d;
}

std::string Case::Command() const {
  return Printf("scripts/sweep.sh --family %s --case %d --seed %" PRIu64, FamilyName(Of), Index, Seed);
}

Stream Make(const Case& c) {
  Stream s;
  if (c.Of == Family::Mix) {
    MakeMix(c, s);
    return s;
  }
  Random r{Mix(c.Seed * 31 + static_cast<std::uint64_t>(c.Index) + (static_cast<std::uint64_t>(c.Of) << 40))};
  const double crystal = 1 / (1 + c.Ppm * 1e-6);  // real ns per ns of the sender's
  const double end = static_cast<double>(kStartNs) + c.Seconds * 1e9;
  // When each slot is due: the sender's tempo over time.
  const auto bpmAt = [&](double t) {
    const double s0 = static_cast<double>(kStartNs) + c.StepAtS * 1e9;
    if (c.Of == Family::Step) return t >= s0 ? c.StepToBpm : c.Bpm;
    if (c.Of == Family::Ramp) {
      const double f = std::clamp((t - s0) / (c.RampForS * 1e9), 0.0, 1.0);
      return c.Bpm + (c.StepToBpm - c.Bpm) * f;
    }
    return c.Bpm * (1 + c.DriftPpm * 1e-6 * (t - static_cast<double>(kStartNs)) / (c.Seconds * 1e9));
  };
  bool stepped = false;
  for (double t = static_cast<double>(kStartNs) + r.Uniform(0.2e6, 2e6); t < end;) {
    if (c.Of == Family::Step && !stepped && t >= static_cast<double>(kStartNs) + c.StepAtS * 1e9) {
      stepped = true;
      s.ChangesNs.push_back(static_cast<std::int64_t>(t));
    }
    s.DueNs.push_back(t);
    t += PeriodNs(bpmAt(t)) * crystal;
  }
  if (c.Of == Family::Ramp) {
    s.RampFromNs = static_cast<double>(kStartNs) + c.StepAtS * 1e9;
    s.RampToNs = s.RampFromNs + c.RampForS * 1e9;
    // The tempo bends at both ends: a line through clocks on both sides of a bend is no tempo of
    // the sender's (its chord and its least squares differ), as across a step.
    s.Kinks = {static_cast<std::int64_t>(s.RampFromNs), static_cast<std::int64_t>(s.RampToNs)};
  }
  const std::size_t n = s.DueNs.size();
  // Each slot's time as it comes: its place, moved by the sender's noise, on its grid.
  std::vector<double> at(n);
  Pink phase(n, r), frequency(n, r);
  const double period = PeriodNs(c.Bpm) * crystal;
  double walk = 0;  // a wander's and a flicker of frequency's phase, ns
  const double gridPhase = r.Uniform(0, c.GridUs * 1000);
  // A flicker of frequency is the sender's own rate wandering, slowly and at every scale (a
  // crystal's): the tempo it runs at, so its slots are due where it puts them, and the truth
  // over any span is what it ran at there (a flicker has no tempo of its own beyond that: its
  // long mean wanders too). A wander is the noise of a sender timing each clock from the one
  // before: its tempo is the one it means, its clocks stray about it.
  double rate = 0;  // the flicker's phase, ns
  for (std::size_t i = 0; i < n; ++i) {
    s.DueNs[i] += rate;
    if (c.FlickerFrequency > 0) rate += period * c.FlickerFrequency * frequency.Next();
  }
  for (std::size_t i = 0; i < n; ++i) {
    double t = s.DueNs[i] + walk;
    if (c.WhiteUs > 0) t += r.Gauss() * c.WhiteUs * 1000;
    if (c.FlickerPhaseUs > 0) t += phase.Next() * c.FlickerPhaseUs * 1000;
    if (c.WanderPct > 0) walk += period * c.WanderPct / 100 * r.Gauss();
    at[i] = t;
  }
  const auto onGrid = [&](double t) {
    if (c.GridUs > 0) t = std::floor((t - gridPhase) / (c.GridUs * 1000)) * c.GridUs * 1000 + gridPhase;
    if (c.FrameUs > 0) t = std::floor(t / (c.FrameUs * 1000)) * c.FrameUs * 1000;
    return static_cast<std::int64_t>(std::llround(t));
  };
  s.FrameNs = c.FrameUs * 1000;
  s.Messages.push_back({kStartNs, 0xFA});
  s.SlotOf.push_back(-1);
  // A clock missing shows only as the gap before the next one that came: before the first clock,
  // or after the last, none does.
  std::int64_t unseen = 0;
  const auto put = [&](std::int64_t t, std::int64_t slot) {
    s.Messages.push_back({t, 0xF8});
    s.SlotOf.push_back(slot);
    if (slot >= 0) s.Missing += std::exchange(unseen, 0);
  };
  bool anyPut = false;
  for (std::size_t i = 0; i < n; ++i) {
    const auto slot = static_cast<std::int64_t>(i);
    if (c.MissingP > 0 && r.Chance(c.MissingP)) {
      if (anyPut) ++unseen;
      continue;
    }
    // Held back: this clock and the next ones of the burst come with the one after them.
    if (i + 1 < n && ((c.LateP > 0 && r.Chance(c.LateP)) || (c.BurstP > 0 && r.Chance(c.BurstP)))) {
      const std::size_t held = c.BurstP > 0 ? static_cast<std::size_t>(c.BurstLength) : 1;
      const std::size_t with = std::min(i + held, n - 1);
      const std::int64_t t = onGrid(at[with]);
      for (std::size_t k = i; k <= with; ++k) put(t, static_cast<std::int64_t>(k));
      // Before any clock came there is no gap to see: clocks at one time are, to anyone who sees
      // only the messages, one sent several times.
      (anyPut ? s.Late : s.Duplicate) += static_cast<std::int64_t>(with - i);
      anyPut = true;
      i = with;
      continue;
    }
    const std::int64_t t = onGrid(at[i]);
    put(t, slot);
    anyPut = true;
    if (c.DuplicateP > 0 && r.Chance(c.DuplicateP)) {
      const double within = std::min(c.DuplicateWithinUs * 1000, PeriodNs(c.Bpm) / 5);
      put(t + static_cast<std::int64_t>(r.Uniform(0, within)), -1);
      ++s.Duplicate;
    }
    if (c.ExtraP > 0 && i + 1 < n && r.Chance(c.ExtraP)) {
      put(onGrid((at[i] + at[i + 1]) / 2), -1);
      ++s.Extra;
    }
  }
  s.Messages.push_back({static_cast<std::int64_t>(end), 0xFC});
  s.SlotOf.push_back(-1);
  // In time order (a jitter of ms at a fast tempo can swap two clocks: both are still clocks).
  std::vector<std::size_t> order(s.Messages.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return s.Messages[a].TimeNs < s.Messages[b].TimeNs; });
  Stream sorted = s;
  for (std::size_t i = 0; i < order.size(); ++i) {
    sorted.Messages[i] = s.Messages[order[i]];
    sorted.SlotOf[i] = s.SlotOf[order[i]];
  }
  return sorted;
}

double TrueBpm(const Stream& s, double fromNs, double toNs) {
  const auto a = std::lower_bound(s.DueNs.begin(), s.DueNs.end(), fromNs);
  auto b = std::upper_bound(s.DueNs.begin(), s.DueNs.end(), toNs);
  if (b == s.DueNs.begin()) return 0;
  --b;
  if (b <= a) return 0;
  for (const std::vector<std::int64_t>* at : {&s.ChangesNs, &s.Kinks}) {
    for (std::int64_t change : *at) {
      if (*a < static_cast<double>(change) && static_cast<double>(change) < *b) return 0;
    }
  }
  const double slots = static_cast<double>(b - a);
  return 60e9 / (24 * (*b - *a) / slots);
}

double TrueBpmBetween(const Stream& s, double firstNs, double lastNs) {
  const auto nearest = [&](double t) {
    const auto after = std::lower_bound(s.DueNs.begin(), s.DueNs.end(), t);
    if (after == s.DueNs.end()) return s.DueNs.size() - 1;
    if (after == s.DueNs.begin()) return std::size_t{0};
    return static_cast<std::size_t>((t - *(after - 1) < *after - t ? after - 1 : after) - s.DueNs.begin());
  };
  if (s.DueNs.size() < 2) return 0;
  const std::size_t a = nearest(firstNs), b = nearest(lastNs);
  if (b <= a) return 0;
  return TrueBpm(s, s.DueNs[a], s.DueNs[b]);
}

void Replay(analysis::ClockAnalyser& A, const Stream& S, const std::function<void(std::int64_t)>& Report) {
  if (S.Messages.empty()) return;
  const std::int64_t start = S.Messages.front().TimeNs;
  std::int64_t nextReport = start + kReportNs, nextCheck = start + kCheckNs;
  const auto advance = [&](std::int64_t to) {
    for (;;) {
      const std::int64_t next = std::min(nextCheck, nextReport);
      if (next > to) return;
      if (next == nextReport) {
        Report(nextReport);
        nextReport += kReportNs;
        continue;
      }
      // The looks that can find nothing are passed over, as the probe's replay does.
      if (const std::int64_t due = A.NextPollNs(); due > nextCheck) {
        const std::int64_t target = due > to ? to + 1 : due;
        nextCheck += (target - nextCheck + kCheckNs - 1) / kCheckNs * kCheckNs;
        continue;
      }
      A.Poll(nextCheck);
      nextCheck += kCheckNs;
    }
  };
  for (const TimedMessage& m : S.Messages) {
    advance(m.TimeNs);
    A.Feed(m.TimeNs, m.Data(), m.Size());
  }
  advance(S.Messages.back().TimeNs);
  A.Finish(S.Messages.back().TimeNs);
  Report(S.Messages.back().TimeNs);
}

Verdict Judge(const Case& /*c*/, const Stream& s, bool verbose) {
  analysis::ClockAnalyser a;
  // Times on our own time base's frames, as a JACK port's are: the analysis knows its frame.
  a.SetTimeBaseFrame(s.FrameNs);
  Verdict v;
  v.Missing = s.Missing, v.Extra = s.Extra, v.Duplicate = s.Duplicate, v.Late = s.Late;
  const std::int64_t start = s.Messages.front().TimeNs;
  std::vector<analysis::Event> events(4096);
  std::string lastLabel;
  bool labelled = false;
  const auto report = [&](std::int64_t now) {
    a.Poll(now);
    for (std::size_t k; (k = a.TakeEvents(events.data(), events.size())) > 0;) {
      for (std::size_t i = 0; i < k; ++i) {
        const analysis::Event& e = events[i];
        if (verbose && e.Kind != analysis::EventKind::TempoChange && e.Kind != analysis::EventKind::Ramp && e.Kind != analysis::EventKind::Start &&
            e.Kind != analysis::EventKind::Stop) {
          std::printf("  %9.6f s  %s %lld\n", static_cast<double>(e.TimeNs - start) * 1e-9, analysis::EventName(e.Kind), static_cast<long long>(e.Value));
        }
        if (e.Kind != analysis::EventKind::TempoChange && e.Kind != analysis::EventKind::Ramp) continue;
        if (!s.ChangesNs.empty() && v.FoundAfterS < 0 && e.FoundNs >= s.ChangesNs.front()) {
          v.FoundAfterS = static_cast<double>(e.FoundNs - s.ChangesNs.front()) * 1e-9;
        }
        if (e.Kind == analysis::EventKind::Ramp) {
          ++v.RampEvents;
          v.RampLinear = e.Linear;
        } else {
          ++v.StepEvents;
        }
        if (verbose) {
          std::printf("  %9.3f s  %s %.4f -> %.4f BPM (found %.3f s, began %.3f s, %s)\n", static_cast<double>(e.TimeNs - start) * 1e-9,
                      analysis::EventName(e.Kind), e.PreviousBpm, e.Bpm, static_cast<double>(e.FoundNs - start) * 1e-9,
                      static_cast<double>(e.BeganNs - start) * 1e-9, e.Kind == analysis::EventKind::Ramp ? (e.Linear ? "linear" : "not linear") : "step");
        }
      }
    }
    const analysis::Tempo t = a.CurrentTempo();
    a.TakeReport();
    const double sinceS = static_cast<double>(now - start) * 1e-9;
    const bool stated = t.FitClocks >= 3 && (t.State == analysis::FitState::Locked || t.State == analysis::FitState::Locking);
    double truth = 0, z = NAN;
    if (stated) {
      // The fit's first and last clocks by the slots due nearest them.
      const auto last = static_cast<double>(t.FitLastNs);
      truth = TrueBpmBetween(s, last - t.FitSpanS * 1e9, last);
      if (truth > 0) {
        const double error = std::abs(t.Bpm - truth);
        z = t.StderrBpm > 0 ? error / t.StderrBpm : (error == 0 ? 0 : INFINITY);
        ++v.Reports;
        v.Covered += z <= 2;
        if (z > v.WorstZ) v.WorstZ = z, v.WorstZAtS = sinceS;
      }
    }
    if (t.FitClocks >= 3) {
      // The label as it is said: the model, and a grid by what it is (our frame, or its size
      // and likely cause as the report words it: a cell estimated a ns apart is the same grid).
      std::string label = analysis::NoiseModelName(t.Noise);
      if (t.GridUs > 0) label.append(" ").append(t.GridIsTimeBase ? std::string("our frame") : analysis::GridCause(t.GridUs));
      if (sinceS > kLabelAfterS) {
        if (labelled && label != lastLabel) {
          ++v.LabelChanges;
          if (v.Labels.size() < 200) v.Labels += (v.Labels.empty() ? lastLabel : std::string()) + " > " + label;
        }
        lastLabel = label;
        labelled = true;
      }
    }
    if (verbose) {
      std::printf("  %9.3f s  %-8s %12.6f +- %.3g BPM  truth %12.6f  z %6.2f  %s grid %.3f  fit %lld clocks %.1f s  "
                  "missing %lld extra %lld dup %lld late %lld out %lld\n",
                  sinceS, analysis::FitStateName(t.State), t.Bpm, t.StderrBpm, truth, z, analysis::NoiseModelName(t.Noise), t.GridUs,
                  static_cast<long long>(t.FitClocks), t.FitSpanS, static_cast<long long>(a.Count().Missing),
                  static_cast<long long>(a.Count().Extra), static_cast<long long>(a.Count().Duplicate),
                  static_cast<long long>(a.Count().Late), static_cast<long long>(a.Count().Outliers));
    }
  };
  Replay(a, s, report);
  for (const analysis::Stretch& st : a.StretchesSoFar()) {
    if (st.Clocks < 24) continue;
    const double truth = TrueBpmBetween(s, static_cast<double>(st.FromNs), static_cast<double>(st.ToNs));
    if (verbose) {
      std::printf("  stretch %.3f-%.3f s: %.6f +- %.3g BPM (%s, %lld clocks), truth %.6f\n", static_cast<double>(st.FromNs - start) * 1e-9,
                  static_cast<double>(st.ToNs - start) * 1e-9, st.Bpm, st.StderrBpm, analysis::NoiseModelName(st.Noise),
                  static_cast<long long>(st.Clocks), truth);
    }
    if (!(truth > 0)) continue;
    const double z = st.StderrBpm > 0 ? std::abs(st.Bpm - truth) / st.StderrBpm : (st.Bpm == truth ? 0 : INFINITY);
    ++v.Segments;
    v.SegmentsCovered += z <= 2;
    v.WorstSegmentZ = std::max(v.WorstSegmentZ, z);
  }
  v.Counted = a.Count();
  v.Clocks = v.Counted.Clocks;
  // A ramp told is a change of tempo as much as a step is: on a steady clock, a false one.
  v.TempoChanges = v.Counted.TempoChanges + v.Counted.Ramps;
  const auto off = [&](const char* what, std::int64_t counted, std::int64_t made) {
    if (std::abs(counted - made) <= CountTolerance(made)) return;
    v.CountsOk = false;
    v.CountsText += Printf("%s%s %lld of %lld", v.CountsText.empty() ? "" : ", ", what, static_cast<long long>(counted), static_cast<long long>(made));
  };
  off("missing", v.Counted.Missing, s.Missing);
  off("extra", v.Counted.Extra, s.Extra);
  off("duplicate", v.Counted.Duplicate, s.Duplicate);
  off("late", v.Counted.Late, s.Late);
  if (verbose) {
    std::printf("  counted: missing %lld/%lld extra %lld/%lld duplicate %lld/%lld late %lld/%lld, outliers %lld, tempo changes %lld\n",
                static_cast<long long>(v.Counted.Missing), static_cast<long long>(s.Missing), static_cast<long long>(v.Counted.Extra),
                static_cast<long long>(s.Extra), static_cast<long long>(v.Counted.Duplicate), static_cast<long long>(s.Duplicate),
                static_cast<long long>(v.Counted.Late), static_cast<long long>(s.Late), static_cast<long long>(v.Counted.Outliers),
                static_cast<long long>(v.TempoChanges));
  }
  return v;
}

}  // namespace zorven::test::sweep
