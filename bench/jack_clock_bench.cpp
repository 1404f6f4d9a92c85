// Clock intervals over real JACK: bench_jack_clock [seconds, default 20] [jitter %, default 0]
//
// Starts a private JACK server (dummy driver, 48 kHz, 256 frames) and jack_midi_clock at
// 120 BPM, listens with TMidiIn through the system driver, rolls the transport, and prints the
// intervals between received clocks against the ideal 20,833 us, and how far the arrivals
// stray from the steady 20,833 us grid that fits them best (the spread: while it stays under
// one clock, a 2.5 s window can be off by one clock at most).

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "components/MidiIn.h"
#include "support/Processes.h"

namespace {

using Clock = std::chrono::steady_clock;
using zorven::test::Process;
using zorven::test::Run;
using zorven::test::WaitFor;

struct Arrivals {
  std::mutex lock;
  std::vector<Clock::time_point> at;  // reserved before the run
  void Short(TObject*, Byte Status, Byte, Byte) {
    if (Status != 0xF8) return;
    const auto now = Clock::now();
    std::lock_guard guard(lock);
    if (at.size() < at.capacity()) at.push_back(now);
  }
};

bool HasPort(const std::string& name) {
  const std::string ports = Run({"jack_lsp"}).Output;
  return ports.find(name + "\n") != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 20;
  const std::string jitter = argc > 2 ? std::to_string(std::clamp(std::atoi(argv[2]), 0, 20)) : "0";
  setenv("JACK_DEFAULT_SERVER", "zorven-bench", 1);
  Process server({"jackd", "-n", "zorven-bench", "--no-realtime", "-d", "dummy", "-r", "48000", "-p", "256"});
  if (!WaitFor([] { return Run({"jack_lsp"}).Status == 0; }, std::chrono::seconds(15))) {
    std::fprintf(stderr, "bench_jack_clock: the JACK server did not start\n");
    return 1;
  }
  Process clock({"jack_midi_clock", "-b", "120", "-B", "-J", jitter});
  if (!WaitFor([] { return HasPort("jack_midi_clock:mclk_out"); }, std::chrono::seconds(10))) {
    std::fprintf(stderr, "bench_jack_clock: jack_midi_clock did not start\n");
    return 1;
  }
  Arrivals arrivals;
  arrivals.at.reserve(static_cast<std::size_t>(seconds) * 48 + 200);
  {
    TMidiIn in(nullptr);
    int port = -1;
    for (int i = 0; i < in.NumDevs(); ++i) {
      if (std::string(in.DevCaps[i].szPname) == "jack_midi_clock:mclk_out") port = i;
    }
    if (port < 0) {
      std::fprintf(stderr, "bench_jack_clock: the clock port is not in the census\n");
      return 1;
    }
    in.SetOnShort(TMidiInShortEvent::Bind<&Arrivals::Short>(&arrivals));
    in.SetPort(port);
    in.SetUsing(true);
    Run({"jack_transport"}, "play\nquit\n");
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    Run({"jack_transport"}, "stop\nquit\n");
    in.SetUsing(false);
  }
  clock.Stop();
  server.Stop();

  std::vector<double> us;
  // The first clocks after the start come together in one JACK period; they are left out.
  for (std::size_t i = 6; i < arrivals.at.size(); ++i) {
    us.push_back(std::chrono::duration<double, std::micro>(arrivals.at[i] - arrivals.at[i - 1]).count());
  }
  if (us.empty()) {
    std::fprintf(stderr, "bench_jack_clock: no clock arrived\n");
    return 1;
  }
  double sum = 0;
  for (double v : us) sum += v;
  const double mean = sum / static_cast<double>(us.size());
  double sq = 0;
  for (double v : us) sq += (v - mean) * (v - mean);
  const double sd = std::sqrt(sq / static_cast<double>(us.size()));
  const auto [mn, mx] = std::minmax_element(us.begin(), us.end());
  std::printf("clock intervals over JACK (us): mean %.0f  sd %.0f  min %.0f  max %.0f  (%zu intervals, ideal 20833)\n",
              mean, sd, *mn, *mx, us.size());
  // The steady grid that fits the arrivals best (least squares): its period is the source's
  // true rate on this machine's clock, and the arrivals' offsets from it are the spread.
  std::vector<double> t;
  for (std::size_t i = 5; i < arrivals.at.size(); ++i) {
    t.push_back(std::chrono::duration<double, std::micro>(arrivals.at[i] - arrivals.at[5]).count());
  }
  const double n = static_cast<double>(t.size());
  double sk = 0, st = 0, skk = 0, skt = 0;
  for (std::size_t k = 0; k < t.size(); ++k) {
    const double kd = static_cast<double>(k);
    sk += kd;
    st += t[k];
    skk += kd * kd;
    skt += kd * t[k];
  }
  const double period = (n * skt - sk * st) / (n * skk - sk * sk);
  const double origin = (st - period * sk) / n;
  double lo = 0, hi = 0;
  for (std::size_t k = 0; k < t.size(); ++k) {
    const double off = t[k] - origin - period * static_cast<double>(k);
    lo = std::min(lo, off);
    hi = std::max(hi, off);
  }
  std::printf("best-fit period %.1f us; arrivals stray from it over %.0f us (jitter %s %%)\n", period, hi - lo,
              jitter.c_str());
  std::printf("REPORT jack_period_fit=%.1f\nREPORT jack_spread=%.0f\n", period, hi - lo);
  std::printf("REPORT jack_interval_mean=%.0f\nREPORT jack_interval_sd=%.0f\n", mean, sd);
  return 0;
}
