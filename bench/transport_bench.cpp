// The MIDI transport on a private jackd (dummy driver, 48 kHz, 256 frames):
// bench_transport [seconds per stage, default 10]
//
// - Process-callback cost per event: a source writes 48 and then 480 notes a cycle into our
//   input; the CPU time of the input's JACK threads (from /proc/self/task/*/schedstat) over the
//   stage, less that of a stage without events, divided by the events.
// - Delivery latency: the source's notes sit at frame 0, so each one's time is its cycle's start;
//   the sink notes when it was called. p50 / p99 of the difference.
// - Clock intervals at 120 BPM (jack_midi_clock): their standard deviation by the messages' own
//   times, and by the moments they reached the sink.

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <midi/Midi.h>

#include "support/JackClients.h"
#include "support/Processes.h"

namespace {

using zorven::test::FloodSource;
using zorven::test::Process;
using zorven::test::Run;
using zorven::test::WaitFor;

std::set<int> Threads() {
  std::set<int> tids;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') tids.insert(std::atoi(e->d_name));
    }
    closedir(d);
  }
  return tids;
}

// Time on a CPU of one thread of this process, in ns.
long long ThreadCpuNs(int tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/schedstat");
  long long ns = 0;
  f >> ns;
  return ns;
}

// Keeps the delay of each message from its own time to the sink, and the two time lines of
// clocks; allocates nothing once made.
class Sink final : public midi::InputSink {
 public:
  Sink() {
    delays_.resize(4'000'000);
    clockTimes_.resize(100'000);
    clockSeen_.resize(100'000);
  }
  void Receive(std::int64_t timeNs, const std::uint8_t* data, std::size_t) override {
    const std::int64_t now = midi::NowNs();
    if (tid_.load(std::memory_order_relaxed) == 0) tid_ = static_cast<int>(syscall(SYS_gettid));
    if (data[0] == 0xF8) {
      const std::size_t n = clocks_.load(std::memory_order_relaxed);
      if (n < clockTimes_.size()) {
        clockTimes_[n] = timeNs;
        clockSeen_[n] = now;
        clocks_.store(n + 1, std::memory_order_release);
      }
      return;
    }
    if (!recording_.load(std::memory_order_relaxed)) return;
    const std::size_t n = count_.load(std::memory_order_relaxed);
    if (n < delays_.size()) {
      delays_[n] = now - timeNs;
      count_.store(n + 1, std::memory_order_release);
    }
  }
  void Record(bool on) { recording_ = on; }
  int DeliveryThread() const { return tid_.load(); }
  std::vector<std::int64_t> Delays() const { return {delays_.begin(), delays_.begin() + static_cast<long>(count_.load())}; }
  std::size_t Clocks() const { return clocks_.load(); }
  std::vector<std::int64_t> ClockTimes() const { return {clockTimes_.begin(), clockTimes_.begin() + static_cast<long>(Clocks())}; }
  std::vector<std::int64_t> ClockSeen() const { return {clockSeen_.begin(), clockSeen_.begin() + static_cast<long>(Clocks())}; }

 private:
  std::vector<std::int64_t> delays_, clockTimes_, clockSeen_;
  std::atomic<std::size_t> count_{0}, clocks_{0};
  std::atomic<bool> recording_{false};
  std::atomic<int> tid_{0};
};

// The threads an input brought into the process, but its delivery thread: libjack's, among
// them the one that runs the process callback.
std::vector<int> JackThreads(const std::set<int>& before, int delivery) {
  std::vector<int> tids;
  for (int tid : Threads()) {
    if (before.count(tid) == 0 && tid != delivery) tids.push_back(tid);
  }
  return tids;
}

long long CpuNs(const std::vector<int>& tids) {
  long long ns = 0;
  for (int tid : tids) ns += ThreadCpuNs(tid);
  return ns;
}

double Sd(const std::vector<double>& v) {
  double mean = 0, sq = 0;
  for (double x : v) mean += x;
  mean /= static_cast<double>(v.size());
  for (double x : v) sq += (x - mean) * (x - mean);
  return std::sqrt(sq / static_cast<double>(v.size() - 1));
}

std::vector<double> IntervalsUs(const std::vector<std::int64_t>& t, std::size_t skip) {
  std::vector<double> us;
  for (std::size_t i = skip + 1; i < t.size(); ++i) us.push_back(static_cast<double>(t[i] - t[i - 1]) / 1000.0);
  return us;
}

double Percentile(std::vector<std::int64_t> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return static_cast<double>(v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))]);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 10;
  setenv("JACK_DEFAULT_SERVER", "zorven-bench", 1);
  Process server({"jackd", "-n", "zorven-bench", "--no-realtime", "-d", "dummy", "-r", "48000", "-p", "256"});
  if (!WaitFor([] { return Run({"jack_lsp"}).Status == 0; }, std::chrono::seconds(15))) {
    std::fprintf(stderr, "bench_transport: the JACK server did not start\n");
    return 1;
  }
  Sink sink;
  double costNs[2] = {0, 0};
  {
    FloodSource flood(48, true);
    const std::set<int> before = Threads();
    midi::Result why = midi::Result::Failed;
    auto in = midi::OpenInput({midi::System::Jack, flood.Port(), false, 0}, "ZORVEN In", sink, why);
    if (!in) {
      std::fprintf(stderr, "bench_transport: cannot open the source: %s\n", midi::ResultText(why));
      return 1;
    }
    flood.Flood(true);  // one message, so that the delivery thread is known
    while (sink.DeliveryThread() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    flood.Flood(false);
    const std::vector<int> jackThreads = JackThreads(before, sink.DeliveryThread());
    const auto cpu = [&] { return CpuNs(jackThreads); };
    const auto stage = [&](bool flooding) {
      const long long sent0 = flood.Sent(), cpu0 = cpu();
      flood.Flood(flooding);
      std::this_thread::sleep_for(std::chrono::seconds(seconds));
      flood.Flood(false);
      return std::pair<long long, long long>{cpu() - cpu0, flood.Sent() - sent0};
    };
    const auto idle = stage(false);
    sink.Record(true);
    const auto at48 = stage(true);
    sink.Record(false);
    costNs[0] = static_cast<double>(at48.first - idle.first) / static_cast<double>(std::max(1LL, at48.second));
  }
  {
    FloodSource flood(480, true);
    const std::set<int> before = Threads();
    Sink quiet;
    midi::Result why = midi::Result::Failed;
    auto in = midi::OpenInput({midi::System::Jack, flood.Port(), false, 0}, "ZORVEN In", quiet, why);
    flood.Flood(true);
    while (quiet.DeliveryThread() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    flood.Flood(false);
    const std::vector<int> jackThreads = JackThreads(before, quiet.DeliveryThread());
    const auto cpu = [&] { return CpuNs(jackThreads); };
    long long cpu0 = cpu(), sent0 = flood.Sent();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const long long idleNs = cpu() - cpu0;
    cpu0 = cpu();
    sent0 = flood.Sent();
    flood.Flood(true);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    flood.Flood(false);
    const long long events = flood.Sent() - sent0;
    costNs[1] = static_cast<double>(cpu() - cpu0 - idleNs) / static_cast<double>(std::max(1LL, events));
    std::printf("480 a cycle: %lld events, %llu dropped\n", events, static_cast<unsigned long long>(in->Dropped()));
  }
  const std::vector<std::int64_t> delays = sink.Delays();

  Process clock({"jack_midi_clock", "-b", "120", "-B"});
  WaitFor([] { return Run({"jack_lsp"}).Output.find("jack_midi_clock:mclk_out\n") != std::string::npos; },
          std::chrono::seconds(10));
  {
    midi::Result why = midi::Result::Failed;
    auto in = midi::OpenInput({midi::System::Jack, "jack_midi_clock:mclk_out", false, 0}, "ZORVEN In", sink, why);
    if (!in) {
      std::fprintf(stderr, "bench_transport: cannot open the clock: %s\n", midi::ResultText(why));
      return 1;
    }
    Run({"jack_transport"}, "play\nquit\n");
    std::this_thread::sleep_for(std::chrono::seconds(2 * seconds));
    Run({"jack_transport"}, "stop\nquit\n");
  }
  clock.Stop();
  server.Stop();

  // The first clocks after the start come in one period; they are left out.
  const std::vector<double> stamped = IntervalsUs(sink.ClockTimes(), 5), seen = IntervalsUs(sink.ClockSeen(), 5);
  if (stamped.size() < 10 || delays.empty()) {
    std::fprintf(stderr, "bench_transport: too few messages arrived\n");
    return 1;
  }
  double mean = 0;
  for (double x : stamped) mean += x;
  mean /= static_cast<double>(stamped.size());
  std::printf("process callback: %.1f ns per event at 48 events a cycle, %.1f ns at 480\n", costNs[0], costNs[1]);
  std::printf("delivery latency from the event's time to the sink: p50 %.0f us, p99 %.0f us (%zu events)\n",
              Percentile(delays, 0.5) / 1000.0, Percentile(delays, 0.99) / 1000.0, delays.size());
  std::printf("clock intervals at 120 BPM (%zu): mean %.1f us, s.d. %.2f us by their own times, %.0f us as they reached the sink\n",
              stamped.size(), mean, Sd(stamped), Sd(seen));
  std::printf("REPORT process_ns_48=%.1f\nREPORT process_ns_480=%.1f\nREPORT delivery_p50_us=%.0f\nREPORT delivery_p99_us=%.0f\n"
              "REPORT stamped_interval_mean=%.1f\nREPORT stamped_interval_sd=%.2f\nREPORT seen_interval_sd=%.0f\n",
              costNs[0], costNs[1], Percentile(delays, 0.5) / 1000.0, Percentile(delays, 0.99) / 1000.0, mean, Sd(stamped),
              Sd(seen));
  return 0;
}
