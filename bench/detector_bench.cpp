// Where the detector window's windows cut a real clock: bench_detector [choices, default 4]
//
// Starts a private server as the system tests do (jackd with 1,024-frame cycles, or PipeWire
// with ZORVEN_JACK_SERVER=pipewire, the program itself run under pw-jack) with
// jack_midi_clock -b 120 rolling, and lets the detector window's own code (TDaxMIDIMain,
// TTempoTimer and TMidiIn on the system driver, Qt's offscreen platform) listen to it as a user
// who chose the port, then chooses it again, Choices times in all, each time for 16 windows
// (a choice is at a phase of its own against the clock and the server's cycles). Beside it, a
// second input of the transport on the same port, as zorven-probe's session has it, gives each
// clock's own time and the moment it was delivered.
//
// The window's count of each window is read as its evaluation begins; each clock's delivery to
// the window and each evaluation are stamped on CLOCK_MONOTONIC as they come (no lock: the
// program says how often the two disagree, which a clock between the stamp and the count would
// make). Then each window is counted again: by the clocks' own times, and by their delivery to
// the second input, against the window's evaluations as they came and as they were due; and the
// probe's column (analysis::DetectorWindows on the second input's deliveries) is placed once at
// the window's own first evaluation, and once at a moment of its own in each choice's first
// second, as a probe started then would place it. Prints how often each count agrees with the
// window's, the spread of readings of each, the clocks' delivery against their own times, and
// the evaluations' lateness.

#include <QApplication>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <midi/Midi.h>
#include <vcl/Forms.h>
#include <vcl/UiQueue.h>

#include "Unit1.h"
#include "analysis/DetectorWindows.h"
#include "support/JackServer.h"

namespace {

// Filled within their reserved room by one thread each, read once both have stopped.
std::vector<std::int64_t> WindowDeliveries;  // ns, each clock as the window took it
struct Tick {
  std::int64_t AtNs;
  std::int32_t Count;  // what this evaluation takes out: the window that ends here
  int Choice;          // of which choice
};
std::atomic<int> Choice{-1};
std::vector<Tick> Ticks;

// The delivery thread of the window's port.
void Short(void*, TObject* sender, Byte status, Byte first, Byte second) {
  if (status == 0xF8 && WindowDeliveries.size() < WindowDeliveries.capacity()) WindowDeliveries.push_back(midi::NowNs());
  DaxMIDIMain->MidiIn1Short(sender, status, first, second);
}

// The timer thread.
void Timer(void*, TObject* sender, char tick) {
  if (Ticks.size() < Ticks.capacity()) Ticks.push_back({midi::NowNs(), ClocksInWindow.load(), Choice.load()});
  DaxMIDIMain->TempoTimer1Timer(sender, tick);
}

// The second input: each clock's own time and its delivery.
class Beside final : public midi::InputSink {
 public:
  struct Clock {
    std::int64_t OwnNs, DeliveredNs;
    std::uint32_t Frame;
  };
  Beside() { clocks_.reserve(1 << 20); }
  void Receive(std::int64_t t, const std::uint8_t* d, std::size_t n) override { ReceiveFramed(t, 0, d, n); }
  void ReceiveFramed(std::int64_t t, std::uint32_t frame, const std::uint8_t* d, std::size_t n) override {
    const std::int64_t now = midi::NowNs();
    if (n == 1 && d[0] == 0xF8 && clocks_.size() < clocks_.capacity()) clocks_.push_back({t, now, frame});
  }
  const std::vector<Clock>& Clocks() const { return clocks_; }

 private:
  std::vector<Clock> clocks_;
};

// How many of Times lie in [From, To).
long long CountIn(const std::vector<std::int64_t>& times, std::int64_t from, std::int64_t to) {
  return std::lower_bound(times.begin(), times.end(), to) - std::lower_bound(times.begin(), times.end(), from);
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(std::min<double>(static_cast<double>(v.size() - 1), std::floor(p * static_cast<double>(v.size() - 1) + 0.5)))];
}

// The column's readings, placed at First, over the deliveries Delivered: each window's count
// from the second to the Windows + 1st.
std::vector<long long> Column(const std::vector<std::int64_t>& delivered, std::int64_t first, int windows) {
  analysis::DetectorWindows w(first);
  std::vector<long long> out;
  for (const std::int64_t t : delivered) {
    w.Clock(t);
    while (static_cast<std::int64_t>(out.size()) < w.Readout().Windows) out.push_back(w.Readout().LastCount);
    if (static_cast<int>(out.size()) >= windows + 1) break;
  }
  if (!out.empty()) out.erase(out.begin());  // the first begins while the choice settles
  out.resize(std::min<std::size_t>(out.size(), static_cast<std::size_t>(windows)));
  return out;
}

std::string Spread(const std::vector<long long>& readings) {
  std::map<long long, int> n;
  for (long long r : readings) ++n[r];
  std::string s;
  for (const auto& [value, count] : n) {
    char part[64];
    std::snprintf(part, sizeof part, "%s%lld: %d (%.1f %%)", s.empty() ? "" : ", ", value, count,
                  100.0 * count / static_cast<double>(readings.size()));
    s += part;
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const int choices = argc > 1 ? std::max(1, std::atoi(argv[1])) : 4;
  constexpr int kWindows = 16;  // a choice's windows that are counted, after its first
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  WindowDeliveries.reserve(1 << 20);
  Ticks.reserve(1 << 16);
  auto server = std::make_unique<zorven::test::JackServer>();
  if (!server->Up()) return 1;
  const std::string port = server->StartClock({"-b", "120", "-B"});
  server->Transport("play");

  Application->Initialize();
  Application->CreateForm(DaxMIDIMain);
  DaxMIDIMain->MidiIn1->SetOnShort(TMidiInShortEvent(nullptr, &Short));
  DaxMIDIMain->TempoTimer1->SetOnTimer(TTempoTimerEvent(nullptr, &Timer));
  const int item = DaxMIDIMain->MIDIInComboBox->Items()->IndexOf(port.c_str());
  if (item < 0) {
    std::fprintf(stderr, "bench_detector: %s is not in the window's list\n", port.c_str());
    return 1;
  }
  Beside beside;
  midi::Result why = midi::Result::Failed;
  std::unique_ptr<midi::Input> input;
  for (const midi::Port& p : midi::InputCensus().Ports) {
    if (p.Name == port) input = midi::OpenInput(p, "Beside", beside, why);
  }
  if (!input) {
    std::fprintf(stderr, "bench_detector: cannot open %s beside the window: %s\n", port.c_str(), midi::ResultText(why));
    return 1;
  }
  // Each choice after a pause of its own (0 to 1 s), for (2 + kWindows) windows.
  std::vector<std::int64_t> chosenAt(static_cast<std::size_t>(choices)), ownAt(static_cast<std::size_t>(choices));
  std::mt19937 random(static_cast<unsigned>(midi::NowNs()));
  for (int c = 0; c < choices; ++c) {
    QTimer::singleShot(static_cast<int>(random() % 1000), [] { QApplication::quit(); });
    QApplication::exec();
    Choice = c;
    DaxMIDIMain->MIDIInComboBox->UserSelected(item);
    chosenAt[static_cast<std::size_t>(c)] = midi::NowNs();
    ownAt[static_cast<std::size_t>(c)] = chosenAt[static_cast<std::size_t>(c)] + static_cast<std::int64_t>(random() % 1'000'000'000);
    QTimer::singleShot(2500 * (kWindows + 2), [] { QApplication::quit(); });
    QApplication::exec();
    DaxMIDIMain->MIDIInComboBox->UserSelected(DaxMIDIMain->MidiIn1->NumDevs());  // "None"
  }
  input.reset();
  server.reset();  // clients first, then the server, each waited for

  const std::vector<Beside::Clock>& clocks = beside.Clocks();
  std::vector<std::int64_t> own, delivered;
  for (const Beside::Clock& c : clocks) {
    own.push_back(c.OwnNs);
    delivered.push_back(c.DeliveredNs);
  }
  std::sort(own.begin(), own.end());
  std::sort(delivered.begin(), delivered.end());
  std::vector<double> ageUs;  // delivery against own time
  for (const Beside::Clock& c : clocks) ageUs.push_back(static_cast<double>(c.DeliveredNs - c.OwnNs) / 1e3);

  std::vector<long long> byWindow, byOwn, byDelivery, byDue, analyser, aligned, column;
  std::vector<double> lateUs;
  int ownOff = 0, deliveryOff = 0, dueOff = 0, windowOff = 0, alignedOff = 0;
  for (int c = 0; c < choices; ++c) {
    std::vector<Tick> ticks;
    for (const Tick& t : Ticks) {
      if (t.Choice == c) ticks.push_back(t);
    }
    if (ticks.size() < kWindows + 2) {
      std::fprintf(stderr, "bench_detector: choice %d had %zu evaluations\n", c, ticks.size());
      return 1;
    }
    // The timer's schedule began inside the choice: evaluation K was due 5 + 2500 K ms after
    // it, taken as the earliest that no evaluation contradicts.
    std::int64_t start = chosenAt[static_cast<std::size_t>(c)];
    for (std::size_t k = 0; k < ticks.size(); ++k) start = std::min<std::int64_t>(start, ticks[k].AtNs - 5'000'000 - 2'500'000'000LL * static_cast<std::int64_t>(k));
    for (std::size_t k = 0; k < ticks.size(); ++k) {
      lateUs.push_back(static_cast<double>(ticks[k].AtNs - (start + 5'000'000 + 2'500'000'000LL * static_cast<std::int64_t>(k))) / 1e3);
    }
    const std::vector<long long> here = Column(delivered, ticks[0].AtNs, kWindows);
    const std::vector<long long> there = Column(delivered, ownAt[static_cast<std::size_t>(c)] + analysis::DetectorWindows::kFirstEvaluationNs, kWindows);
    column.insert(column.end(), there.begin(), there.end());
    // Window K runs from evaluation K to K + 1; the first evaluation only starts the first, and
    // the first full window is left out too (the second input's clocks may begin in it).
    for (std::size_t k = 1; k <= kWindows; ++k) {
      const std::int64_t from = ticks[k].AtNs, to = ticks[k + 1].AtNs;
      const long long counted = ticks[k + 1].Count;
      const long long mine = CountIn(WindowDeliveries, from, to);
      const long long o = CountIn(own, from, to);
      const long long d = CountIn(delivered, from, to);
      const std::int64_t dueFrom = start + 5'000'000 + 2'500'000'000LL * static_cast<std::int64_t>(k);
      const long long due = CountIn(delivered, dueFrom, dueFrom + 2'500'000'000LL);
      byWindow.push_back(counted);
      byOwn.push_back(o);
      byDelivery.push_back(d);
      byDue.push_back(due);
      if (k - 1 < here.size()) {
        aligned.push_back(here[k - 1]);
        alignedOff += here[k - 1] != counted;
      }
      windowOff += mine != counted;
      ownOff += o != counted;
      deliveryOff += d != counted;
      dueOff += due != counted;
    }
  }
  // The analyser's own read-out: the clocks' own times, from half way between the first two.
  {
    analysis::DetectorWindows w;
    std::int64_t windows = 0;
    for (std::int64_t t : own) {
      w.Clock(t);
      if (w.Readout().Windows > windows) {
        windows = w.Readout().Windows;
        analyser.push_back(w.Readout().LastCount);
      }
    }
  }
  const std::size_t n = byWindow.size();
  std::printf("server %s, %d choices of %s in the detector window, %zu windows\n", zorven::test::JackServer::PipeWire() ? "PipeWire" : "jackd",
              choices, port.c_str(), n);
  std::printf("the window read:                                   %s\n", Spread(byWindow).c_str());
  std::printf("the column, placed as a probe started then:         %s\n", Spread(column).c_str());
  std::printf("the column, placed at the window's own evaluations: %s; %d of %zu windows differ from the window\n", Spread(aligned).c_str(),
              alignedOff, aligned.size());
  std::printf("the clocks' own times, from half way between the first two (the analyser's own read-out): %s\n", Spread(analyser).c_str());
  std::printf("counted by own times between the evaluations:      %s; %d differ\n", Spread(byOwn).c_str(), ownOff);
  std::printf("counted by delivery between the evaluations:       %s; %d differ\n", Spread(byDelivery).c_str(), deliveryOff);
  std::printf("counted by delivery between the evaluations as due: %s; %d differ\n", Spread(byDue).c_str(), dueOff);
  std::printf("the window's own deliveries between its evaluations differ from its count in %d windows (0: the stamps are exact)\n", windowOff);
  std::printf("delivery after own time, us: min %.1f, p1 %.1f, median %.1f, p99 %.1f, max %.1f (%zu clocks)\n", Percentile(ageUs, 0),
              Percentile(ageUs, 0.01), Percentile(ageUs, 0.5), Percentile(ageUs, 0.99), Percentile(ageUs, 1), ageUs.size());
  std::printf("evaluations late against their schedule, us: min %.1f, median %.1f, p99 %.1f, max %.1f (%zu)\n", Percentile(lateUs, 0),
              Percentile(lateUs, 0.5), Percentile(lateUs, 0.99), Percentile(lateUs, 1), lateUs.size());
  std::fflush(stdout);
  std::_Exit(0);  // the window goes with the process
}
