// The program at work: bench_listen [listening seconds, default 60] [idle seconds, default 30]
//
// Does what the program's start-up does (both windows, on Qt's offscreen platform), first
// idles with no port chosen, then listens to jack_midi_clock at 120 BPM on a private JACK
// server through the system driver, as a user who chose that port. Reports the process's CPU use
// in each phase and its peak resident memory.

#include <sys/resource.h>
#include <time.h>

#include <QApplication>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <vcl/Forms.h>
#include <vcl/UiQueue.h>

#include "Unit1.h"
#include "Unit2.h"
#include "support/Processes.h"

namespace {

using zorven::test::Process;
using zorven::test::Run;
using zorven::test::WaitFor;

double Seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double CpuSeconds() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A figure of /proc/self/status ("VmHWM:", "RssShmem:"...), in MB.
double StatusMb(const char* key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key, 0) == 0) return std::atof(line.c_str() + std::strlen(key)) / 1024.0;
  }
  return -1;
}

// Runs the event loop for Duration seconds; the CPU used meanwhile, in % of one core.
double RunFor(int duration) {
  const double cpu0 = CpuSeconds(), wall0 = Seconds();
  QTimer::singleShot(duration * 1000, [] { QApplication::quit(); });
  QApplication::exec();
  return (CpuSeconds() - cpu0) / (Seconds() - wall0) * 100.0;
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
  const double idleCpu = RunFor(idle);

  const int item = DaxMIDIMain->MIDIInComboBox->Items()->IndexOf("jack_midi_clock:mclk_out");
  if (item < 0) {
    std::fprintf(stderr, "bench_listen: the clock port is not in the list\n");
    return 1;
  }
  DaxMIDIMain->MIDIInComboBox->UserSelected(item);
  const double listenCpu = RunFor(listening);
  vcl::UiQueue::RunPending();
  const std::string readout = DaxMIDIMain->BPMLabel->Caption();
  // The peak counts the pages of JACK's shared memory that the client library touches (the
  // server's engine and graph, a file of about 100 MB in /dev/shm): shown apart.
  const double rss = StatusMb("VmHWM:");
  const double shared = StatusMb("RssShmem:");

  std::printf("idle, no port chosen (%d s): CPU %.2f %% of one core\n", idle, idleCpu);
  std::printf("listening at 120 BPM over JACK (%d s): CPU %.2f %% of one core, read-out %s\n", listening, listenCpu,
              readout.c_str());
  std::printf("peak RSS: %.1f MB, of it JACK's shared memory now %.1f MB\n", rss, shared);
  std::printf("REPORT idle_cpu=%.2f\nREPORT listen_cpu=%.2f\nREPORT listen_readout=%s\nREPORT peak_rss_mb=%.1f\n"
              "REPORT listen_shm_mb=%.1f\n",
              idleCpu, listenCpu, readout.c_str(), rss, shared);
  std::fflush(stdout);
  clock.Stop();
  server.Stop();
  std::_Exit(0);  // the forms go with the process; the JACK server is already down
}
