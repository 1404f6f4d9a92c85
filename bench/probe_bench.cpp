// zorven-probe at work: bench_probe [seconds, default 60]
//
// Starts a private jackd (dummy driver, 48 kHz, 256 frames) and jack_midi_clock at 120 BPM,
// then zorven-probe (JSON Lines to /dev/null) and jack_midi_dump on the same port, and reports
// the CPU time of each over the same stretch, in % of one core.


#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "support/Processes.h"

namespace {

using zorven::test::Process;
using zorven::test::ProcessCpuSeconds;
using zorven::test::Run;
using zorven::test::WaitFor;

bool HasPort(const std::string& name) { return Run({"jack_lsp"}).Output.find(name + "\n") != std::string::npos; }

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 60;
  setenv("JACK_DEFAULT_SERVER", "zorven-bench", 1);
  Process server({"jackd", "-n", "zorven-bench", "--no-realtime", "-d", "dummy", "-r", "48000", "-p", "256"});
  if (!WaitFor([] { return Run({"jack_lsp"}).Status == 0; }, std::chrono::seconds(15))) {
    std::fprintf(stderr, "bench_probe: the JACK server did not start\n");
    return 1;
  }
  Process clock({"jack_midi_clock", "-b", "120"});
  if (!WaitFor([] { return HasPort("jack_midi_clock:mclk_out"); }, std::chrono::seconds(10))) {
    std::fprintf(stderr, "bench_probe: jack_midi_clock did not start\n");
    return 1;
  }
  Process probe({ZORVEN_PROBE_BINARY, "-f", "jsonl", "jack_midi_clock:mclk_out"});
  Process dump({"jack_midi_dump"});
  WaitFor([] { return HasPort("midi-monitor:input"); }, std::chrono::seconds(10));
  Run({"jack_connect", "jack_midi_clock:mclk_out", "midi-monitor:input"});
  std::this_thread::sleep_for(std::chrono::seconds(2));  // both have started up
  const double probe0 = ProcessCpuSeconds(probe.Pid()), dump0 = ProcessCpuSeconds(dump.Pid());
  const auto wall0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  const double probeCpu = (ProcessCpuSeconds(probe.Pid()) - probe0) / wall * 100;
  const double dumpCpu = (ProcessCpuSeconds(dump.Pid()) - dump0) / wall * 100;
  probe.Stop();
  dump.Stop();
  clock.Stop();
  server.Stop();
  std::printf("listening at 120 BPM for %d s: zorven-probe %.2f %% of one core, jack_midi_dump %.2f %% (ratio %.2f)\n",
              seconds, probeCpu, dumpCpu, dumpCpu > 0 ? probeCpu / dumpCpu : 0.0);
  std::printf("REPORT probe_cpu=%.2f\nREPORT probe_dump_cpu=%.2f\n", probeCpu, dumpCpu);
  return 0;
}
