// The MIDI transport on a private jackd (dummy driver, 48 kHz, 256 frames):
// bench_transport [seconds per stage, default 10]
//
// - Process-callback cost per event: a source writes 48 and then 480 notes a cycle into our
//   input; the CPU time of the input's JACK threads (from /proc/self/task/*/schedstat) over the
//   stage, less that of a stage without events, divided by the events.
// - Delivery latency: the source's notes sit at frame 0, so each one's time is its cycle's start;
//   the sink notes when it was called. p50 / p99 of the difference.
// - Clock intervals at 120 BPM (jack_midi_clock): their standard deviation by the messages' own
//   times, and by the moments they reached the sink. Then the same by their own times without
//   what is not the time base's: an interval whose frames are not the 1,000 of 120 BPM (the
//   source missed a cycle under load: a clock a cycle late, or none), and those that end within
//   50 ms of an xrun the server reported (where its driver lost time, that time is between two
//   clocks, rightly in their interval; the time base tells the loss within a few cycles of the
//   report).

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

#include <jack/jack.h>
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
    clockFrames_.resize(100'000);
  }
  void ReceiveFramed(std::int64_t timeNs, std::uint32_t frame, const std::uint8_t* data, std::size_t size) override {
    if (data[0] == 0xF8) {
      const std::size_t n = clocks_.load(std::memory_order_relaxed);
      if (n < clockFrames_.size()) clockFrames_[n] = frame;
    }
    Receive(timeNs, data, size);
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
  std::vector<std::uint32_t> ClockFrames() const { return {clockFrames_.begin(), clockFrames_.begin() + static_cast<long>(Clocks())}; }

 private:
  std::vector<std::int64_t> delays_, clockTimes_, clockSeen_;
  std::vector<std::uint32_t> clockFrames_;
  std::atomic<std::size_t> count_{0}, clocks_{0};
  std::atomic<bool> recording_{false};
  std::atomic<int> tid_{0};
};

// A client of the bench's own that hears the xruns the server reports, and when (its driver
// lost time, or a client did not finish a cycle); allocates nothing once made.
class XrunWatch {
 public:
  XrunWatch() : times_(4096) {
    client_ = jack_client_open("xrun-watch", JackNoStartServer, nullptr);
    if (client_ == nullptr) return;
    jack_set_xrun_callback(client_, &XrunWatch::Xrun, this);
    jack_activate(client_);
  }
  ~XrunWatch() {
    if (client_ == nullptr) return;
    jack_deactivate(client_);
    zorven::test::SetAside(client_);  // a close can hang in jackd's libjack
  }
  XrunWatch(const XrunWatch&) = delete;
  XrunWatch& operator=(const XrunWatch&) = delete;
  std::vector<std::int64_t> Times() const {
    return {times_.begin(), times_.begin() + static_cast<long>(std::min(count_.load(), times_.size()))};
  }

 private:
  // libjack's notification thread.
  static int Xrun(void* arg) {
    auto* self = static_cast<XrunWatch*>(arg);
    const std::size_t n = self->count_.load(std::memory_order_relaxed);
    if (n < self->times_.size()) self->times_[n] = midi::NowNs();
    self->count_.store(n + 1, std::memory_order_release);
    return 0;
  }
  jack_client_t* client_ = nullptr;
  std::vector<std::int64_t> times_;
  std::atomic<std::size_t> count_{0};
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
  // The server's name: ZORVEN_BENCH_SERVER, so that runs side by side each have their own.
  const char* named = std::getenv("ZORVEN_BENCH_SERVER");
  const std::string name = named != nullptr && *named != '\0' ? named : "zorven-bench";
  setenv("JACK_DEFAULT_SERVER", name.c_str(), 1);
  Process server({"jackd", "-n", name, "--no-realtime", "-d", "dummy", "-r", "48000", "-p", "256"});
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

  std::uint64_t restarts = 0;
  std::vector<std::int64_t> reports;
  Process clock({"jack_midi_clock", "-b", "120", "-B"});
  WaitFor([] { return Run({"jack_lsp"}).Output.find("jack_midi_clock:mclk_out\n") != std::string::npos; },
          std::chrono::seconds(10));
  {
    XrunWatch watch;
    midi::Result why = midi::Result::Failed;
    auto in = midi::OpenInput({midi::System::Jack, "jack_midi_clock:mclk_out", false, 0}, "ZORVEN In", sink, why);
    if (!in) {
      std::fprintf(stderr, "bench_transport: cannot open the clock: %s\n", midi::ResultText(why));
      return 1;
    }
    Run({"jack_transport"}, "play\nquit\n");
    std::this_thread::sleep_for(std::chrono::seconds(2 * seconds));
    Run({"jack_transport"}, "stop\nquit\n");
    restarts = in->TimeBaseRestarts();
    reports = watch.Times();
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
  // The intervals that are the time base's alone, from the same clocks (the first five left
  // out as above).
  const std::vector<std::int64_t> times = sink.ClockTimes();
  const std::vector<std::uint32_t> frames = sink.ClockFrames();
  const std::uint32_t framesApart = 48000 * 60 / (24 * 120);
  std::vector<double> clear;
  int offFrames = 0, byReports = 0;
  double worstClear = 0;
  for (std::size_t i = 6; i < times.size(); ++i) {
    if (frames[i] - frames[i - 1] != framesApart) {
      ++offFrames;
      continue;
    }
    const bool reported =
        std::any_of(reports.begin(), reports.end(), [&](std::int64_t r) { return std::abs(times[i] - r) <= 50'000'000; });
    if (reported) {
      ++byReports;
      continue;
    }
    clear.push_back(static_cast<double>(times[i] - times[i - 1]) / 1000.0);
  }
  if (clear.size() < 10) {
    std::fprintf(stderr, "bench_transport: too few intervals clear of the server's xruns (%zu)\n", clear.size());
    return 1;
  }
  double clearMean = 0;
  for (double x : clear) clearMean += x;
  clearMean /= static_cast<double>(clear.size());
  for (double x : clear) worstClear = std::max(worstClear, std::abs(x - clearMean));
  std::printf("  of them %d off their %u frames (the source missed a cycle), %d within 50 ms of one of the %zu xruns the server "
              "reported; the other %zu: s.d. %.2f us by their own times, at worst %.2f us off their mean; the time base started "
              "again %llu time(s)\n",
              offFrames, framesApart, byReports, reports.size(), clear.size(), Sd(clear), worstClear,
              static_cast<unsigned long long>(restarts));
  std::printf("REPORT process_ns_48=%.1f\nREPORT process_ns_480=%.1f\nREPORT delivery_p50_us=%.0f\nREPORT delivery_p99_us=%.0f\n"
              "REPORT stamped_interval_mean=%.1f\nREPORT stamped_interval_sd=%.2f\nREPORT seen_interval_sd=%.0f\n"
              "REPORT stamped_interval_sd_timebase=%.2f\nREPORT server_xruns=%zu\nREPORT timebase_restarts=%llu\n",
              costNs[0], costNs[1], Percentile(delays, 0.5) / 1000.0, Percentile(delays, 0.99) / 1000.0, mean, Sd(stamped),
              Sd(seen), Sd(clear), reports.size(), static_cast<unsigned long long>(restarts));
  return 0;
}
