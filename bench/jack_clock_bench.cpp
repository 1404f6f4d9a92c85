// Clock intervals over real JACK: bench_jack_clock [seconds, default 20] [jitter %, default 0]
//
// Starts a private JACK server (dummy driver, 48 kHz, 256 frames) and jack_midi_clock at
// 120 BPM, listens with TMidiIn through the system driver, rolls the transport, and prints the
// intervals between received clocks against the ideal 20,833 us, the source's rate as the
// steady grid that fits the arrivals best, and how many clocks arrive in 2.5 s windows (the
// detector's window at Tempo 1) started every ms: what an honest read-out can show.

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
  // true rate on this machine's clock.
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
  int fewest = 1 << 30, most = 0;
  std::size_t windows = 0, outside = 0;
  for (double from = t.front(); from + 2.5e6 <= t.back(); from += 1000) {
    const auto count = static_cast<int>(std::lower_bound(t.begin(), t.end(), from + 2.5e6) -
                                        std::lower_bound(t.begin(), t.end(), from));
    fewest = std::min(fewest, count);
    most = std::max(most, count);
    ++windows;
    outside += count < 119 || count > 121;
  }
  std::printf("best-fit period %.1f us; 2.5 s windows hold %d to %d clocks, %.2f %% of them outside 119-121"
              " (jitter %s %%)\n",
              period, fewest, most, windows > 0 ? 100.0 * static_cast<double>(outside) / static_cast<double>(windows) : 0.0,
              jitter.c_str());
  // The report's keys of a run with jitter end in "_jitter".
  const char* key = jitter == "0" ? "" : "_jitter";
  std::printf("REPORT jack_interval_mean%s=%.0f\nREPORT jack_interval_sd%s=%.0f\n", key, mean, key, sd);
  std::printf("REPORT jack_period_fit%s=%.1f\nREPORT jack_window_range%s=%d-%d\n", key, period, key, fewest, most);
  return 0;
}
