// The real timer over a long run: bench_timer [seconds, default 60]
//
// A periodic timer at 5 ms and a TTempoTimer at Tempo 120 (5 ms callbacks) run side by side on
// the timer thread. Printed: the callback lateness against the absolute schedule, the drift
// between the first and the last callback, the process's CPU use, and the lateness of OnTimer
// against the due times that the tick algorithm gives.

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "components/TempoTimer.h"

namespace {

using Nanos = long long;
constexpr Nanos kPeriod = 5'000'000;

Nanos Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<Nanos>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

double CpuSeconds() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Samples {
  std::vector<Nanos> at;  // arrival times, preallocated: the callback only stores
  std::size_t n = 0;
  void Add(Nanos t) {
    if (n < at.size()) at[n++] = t;
  }
};

Samples raw;
Samples ticks;

void RawCallback(UINT, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR) { raw.Add(Now()); }

struct TickSink {
  void OnTimer(TObject*, char) { ticks.Add(Now()); }
};

void Print(const char* what, const char* key, std::vector<double> us) {
  if (us.empty()) {
    std::printf("%s: no samples\n", what);
    return;
  }
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[static_cast<std::size_t>(q * static_cast<double>(us.size() - 1))]; };
  std::printf("%s (us): min %.0f  median %.0f  p99 %.0f  max %.0f  (%zu samples)\n", what, us.front(), at(0.5),
              at(0.99), us.back(), us.size());
  std::printf("REPORT %s_p50=%.0f\nREPORT %s_p99=%.0f\nREPORT %s_max=%.0f\n", key, at(0.5), key, at(0.99), key,
              us.back());
}

// The processed callback (counted from 1 after the start) that delivers tick n (counted from 0)
// at Tempo 120 and 5 ms: ceil(25 k / 6) within a cycle of 401 callbacks.
long long CallbackOfTick(long long n) { return 1 + 401 * (n / 96) + (25 * (n % 96) + 5) / 6; }

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
  const std::size_t expected = static_cast<std::size_t>(seconds) * 200 + 400;
  raw.at.resize(expected);
  ticks.at.resize(static_cast<std::size_t>(seconds) * 48 + 100);

  TTempoTimer tempo(nullptr);
  TickSink sink;
  tempo.SetOnTimer(TTempoTimerEvent::Bind<&TickSink::OnTimer>(&sink));

  // Start the timer thread before anything is measured: its creation is not a callback's delay.
  timeKillEvent(timeSetEvent(1000, 1, &RawCallback, 0, TIME_ONESHOT));

  const double cpu0 = CpuSeconds();
  const Nanos wall0 = Now();
  timeBeginPeriod(5);
  const Nanos rawStart = Now();
  const UINT id = timeSetEvent(5, 5, &RawCallback, 0, TIME_PERIODIC);
  const Nanos tickStart = Now();
  tempo.SetEnabled(true);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  tempo.SetEnabled(false);
  timeKillEvent(id);
  timeEndPeriod(5);
  const double cpu = (CpuSeconds() - cpu0) / ((Now() - wall0) / 1e9) * 100.0;

  std::vector<double> lateness;
  for (std::size_t k = 0; k < raw.n; ++k) {
    lateness.push_back((raw.at[k] - (rawStart + static_cast<Nanos>(k + 1) * kPeriod)) / 1000.0);
  }
  Print("callback lateness", "timer", lateness);
  if (raw.n > 1) {
    const double drift = ((raw.at[raw.n - 1] - raw.at[0]) - static_cast<Nanos>(raw.n - 1) * kPeriod) / 1000.0;
    std::printf("drift over %zu callbacks (us): %.0f (last minus first, against %zu periods of 5 ms)\n", raw.n, drift,
                raw.n - 1);
    std::printf("REPORT timer_drift=%.0f\n", drift);
  }
  std::printf("CPU: %.2f %% of one core\nREPORT timer_cpu=%.2f\n", cpu, cpu);
  std::vector<double> tickLateness;
  for (std::size_t n = 0; n < ticks.n; ++n) {
    tickLateness.push_back((ticks.at[n] - (tickStart + CallbackOfTick(static_cast<long long>(n)) * kPeriod)) / 1000.0);
  }
  Print("OnTimer lateness at Tempo 120", "ontimer", tickLateness);
  return 0;
}
