// The program at work: bench_listen [listening seconds, default 60] [idle seconds, default 30]
//
// Does what the program's start-up does (both windows, on Qt's offscreen platform), first
// idles with no port chosen, then listens to jack_midi_clock at 120 BPM on a private JACK
// server through the system driver, as a user who chose that port, while jack_midi_dump listens
// to the same port. Reports the CPU use of the process in each phase, of jack_midi_dump over the
// same stretch, and the peak resident memory.

#include <time.h>

#include <QApplication>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>

#include <vcl/Forms.h>
#include <vcl/UiQueue.h>

#include "Unit1.h"
#include "Unit2.h"
#include "support/Processes.h"

namespace {

using zorven::test::Process;
using zorven::test::ProcessCpuSeconds;
using zorven::test::Run;
using zorven::test::WaitFor;

double Seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A figure of /proc/self/status ("VmHWM:", "RssShmem:"...), in MB.
double StatusMb(const char* key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key, 0) == 0) return std::atof(line.c_str() + std::strlen(key)) / 1024.0;
  }
  return -1;
}

// Runs the event loop for Duration seconds; the CPU used meanwhile by this process and by Other
// (if any), in % of one core.
std::pair<double, double> RunFor(int duration, pid_t other = 0) {
  const double cpu0 = ProcessCpuSeconds(getpid()), other0 = other > 0 ? ProcessCpuSeconds(other) : 0, wall0 = Seconds();
  QTimer::singleShot(duration * 1000, [] { QApplication::quit(); });
  QApplication::exec();
  const double wall = Seconds() - wall0;
  const double otherCpu = other > 0 ? (ProcessCpuSeconds(other) - other0) / wall * 100.0 : 0;
  return {(ProcessCpuSeconds(getpid()) - cpu0) / wall * 100.0, otherCpu};
}

}  // namespace

int main(int argc, char** argv) {
  const int listening = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
  const int idle = argc > 2 ? std::max(1, std::atoi(argv[2])) : 30;
  setenv("JACK_DEFAULT_SERVER", "zorven-bench", 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  Process server({"jackd", "-n", "zorven-bench", "--no-realtime", "-d", "dummy", "-r", "48000", "-p", "256"});
  if (!WaitFor([] { return Run({"jack_lsp"}).Status == 0; }, std::chrono::seconds(15))) {
    std::fprintf(stderr, "bench_listen: the JACK server did not start\n");
    return 1;
  }
  Process clock({"jack_midi_clock", "-b", "120", "-B"});
  if (!WaitFor([] { return Run({"jack_lsp"}).Output.find("jack_midi_clock:mclk_out\n") != std::string::npos; },
               std::chrono::seconds(10))) {
    std::fprintf(stderr, "bench_listen: jack_midi_clock did not start\n");
    return 1;
  }
  Run({"jack_transport"}, "play\nquit\n");

  Application->Initialize();
  Application->SetTitle("ZORVEN");
  Application->CreateForm(DaxMIDIMain);
  Application->CreateForm(HelpForm);
  DaxMIDIMain->Show();
  const double idleCpu = RunFor(idle).first;

  const int item = DaxMIDIMain->MIDIInComboBox->Items()->IndexOf("jack_midi_clock:mclk_out");
  if (item < 0) {
    std::fprintf(stderr, "bench_listen: the clock port is not in the list\n");
    return 1;
  }
  DaxMIDIMain->MIDIInComboBox->UserSelected(item);
  // The independent monitor on the same port, over the same stretch.
  Process dump({"jack_midi_dump"});
  WaitFor([] { return Run({"jack_lsp"}).Output.find("midi-monitor:input\n") != std::string::npos; }, std::chrono::seconds(10));
  Run({"jack_connect", "jack_midi_clock:mclk_out", "midi-monitor:input"});
  const auto [listenCpu, dumpCpu] = RunFor(listening, dump.Pid());
  dump.Stop();
  vcl::UiQueue::RunPending();
  const std::string readout = DaxMIDIMain->BPMLabel->Caption();
  // The peak counts the pages of JACK's shared memory that the client library touches (the
  // server's engine and graph, a file of about 100 MB in /dev/shm): shown apart.
  const double rss = StatusMb("VmHWM:");
  const double shared = StatusMb("RssShmem:");

  std::printf("idle, no port chosen (%d s): CPU %.2f %% of one core\n", idle, idleCpu);
  std::printf("listening at 120 BPM over JACK (%d s): CPU %.2f %% of one core, read-out %s; jack_midi_dump on the same "
              "port %.2f %% (ratio %.2f)\n",
              listening, listenCpu, readout.c_str(), dumpCpu, dumpCpu > 0 ? listenCpu / dumpCpu : 0.0);
  std::printf("peak RSS: %.1f MB, of it JACK's shared memory now %.1f MB\n", rss, shared);
  std::printf("REPORT idle_cpu=%.2f\nREPORT listen_cpu=%.2f\nREPORT listen_readout=%s\nREPORT peak_rss_mb=%.1f\n"
              "REPORT listen_shm_mb=%.1f\nREPORT dump_cpu=%.2f\n",
              idleCpu, listenCpu, readout.c_str(), rss, shared, dumpCpu);
  std::fflush(stdout);
  clock.Stop();
  server.Stop();
  std::_Exit(0);  // the forms go with the process; the JACK server is already down
}
