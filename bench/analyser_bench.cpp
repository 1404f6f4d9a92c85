// zorven-analyser at its start and at work: bench_analyser [seconds, default 60] [runs, default 20]
//
// Cold start: a fresh process per run shows the analyser's window (Qt's offscreen platform) and
// reports when its first paint is done, from before the process was made, and its peak resident
// memory then; the same for a minimal Qt window (one label: a line of text, so that it loads a
// font as every window with words does), the floor of any Qt program here.
//
// At work, side by side in one run: a private JACK server (dummy, 256 frames) with
// jack_midi_clock at 120 BPM, a private X server, and on it, windows visible, zorven-analyser
// listening to the clock, the detector window zorven listening to it (the port typed into its
// list, as a user chooses it) and gmidimonitor connected to it (Debian's JACK MIDI monitor: it
// shows no clock bytes, so it is a floor, not a peer). The CPU of each over the same stretch, in
// % of one core, and the analyser's peak RSS.

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QWidget>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ColdStart.h"
#include "analyser/Window.h"
#include "support/Processes.h"

namespace {

using zorven::test::Process;
using zorven::test::ProcessCpuSeconds;
using zorven::test::Run;
using zorven::test::WaitFor;
using namespace std::chrono_literals;

using bench::ColdStart;
using bench::MonotonicNs;

double Seconds() { return static_cast<double>(MonotonicNs()) / 1e9; }

// A figure of /proc/PID/status ("VmHWM:"), in MB.
double StatusMb(pid_t pid, const char* key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key, 0) == 0) return std::atof(line.c_str() + std::strlen(key)) / 1024.0;
  }
  return -1;
}

class FirstPaint : public QObject {
 public:
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint) {
      QMetaObject::invokeMethod(
          qApp,
          [] {
            std::printf("%lld %.1f\n", MonotonicNs(), StatusMb(getpid(), "VmHWM:"));
            std::fflush(stdout);
            std::_Exit(0);
          },
          Qt::QueuedConnection);
    }
    return false;
  }
};

int Child(bool analyser) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  int argc = 1;
  char name[] = "bench_analyser";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  FirstPaint filter;
  if (analyser) {
    auto* w = new analyser::Window;
    w->installEventFilter(&filter);
    w->show();
  } else {
    // The least a window that shows anything does: one line of text (a window that paints no
    // text never loads a font, which any window with words pays for).
    auto* w = new QLabel("ZORVEN Analyser");
    w->setWindowTitle("minimal");
    w->resize(900, 720);
    w->installEventFilter(&filter);
    w->show();
  }
  return QApplication::exec();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--child-analyser") == 0) return Child(true);
  if (argc > 1 && std::strcmp(argv[1], "--child-minimal") == 0) return Child(false);
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  const std::string dir = argc > 3 ? argv[3] : ".";  // where zorven-analyser and zorven are built

  // The two in turn, so that a machine that speeds up or slows down meanwhile does both alike.
  std::vector<double> aMs, mMs;
  double analyserMb = 0, minimalMb = 0;
  for (int i = 0; i < runs; ++i) {
    const auto [a, aMb] = ColdStart(argv[0], "--child-analyser");
    const auto [m, mMb] = ColdStart(argv[0], "--child-minimal");
    aMs.push_back(a);
    mMs.push_back(m);
    analyserMb = std::max(analyserMb, aMb);
    minimalMb = std::max(minimalMb, mMb);
  }
  const double analyserMs = Median(aMs), minimalMs = Median(mMs);
  std::printf("cold start to the first paint, offscreen, median of %d: zorven-analyser %.1f ms (peak RSS %.1f MB), a minimal Qt "
              "window %.1f ms (%.1f MB): %.2f x\n",
              runs, analyserMs, analyserMb, minimalMs, minimalMb, analyserMs / minimalMs);

  setenv("JACK_DEFAULT_SERVER", "zorven-bench-analyser", 1);
  Process server({"jackd", "-n", "zorven-bench-analyser", "--no-realtime", "-d", "dummy", "-r", "48000", "-p", "256"});
  if (!WaitFor([] { return Run({"jack_lsp"}).Status == 0; }, 15s)) {
    std::fprintf(stderr, "bench_analyser: the JACK server did not start\n");
    return 1;
  }
  Process clock({"jack_midi_clock", "-b", "120", "-B"});
  WaitFor([] { return Run({"jack_lsp"}).Output.find("jack_midi_clock:mclk_out\n") != std::string::npos; }, 10s);
  Run({"jack_transport"}, "play\nquit\n");
  const std::string display = ":" + std::to_string(90 + getpid() % 9);
  Process x({"Xvfb", display, "-screen", "0", "1280x1024x24", "-nolisten", "tcp"});
  setenv("DISPLAY", display.c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  WaitFor([] { return Run({"xdpyinfo"}).Status == 0; }, 10s);

  Process analyser({dir + "/analyser/zorven-analyser", "jack_midi_clock:mclk_out"});
  Process detector({dir + "/app/zorven"});
  // The detector's port, typed into its list as a user does.
  std::string window;
  WaitFor(
      [&] {
        window = Run({"xdotool", "search", "--name", "ZORVEN v 1.00b"}).Output;
        return !window.empty();
      },
      20s);
  window = window.substr(0, window.find('\n'));
  Run({"xdotool", "windowfocus", "--sync", window});
  Run({"xdotool", "key", "ctrl+a"});
  Run({"xdotool", "type", "jack_midi_clock:mclk_out"});
  Process monitor({"gmidimonitor", "--jack"});
  // Its JACK client is "MIDI monitor", its port midi_in.
  std::string monitorPort = "MIDI monitor:midi_in";
  if (!WaitFor([&] { return Run({"jack_lsp"}).Output.find(monitorPort + "\n") != std::string::npos; }, 10s)) monitorPort.clear();
  if (!monitorPort.empty()) Run({"jack_connect", "jack_midi_clock:mclk_out", monitorPort});
  std::this_thread::sleep_for(5s);  // every window up and listening

  const pid_t pids[3] = {analyser.Pid(), detector.Pid(), monitor.Pid()};
  double cpu0[3], cpu[3];
  for (int i = 0; i < 3; ++i) cpu0[i] = ProcessCpuSeconds(pids[i]);
  const double wall0 = Seconds();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double wall = Seconds() - wall0;
  for (int i = 0; i < 3; ++i) cpu[i] = (ProcessCpuSeconds(pids[i]) - cpu0[i]) / wall * 100;
  // The peak counts the pages of JACK's shared memory that the client library touches (the
  // server's engine and graph, about 100 MB in /dev/shm): shown apart.
  const double rss = StatusMb(analyser.Pid(), "VmHWM:"), shm = StatusMb(analyser.Pid(), "RssShmem:");
  std::printf("side by side at 120 BPM over JACK, windows visible (%d s): zorven-analyser %.2f %% of one core, zorven %.2f %% "
              "(ratio %.2f), gmidimonitor %.2f %% on %s (ratio %.2f); zorven-analyser's peak RSS %.1f MB, of it JACK's shared memory %.1f MB\n",
              seconds, cpu[0], cpu[1], cpu[1] > 0 ? cpu[0] / cpu[1] : 0.0, cpu[2], monitorPort.empty() ? "no port" : monitorPort.c_str(),
              cpu[2] > 0 ? cpu[0] / cpu[2] : 0.0, rss, shm);
  std::printf("REPORT analyser_cold_ms=%.1f\nREPORT minimal_cold_ms=%.1f\nREPORT analyser_start_rss_mb=%.1f\n"
              "REPORT analyser_cpu=%.2f\nREPORT detector_cpu=%.2f\nREPORT gmidimonitor_cpu=%.2f\nREPORT analyser_rss_mb=%.1f\n"
              "REPORT analyser_shm_mb=%.1f\n",
              analyserMs, minimalMs, analyserMb, cpu[0], cpu[1], cpu[2], rss, shm);
  std::fflush(stdout);
  monitor.Stop();
  detector.Stop();
  analyser.Stop();
  clock.Stop();
  x.Stop();
  server.Stop();
  return 0;
}
