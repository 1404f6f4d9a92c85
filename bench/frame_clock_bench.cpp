// The time base of JACK events (platform/midi/detail/FrameClock.h) on a real server, and again
// offline from what that server gave:
//
//   bench_frame_clock record FILE [seconds, default 20] [--hold MS]
//     a private jackd (dummy driver, 48 kHz, 256 frames; named by ZORVEN_BENCH_SERVER) with
//     jack_midi_clock at 120 BPM: every cycle's first frame, when a process callback of our own
//     ran (CLOCK_MONOTONIC, as the input driver reads it), the server's own cycle times, each
//     clock's frame, and each xrun the server reported, one a line into FILE; --hold: the
//     server held still (SIGSTOP) for MS half-way
//   bench_frame_clock replay FILE [--trace] [--cycles] [--exact]
//     the same cycles through a FrameClock as the input driver feeds it (--exact: the server's
//     cycle times as the points, as on PipeWire): the clocks' intervals by the times it gives,
//     their s.d. over all of them and over those that are the time base's alone (as
//     bench_transport tells them), the worst ones and where, the restarts; --trace prints every
//     block, the fitted line, every restart and the slew as they come, --cycles each cycle's
//     wake-up against the time given to its first frame.
//
// A clock on exact frames has one interval (1,000 frames at 120 BPM and 48 kHz, 20,833.33 us):
// any spread of the intervals by our times is the time base's, apart from the time an xrun
// really lost between two clocks.

#include <jack/jack.h>
#include <jack/midiport.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <midi/Midi.h>

#include "midi/detail/FrameClock.h"
#include "support/Processes.h"

namespace {

using midi::detail::FrameClock;
using midi::detail::HeldEvents;
using zorven::test::Process;
using zorven::test::Run;
using zorven::test::WaitFor;

constexpr double kRate = 48000;

struct CycleSeen {
  std::uint32_t Frame = 0;        // the cycle's first frame
  std::int64_t WakeNs = 0;        // when our process callback ran
  std::uint64_t CycleUs = 0;      // the server's time of the cycle (jack_get_cycle_times)
  float PeriodUs = 0;             // the server's idea of the period
  std::uint32_t Events = 0;       // clocks in it, at Frame + their offsets in Clocks
};

struct ClockSeen {
  std::uint32_t Frame = 0;
  std::uint8_t Byte = 0;
};

// What the process callback keeps: all room made before the client is activated.
class Recorder {
 public:
  explicit Recorder(std::size_t cycles) : cycles_(cycles), clocks_(cycles * 4) {}

  // JACK's process thread: no allocation, no lock, no system call but the clock read.
  static int Process(jack_nframes_t frames, void* arg) {
    auto* self = static_cast<Recorder*>(arg);
    const std::int64_t now = midi::NowNs();
    const std::size_t n = self->cycleCount_.load(std::memory_order_relaxed);
    if (n >= self->cycles_.size()) return 0;
    CycleSeen& c = self->cycles_[n];
    c.WakeNs = now;
    jack_nframes_t first = 0;
    jack_time_t cycleUs = 0, nextUs = 0;
    float periodUs = 0;
    if (jack_get_cycle_times(self->client_, &first, &cycleUs, &nextUs, &periodUs) != 0) first = jack_last_frame_time(self->client_);
    c.Frame = first;
    c.CycleUs = cycleUs;
    c.PeriodUs = periodUs;
    c.Events = 0;
    void* buffer = jack_port_get_buffer(self->port_, frames);
    const jack_nframes_t count = jack_midi_get_event_count(buffer);
    std::size_t k = self->clockCount_.load(std::memory_order_relaxed);
    for (jack_nframes_t i = 0; i < count && k < self->clocks_.size(); ++i) {
      jack_midi_event_t e;
      if (jack_midi_event_get(&e, buffer, i) != 0 || e.size != 1) continue;
      self->clocks_[k++] = {first + e.time, e.buffer[0]};
      ++c.Events;
    }
    self->clockCount_.store(k, std::memory_order_release);
    self->cycleCount_.store(n + 1, std::memory_order_release);
    return 0;
  }

  // libjack's notification thread: a report, kept with the count of cycles run before it.
  static int Xrun(void* arg) {
    auto* self = static_cast<Recorder*>(arg);
    const std::size_t n = self->xrunCount_.load(std::memory_order_relaxed);
    if (n < self->xruns_.size()) {
      self->xruns_[n] = self->cycleCount_.load(std::memory_order_acquire);
      self->xrunCount_.store(n + 1, std::memory_order_release);
    }
    return 0;
  }

  bool Open() {
    client_ = jack_client_open("timebase", JackNoStartServer, nullptr);
    if (client_ == nullptr) return false;
    port_ = jack_port_register(client_, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    jack_set_process_callback(client_, &Recorder::Process, this);
    jack_set_xrun_callback(client_, &Recorder::Xrun, this);
    return port_ != nullptr && jack_activate(client_) == 0;
  }
  // Deactivated, not closed: a close can hang in jackd's libjack (see JackClients.h); the
  // process's exit ends the client.
  void Stop() {
    if (client_ != nullptr) jack_deactivate(client_);
  }

  void Write(std::FILE* f) const {
    std::fprintf(f, "# c FRAME WAKE_NS CYCLE_US PERIOD_US: a cycle, then e FRAME BYTE for each clock in it; x: an xrun reported before the next cycle\n");
    std::size_t e = 0, x = 0;
    const std::size_t xs = xrunCount_.load();
    for (std::size_t i = 0; i < cycleCount_.load(); ++i) {
      while (x < xs && xruns_[x] <= i) {
        std::fprintf(f, "x\n");
        ++x;
      }
      const CycleSeen& c = cycles_[i];
      std::fprintf(f, "c %u %lld %llu %.3f\n", c.Frame, static_cast<long long>(c.WakeNs), static_cast<unsigned long long>(c.CycleUs),
                   static_cast<double>(c.PeriodUs));
      for (std::uint32_t k = 0; k < c.Events; ++k, ++e) std::fprintf(f, "e %u %02x\n", clocks_[e].Frame, clocks_[e].Byte);
    }
  }
  std::size_t Cycles() const { return cycleCount_.load(); }
  std::size_t Xruns() const { return xrunCount_.load(); }

 private:
  jack_client_t* client_ = nullptr;
  jack_port_t* port_ = nullptr;
  std::vector<CycleSeen> cycles_;
  std::vector<ClockSeen> clocks_;
  std::vector<std::size_t> xruns_ = std::vector<std::size_t>(4096);  // by the cycle count they came at
  std::atomic<std::size_t> cycleCount_{0}, clockCount_{0}, xrunCount_{0};
};

int Record(const std::string& path, int seconds, int holdMs) {
  const char* named = std::getenv("ZORVEN_BENCH_SERVER");
  const std::string name = named != nullptr && *named != '\0' ? named : "zorven-bench-timebase";
  setenv("JACK_DEFAULT_SERVER", name.c_str(), 1);
  const std::string serverLog = path + ".jackd.log";
  Process server({"jackd", "-n", name, "--no-realtime", "-d", "dummy", "-r", "48000", "-p", "256"}, serverLog);
  if (!WaitFor([] { return Run({"jack_lsp"}).Status == 0; }, std::chrono::seconds(15))) {
    std::fprintf(stderr, "bench_frame_clock: the JACK server did not start\n");
    return 1;
  }
  Process clock({"jack_midi_clock", "-b", "120", "-B"});
  if (!WaitFor([] { return Run({"jack_lsp"}).Output.find("jack_midi_clock:mclk_out\n") != std::string::npos; }, std::chrono::seconds(10))) {
    std::fprintf(stderr, "bench_frame_clock: jack_midi_clock did not start\n");
    return 1;
  }
  Recorder recorder(static_cast<std::size_t>(seconds + 10) * 48000 / 256);
  if (!recorder.Open() || Run({"jack_connect", "jack_midi_clock:mclk_out", "timebase:in"}).Status != 0) {
    std::fprintf(stderr, "bench_frame_clock: cannot open or connect our client\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  Run({"jack_transport"}, "play\nquit\n");
  if (holdMs > 0) {
    // Half-way, the server held still, as a machine that stalls it would.
    std::this_thread::sleep_for(std::chrono::milliseconds(500 * seconds));
    kill(server.Pid(), SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
    kill(server.Pid(), SIGCONT);
    std::this_thread::sleep_for(std::chrono::milliseconds(500 * seconds));
  } else {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
  }
  Run({"jack_transport"}, "stop\nquit\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  recorder.Stop();
  clock.Stop();
  server.Stop();
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) {
    std::fprintf(stderr, "bench_frame_clock: cannot write %s\n", path.c_str());
    return 1;
  }
  recorder.Write(f);
  std::fclose(f);
  std::ifstream log(serverLog);
  int lost = 0, late = 0;
  for (std::string line; std::getline(log, line);) {
    lost += line.find("JackTimedDriver::Process XRun") != std::string::npos;
    late += line.find("was not finished") != std::string::npos;
  }
  std::printf("recorded %zu cycles to %s; the server reported %zu xruns to its clients; its log: %d xruns of its driver, %d "
              "cycles a client had not finished (%s)\n",
              recorder.Cycles(), path.c_str(), recorder.Xruns(), lost, late, serverLog.c_str());
  return 0;
}

double Sd(const std::vector<double>& v) {
  if (v.size() < 2) return 0;
  double mean = 0, sq = 0;
  for (double x : v) mean += x;
  mean /= static_cast<double>(v.size());
  for (double x : v) sq += (x - mean) * (x - mean);
  return std::sqrt(sq / static_cast<double>(v.size() - 1));
}

int Replay(const std::string& path, bool trace, bool exact, bool cyclesOut) {
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "bench_frame_clock: cannot read %s\n", path.c_str());
    return 1;
  }
  FrameClock clock;
  HeldEvents<512> held;
  clock.PointsAreExact(exact);
  clock.XrunsAreReported(true);
  std::uint64_t xruns = 0, restarts = 0;
  std::int64_t firstWake = -1, firstCycleNs = 0, prevStamp = -1;
  std::uint32_t firstFrame = 0;
  std::size_t blocks = 0, cycles = 0;
  bool reportNow = false;  // a report seen by the next cycle
  struct Clock {
    std::int64_t Stamp;
    std::uint32_t Frame;
  };
  std::vector<Clock> clocks;
  // As the input driver gives them: held while the clock holds, never running backwards.
  const auto give = [&](std::int64_t at, std::uint32_t frame, const std::uint8_t*, std::size_t) {
    prevStamp = std::max(at, prevStamp);
    clocks.push_back({prevStamp, frame});
  };
  bool hold = false;
  std::vector<std::int64_t> reports;  // the wake-ups of the cycles that saw a report
  double worstWakeLateUs = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream l(line);
    char kind = 0;
    l >> kind;
    if (kind == 'x') {
      ++xruns;
      reportNow = true;
    } else if (kind == 'c') {
      std::uint32_t frame = 0;
      long long wake = 0;
      unsigned long long cycleUs = 0;
      double periodUs = 0;
      l >> frame >> wake >> cycleUs >> periodUs;
      if (firstWake < 0) {
        firstWake = wake;
        firstCycleNs = static_cast<std::int64_t>(cycleUs) * 1000;
        firstFrame = frame;
      }
      const std::int64_t point = exact ? static_cast<std::int64_t>(cycleUs) * 1000 : wake;
      clock.XrunsReported(xruns);
      clock.Cycle(frame, point, kRate);
      hold = clock.Holding();
      if (!hold && !held.Empty()) held.Release(clock, give);
      if (reportNow) reports.push_back(wake);
      reportNow = false;
      const double t = static_cast<double>(wake - firstWake) / 1e9;
      if (cyclesOut) std::printf("cycle %.6f %+.1f\n", t, static_cast<double>(point - clock.TimeOf(frame)) / 1e3);
      ++cycles;
      if (cycleUs != 0) worstWakeLateUs = std::max(worstWakeLateUs, static_cast<double>(wake - static_cast<std::int64_t>(cycleUs) * 1000) / 1e3);
      const FrameClock::Look look = clock.Inspect();
      if (clock.Restarts() != restarts) {
        if (trace) std::printf("%9.3f RESTART %llu from %zu point(s)\n", t, static_cast<unsigned long long>(clock.Restarts()), look.Blocks);
        restarts = clock.Restarts();
      }
      if (trace && (look.Blocks != blocks || look.Suspects > 0)) {
        // The block's point: the wake-up late against the nominal rate from the first cycle.
        const double lateUs = (static_cast<double>(wake - firstWake) - 1e9 / kRate * static_cast<double>(frame - firstFrame)) / 1e3;
        std::printf("%9.3f block %3zu suspects %zu newest %+9.1f us  fit %+8.2f ppm  times %+8.2f ppm  gap %+8.1f us  offset %+8.1f us  "
                    "wake vs nominal %+9.1f us  server cycle vs nominal %+9.1f us\n",
                    t, look.Blocks, look.Suspects, look.NewestUs, look.FitPpm, look.StampPpm, look.GapUs, look.OffsetUs, lateUs,
                    (static_cast<double>(static_cast<std::int64_t>(cycleUs) * 1000 - firstCycleNs) -
                     1e9 / kRate * static_cast<double>(frame - firstFrame)) / 1e3);
      }
      if (trace && reports.size() > 0 && reports.back() == wake) std::printf("%9.3f xrun reported\n", t);
      blocks = look.Blocks;
    } else if (kind == 'e') {
      std::uint32_t frame = 0;
      unsigned byte = 0;
      l >> frame >> std::hex >> byte;
      if (byte != 0xF8) continue;
      const std::uint8_t f8 = 0xF8;
      if (hold && held.Hold(clock, frame, &f8, 1)) continue;
      if (!held.Empty()) held.Release(clock, give);
      give(clock.TimeOf(frame), frame, &f8, 1);
    }
  }
  held.Release(clock, give);
  // As bench_transport counts them: the first five clocks left out, then every interval, and
  // those that are the time base's alone (on their 1,000 frames, and not within 50 ms of a
  // report).
  std::vector<double> all, clear;
  struct Off {
    double Us, AtS;
    bool Clear;
  };
  std::vector<Off> worst;
  int offFrames = 0, byReports = 0;
  for (std::size_t i = 6; i < clocks.size(); ++i) {
    const double us = static_cast<double>(clocks[i].Stamp - clocks[i - 1].Stamp) / 1e3;
    all.push_back(us);
    const bool onFrames = clocks[i].Frame - clocks[i - 1].Frame == 1000;
    const bool reported = std::any_of(reports.begin(), reports.end(), [&](std::int64_t r) { return std::abs(clocks[i].Stamp - r) <= 50'000'000; });
    offFrames += !onFrames;
    byReports += onFrames && reported;
    if (onFrames && !reported) clear.push_back(us);
    worst.push_back({us - 20833.333, static_cast<double>(clocks[i].Stamp - firstWake) / 1e9, onFrames && !reported});
  }
  std::sort(worst.begin(), worst.end(), [](const Off& a, const Off& b) { return std::abs(a.Us) > std::abs(b.Us); });
  std::printf("%zu cycles, %zu clock intervals: s.d. %.2f us; %d off their frames, %d within 50 ms of one of %zu reports; the other %zu: "
              "s.d. %.2f us; %llu restarts; rate error stated %.1f ppm; our callback ran up to %.0f us after the server's cycle time\n",
              cycles, all.size(), Sd(all), offFrames, byReports, reports.size(), clear.size(), Sd(clear),
              static_cast<unsigned long long>(clock.Restarts()), clock.RateErrorPpm(), worstWakeLateUs);
  for (std::size_t i = 0; i < std::min<std::size_t>(6, worst.size()); ++i) {
    std::printf("  interval ending at %.3f s: %+.2f us off%s\n", worst[i].AtS, worst[i].Us, worst[i].Clear ? "" : " (left out)");
  }
  std::printf("REPORT interval_sd_us=%.2f\nREPORT interval_sd_timebase_us=%.2f\nREPORT restarts=%llu\n", Sd(all), Sd(clear),
              static_cast<unsigned long long>(clock.Restarts()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "record" && argc > 2) {
    return Record(argv[2], argc > 3 ? std::max(2, std::atoi(argv[3])) : 20, argc > 5 && std::strcmp(argv[4], "--hold") == 0 ? std::atoi(argv[5]) : 0);
  }
  if (mode == "replay" && argc > 2) {
    bool trace = false, exact = false, cycles = false;
    for (int i = 3; i < argc; ++i) {
      trace = trace || std::strcmp(argv[i], "--trace") == 0;
      exact = exact || std::strcmp(argv[i], "--exact") == 0;
      cycles = cycles || std::strcmp(argv[i], "--cycles") == 0;
    }
    return Replay(argv[2], trace, exact, cycles);
  }
  std::fprintf(stderr, "usage: bench_frame_clock record FILE [seconds [--hold MS]] | replay FILE [--trace] [--cycles] [--exact]\n");
  return 64;
}
