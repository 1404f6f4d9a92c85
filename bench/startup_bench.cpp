// Cold start: bench_startup [runs, default 20]
//
// Starts a fresh process per run that does what the program's start-up does (initialise, title,
// both windows from their descriptions, run) on Qt's offscreen platform, and measures from the
// start of the process to the first paint of the detector window; each run also reports its
// peak resident memory at that point.

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QEvent>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <vcl/Forms.h>
#include <vcl/detail/Widgets.h>

#include "ColdStart.h"
#include "Unit1.h"
#include "Unit2.h"

namespace {

using bench::MonotonicNs;

long PeakRssKb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

class FirstPaint : public QObject {
 public:
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint) {
      // Reported once the paint itself is done, from the event loop.
      QMetaObject::invokeMethod(qApp, [] {
        std::printf("%lld %.1f\n", MonotonicNs(), PeakRssKb() / 1024.0);
        std::fflush(stdout);
        std::_Exit(0);
      }, Qt::QueuedConnection);
    }
    return false;
  }
};

int Child() {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  Application->Initialize();
  Application->SetTitle("ZORVEN");
  Application->CreateForm(DaxMIDIMain);
  Application->CreateForm(HelpForm);
  FirstPaint filter;
  vcl::detail::WidgetOf(DaxMIDIMain)->installEventFilter(&filter);
  Application->Run();
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--child") == 0) return Child();
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  std::vector<double> ms, rss;
  for (int i = 0; i < runs; ++i) {
    const auto [m, mb] = bench::ColdStart(argv[0], "--child");
    ms.push_back(m);
    rss.push_back(mb);
  }
  std::sort(ms.begin(), ms.end());
  std::sort(rss.begin(), rss.end());
  std::printf("cold start to first paint, offscreen (ms): min %.1f  median %.1f  max %.1f  (%d runs)\n", ms.front(),
              ms[ms.size() / 2], ms.back(), runs);
  std::printf("peak RSS at first paint (MB): median %.1f  max %.1f\n", rss[rss.size() / 2], rss.back());
  std::printf("REPORT cold_start_ms=%.1f\nREPORT start_rss_mb=%.1f\n", ms[ms.size() / 2], rss.back());
  return 0;
}
