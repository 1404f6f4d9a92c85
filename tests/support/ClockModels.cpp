/*
 * Generates MIDI clock streams with chosen faults, along with the true tempo of each stretch, and
 * times how soon one clock follows another after a step. Make has Schedule lay out the sender's
 * ideal timeline, then walks it once, moving each clock to real time and dropping, holding or
 * doubling it as Faults asks. The truth is gathered in the same walk but without white jitter,
 * grid or lost clocks, so TrueBpmAt answers from a reference they cannot disturb. One random
 * generator runs through both steps, so adding or reordering a draw changes the stream a seed
 * gives.
 */
#include "support/ClockModels.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace zorven::test {
namespace {

constexpr double kNsPerS = 1e9;
constexpr std::int64_t kStartNs = 1'000'000'000;  // the Start, 1 s into the stream
constexpr double kRampStepS = 0.05;               // a ramp's truth, in stretches of 50 ms

double PeriodNs(double bpm) { return 60.0 * kNsPerS / (24.0 * bpm); }

// The sender's own view, before its crystal, its jitter and its transport: when each clock is
// due (ns from the Start) and the tempo it is due at, and its transport messages.
struct Due {
  double AtNs;
  double Bpm;
  std::uint8_t Status;  // 0xF8, or a transport message
};

std::vector<Due> Schedule(const ClockModel& m, std::mt19937_64& random) {
  std::normal_distribution<double> gauss(0, 1);
  std::vector<ClockScript> script = m.Script;
  // Entries are consumed front to back by next, so they must be in time order. The copy is not
  // altered after this, which keeps the ramp pointer into it valid.
  std::sort(script.begin(), script.end(), [](const ClockScript& a, const ClockScript& b) { return a.AtS < b.AtS; });
  std::vector<Due> due;
  due.push_back({0, m.Bpm, 0xFA});
  double bpm = m.Bpm;
  double t = std::uniform_real_distribution<double>(0.2e6, 2e6)(random);  // the first clock, 0.2-2 ms after the Start
  std::size_t next = 0;
  const double end = m.Seconds * kNsPerS;
  const ClockScript* ramp = nullptr;
  double rampFrom = 0;
  while (t < end) {
    // An entry takes effect at the first clock due at or after its time, not at the time itself. A
    // pause moves t on, so a later entry can fall due in the same pass.
    while (next < script.size() && t >= script[next].AtS * kNsPerS) {
      const ClockScript& s = script[next++];
      switch (s.What) {
        case ClockScript::Step: bpm = s.Bpm; break;
        case ClockScript::Ramp:
          ramp = &s;
          rampFrom = bpm;
          break;
        case ClockScript::Pause:
          if (s.WithStop) due.push_back({t, bpm, 0xFC});
          // The silence is added to the period already counted: at 120 BPM a 20 ms pause leaves
          // about 40.8 ms between clocks. The tempo stays as it was.
          t += s.ForS * kNsPerS;
          if (s.WithStop) due.push_back({t - 0.5e6, bpm, 0xFB});
          break;
        case ClockScript::StopStart:
          due.push_back({t, bpm, 0xFC});
          t += s.ForS * kNsPerS;
          bpm = s.Bpm;
          due.push_back({t - 1e6, bpm, 0xFA});
          break;
      }
    }
    if (ramp != nullptr) {
      // The tempo is linear in time from the one in force when the ramp began: 120 to 130 over 10
      // s stands at 125 after 5 s. From f = 1 it is set to the target itself, so later clocks
      // compare equal and form one stretch.
      const double f = (t / kNsPerS - ramp->AtS) / ramp->ForS;
      if (f >= 1) {
        bpm = ramp->Bpm;
        ramp = nullptr;
      } else {
        bpm = rampFrom + (ramp->Bpm - rampFrom) * f;
      }
    }
    due.push_back({t, bpm, 0xF8});
    // Wander scales the period, so its errors add up from clock to clock as a random walk, unlike
    // white jitter, which Make adds to each time on its own. At 120 BPM, 1 % is about 0.21 ms per
    // clock.
    t += PeriodNs(bpm) * (1 + m.Faults.WanderPercent / 100 * gauss(random));
  }
  due.push_back({end, bpm, 0xFC});
  return due;
}

}  // namespace

// A pause does not count against steadiness, since the clocks resume at the same tempo.
bool ClockModel::Steady() const {
  return std::none_of(Script.begin(), Script.end(), [](const ClockScript& s) { return s.What == ClockScript::Step || s.What == ClockScript::Ramp || s.What == ClockScript::StopStart; });
}

ClockStream ClockModel::Make(unsigned Seed) const {
  std::mt19937_64 random(Seed * 7919u + 17u);
  std::normal_distribution<double> gauss(0, 1);
  std::uniform_real_distribution<double> unit(0, 1);
  const std::vector<Due> due = Schedule(*this, random);
  ClockStream s;
  s.GridUs = Faults.GridUs;
  // A positive Ppm is a fast sender: real times shrink, and the true tempo is raised by the same
  // factor in close. At 50 ppm, 120 BPM is truly 120.006.
  const double crystal = 1.0 / (1.0 + Faults.Ppm * 1e-6);  // real ns per sender ns
  const double gridPhase = unit(random) * Faults.GridUs * 1000;
  // Real time of a sender's time, with its white jitter, on its grid.
  const auto real = [&](double senderNs, bool jitter) {
    // Jitter goes in before the grid, so the result still lies on a grid line. Rounding is
    // downwards: with a 1 ms grid at phase 0.3 ms, 1000.9 ms becomes 1000.3 ms.
    double t = static_cast<double>(kStartNs) + senderNs * crystal;
    if (jitter && Faults.WhiteUs > 0) t += gauss(random) * Faults.WhiteUs * 1000;
    if (Faults.GridUs > 0) {
      const double g = Faults.GridUs * 1000;
      t = std::floor((t - gridPhase) / g) * g + gridPhase;
    }
    return static_cast<std::int64_t>(std::llround(t));
  };

  // The truth: a stretch per run of clocks at one tempo, ending where the clocks pause or stop
  // (at the last clock before) or the tempo changes (at the first clock of the new one). A ramp
  // changes its tempo at every clock: a stretch each.
  const auto realNs = [&](double senderNs) { return static_cast<std::int64_t>(std::llround(static_cast<double>(kStartNs) + senderNs * crystal)); };
  bool open = false, transportSince = false;
  double openBpm = 0, lastClock = 0;
  std::int64_t openFrom = 0;
  const auto close = [&](std::int64_t to) {
    // A stretch needs some length, so a lone clock before a pause leaves none.
    if (open && to > openFrom) s.Truth.push_back({openFrom, to, openBpm * (1.0 + Faults.Ppm * 1e-6)});
    open = false;
  };
  std::int64_t lateHeld = -1;  // a late clock, held for the next one's time
  std::int64_t clockIndex = 0;
  for (const Due& d : due) {
    if (d.Status != 0xF8) {
      transportSince = true;
      s.Messages.push_back({realNs(d.AtNs), d.Status});
      continue;
    }
    // This test must come before the tempo test: after a stop and a start at a new tempo, the old
    // stretch has to end at its last clock, not reach across the silence. At 120 BPM the limit is
    // 62.5 ms, so a 60 ms pause (a gap of 80.8 ms) splits the truth and a 20 ms one does not.
    if (open && (transportSince || d.AtNs - lastClock > 3 * PeriodNs(d.Bpm))) close(realNs(lastClock));
    if (open && d.Bpm != openBpm) close(realNs(d.AtNs));
    transportSince = false;
    if (!open) {
      open = true;
      openBpm = d.Bpm;
      openFrom = realNs(d.AtNs);
    }
    // Updated before any clock is dropped, so a missing clock neither splits nor shortens the
    // truth.
    lastClock = d.AtNs;
    ++clockIndex;
    // The chance is tested before drawing, so a model without this fault uses up no random number
    // here.
    if (Faults.MissingP > 0 && unit(random) < Faults.MissingP) {
      ++s.Missing;
      continue;
    }
    const std::int64_t at = real(d.AtNs, true);
    // Only whether a clock is held matters here; it goes out at this clock's time, giving two
    // messages at one time. If this clock is missing, the held one waits for the next that is
    // sent.
    if (lateHeld >= 0) {
      // The late clock comes now, just before this one.
      s.Messages.push_back({at, 0xF8});
      lateHeld = -1;
    } else if (Faults.LateEvery > 0 && clockIndex % Faults.LateEvery == 0) {
      ++s.Late;
      lateHeld = at;
      continue;
    }
    s.Messages.push_back({at, 0xF8});
    if (Faults.DuplicateP > 0 && unit(random) < Faults.DuplicateP) {
      ++s.Duplicate;
      s.Messages.push_back({at, 0xF8});
    }
    if (Faults.ExtraP > 0 && unit(random) < Faults.ExtraP) {
      ++s.Extra;
      // The extra clock falls half a period later, 10.4 ms at 120 BPM, on the grid but without
      // jitter.
      s.Messages.push_back({real(d.AtNs + PeriodNs(d.Bpm) / 2, false), 0xF8});
    }
  }
  close(realNs(lastClock));
  // Jitter and extra clocks can leave messages out of order. The stable sort keeps those with
  // equal times, such as duplicates, in the order they were added.
  std::stable_sort(s.Messages.begin(), s.Messages.end(), [](const TimedMessage& a, const TimedMessage& b) { return a.TimeNs < b.TimeNs; });
  return s;
}

double TrueBpmAt(const ClockStream& S, std::int64_t TimeNs) {
  for (const TrueStretch& t : S.Truth) {
    // Both ends count, so at a tempo change, where two stretches share a time, the earlier one
    // answers. Between stretches the result is 0.
    if (TimeNs >= t.FromNs && TimeNs <= t.ToNs) return t.Bpm;
  }
  return 0;
}

std::vector<ClockModel> ClockModels() {
  using S = ClockScript;
  // A sender's audio period as a grid, in us.
  const auto period = [](double frames, double rate) { return frames * 1e6 / rate; };
  // Faults not named keep their defaults, and the names must follow the order of their
  // declaration. A period of 1024 frames at 48 kHz is 21.33 ms, so at 400 BPM (6.25 ms a clock)
  // three or four clocks land on one grid time.
  return {
      {"perfect_120", 120, 30, {}, {}},
      {"white_20us_120", 120, 30, {.WhiteUs = 20}, {}},
      {"white_1ms_30", 30, 40, {.WhiteUs = 1000}, {}},
      {"white_1ms_120", 120, 30, {.WhiteUs = 1000}, {}},
      {"white_1ms_300", 300, 30, {.WhiteUs = 1000}, {}},
      {"wander_0.1pct_120", 120, 30, {.WanderPercent = 0.1}, {}},
      {"wander_1pct_120", 120, 30, {.WanderPercent = 1}, {}},
      {"wander_1pct_300", 300, 30, {.WanderPercent = 1}, {}},
      {"wander_10pct_120", 120, 30, {.WanderPercent = 10}, {}},
      {"wander_1pct_white_100us_163", 163, 30, {.WhiteUs = 100, .WanderPercent = 1}, {}},
      {"grid_1ms_usb_120", 120, 30, {.GridUs = 1000}, {}},
      {"grid_125us_usb_133.7", 133.7, 30, {.GridUs = 125}, {}},
      {"grid_32fr_96k_200", 200, 30, {.GridUs = period(32, 96000)}, {}},
      {"grid_256fr_48k_120", 120, 30, {.GridUs = period(256, 48000)}, {}},
      {"grid_256fr_48k_116", 116, 30, {.GridUs = period(256, 48000)}, {}},
      {"grid_1024fr_48k_120", 120, 30, {.GridUs = period(1024, 48000)}, {}},
      {"grid_1024fr_48k_60", 60, 30, {.GridUs = period(1024, 48000)}, {}},
      {"grid_2048fr_48k_60", 60, 30, {.GridUs = period(2048, 48000)}, {}},
      {"grid_2048fr_44k1_123.4", 123.4, 30, {.GridUs = period(2048, 44100)}, {}},
      {"grid_1024fr_48k_400", 400, 30, {.GridUs = period(1024, 48000)}, {}},
      {"duplicate_1pct_120", 120, 30, {.WhiteUs = 20, .DuplicateP = 0.01}, {}},
      {"late_every_48_120", 120, 30, {.WhiteUs = 20, .LateEvery = 48}, {}},
      {"missing_1pct_120", 120, 30, {.WhiteUs = 20, .MissingP = 0.01}, {}},
      {"perfect_missing_0.2pct_120", 120, 30, {.MissingP = 0.002}, {}},
      {"extra_1pct_120", 120, 30, {.WhiteUs = 20, .ExtraP = 0.01}, {}},
      {"step_0.5pct_120", 120, 30, {.WhiteUs = 20}, {{S::Step, 15, 120.6}}, 0.5},
      {"step_2pct_120", 120, 30, {.WhiteUs = 20}, {{S::Step, 15, 122.4}}, 0.5},
      {"step_10pct_120", 120, 30, {.WhiteUs = 20}, {{S::Step, 15, 132}}, 0.5},
      {"step_1pct_wander_1pct_120", 120, 30, {.WanderPercent = 1}, {{S::Step, 15, 121.2}}, 2},
      {"step_0.5pct_wander_1pct_120", 120, 40, {.WanderPercent = 1}, {{S::Step, 15, 120.6}}, 5},
      {"ramp_120_to_130_in_10s", 120, 35, {.WhiteUs = 20}, {{S::Ramp, 10, 130, 10}}},
      {"pause_20ms_120", 120, 30, {.WhiteUs = 20}, {{S::Pause, 10, 0, 0.020}}},
      {"pause_60ms_120", 120, 30, {.WhiteUs = 20}, {{S::Pause, 10, 0, 0.060}}},
      {"pause_40ms_stop_120", 120, 30, {.WhiteUs = 20}, {{S::Pause, 10, 0, 0.040, true}}},
      {"stop_start_120_then_90", 120, 30, {.WhiteUs = 20}, {{S::StopStart, 12, 90, 2}}},
      {"slow_20", 20, 60, {.WhiteUs = 20}, {}},
      {"fast_400", 400, 30, {.WhiteUs = 20}, {}},
      {"crystal_50ppm_120", 120, 30, {.WhiteUs = 20, .Ppm = 50}, {}},
  };
}

// Gives the seconds from StepAt to the start of the first 24 intervals in a row, one quarter note,
// in which Theirs matches Ours within 1 %, or -1 if there is no such run. Ours must be ascending
// for the binary search; Rate is time units per second.
double FollowLockSeconds(const std::vector<std::int64_t>& Ours, const std::vector<std::int64_t>& Theirs, std::int64_t StepAt, double Rate) {
  int run = 0;
  for (std::size_t k = 1; k < Theirs.size() && Ours.size() >= 2; ++k) {
    auto i = static_cast<std::size_t>(std::lower_bound(Ours.begin(), Ours.end(), Theirs[k]) - Ours.begin());
    // Picks whichever of our clocks is nearest to theirs; a tie goes to the later one.
    if (i == Ours.size() || (i > 0 && Theirs[k] - Ours[i - 1] < Ours[i] - Theirs[k])) --i;
    if (i == 0 || Ours[i - 1] < StepAt) continue;  // an interval of ours from the step on
    const auto interval = static_cast<double>(Ours[i] - Ours[i - 1]);
    // One interval outside the limit starts the count again. With ours at 1000 units, 990 to 1010
    // pass.
    run = std::abs(static_cast<double>(Theirs[k] - Theirs[k - 1]) - interval) <= 0.01 * interval ? run + 1 : 0;
    if (run == 24) return static_cast<double>(Theirs[k - 24] - StepAt) / Rate;  // the run's first interval starts at k - 24
  }
  return -1;
}

}  // namespace zorven::test
