// Start to label: bench_latency [rounds, default 2000]
//
// A Start arrives on a MIDI thread (MidiIn1Short, as the delivery thread calls it); the UI
// thread, idle in its event loop, shows "..." in the read-out. Measured: the time from the call
// on the MIDI thread to the moment the label has changed on the UI thread.

#include <time.h>

#include <QApplication>
#include <QLabel>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <vcl/Forms.h>
#include <vcl/UiQueue.h>
#include <vcl/detail/Widgets.h>
#include <winmm/LoopbackDriver.h>

#include "Unit1.h"

namespace {

long long MonotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1'000'000'000LL + ts.tv_nsec;
}

struct Round {
  std::atomic<long long> shownAt{0};
  QLabel* readout = nullptr;
  // Queued right behind the window's own showing, so it runs just after the label changed.
  static void Mark(void* context) {
    auto* r = static_cast<Round*>(context);
    if (r->readout->text() == QStringLiteral("...")) r->shownAt.store(MonotonicNs());
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 2000;
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  winmm::LoopbackDriver drv;  // no MIDI system is asked
  Application->Initialize();
  auto* form = new TDaxMIDIMain(nullptr);
  form->Show();
  Round round;
  round.readout = static_cast<QLabel*>(vcl::detail::WidgetOf(form->BPMLabel));
  std::vector<double> us;
  std::thread midi([&] {
    for (int i = 0; i < rounds; ++i) {
      round.shownAt = 0;
      const long long t0 = MonotonicNs();
      form->MidiIn1Short(form, 0xFA, 0, 0);
      vcl::UiQueue::Post(form, &Round::Mark, &round);
      while (round.shownAt.load() == 0) std::this_thread::yield();
      us.push_back((round.shownAt.load() - t0) / 1000.0);
      // Two evaluations take the Start off the display again.
      form->TempoTimer1Timer(form, 1);
      form->TempoTimer1Timer(form, 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    QMetaObject::invokeMethod(qApp, [] { QApplication::quit(); }, Qt::QueuedConnection);
  });
  QApplication::exec();
  midi.join();
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[static_cast<std::size_t>(q * static_cast<double>(us.size() - 1))]; };
  std::printf("Start to label (us): median %.0f  p99 %.0f  max %.0f  (%d Starts)\n", at(0.5), at(0.99), us.back(), rounds);
  std::printf("REPORT start_label_p50=%.0f\nREPORT start_label_p99=%.0f\n", at(0.5), at(0.99));
  return 0;
}
