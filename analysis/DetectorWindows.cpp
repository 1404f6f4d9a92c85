#include "analysis/DetectorWindows.h"

namespace analysis {

// The stretch from before the first evaluation is a window of its own that is never shown.
DetectorWindows::DetectorWindows(std::int64_t FirstNs) : windowStart_(FirstNs - kWindowNs), started_(true), beforeFirst_(true) {}

void DetectorWindows::Clock(std::int64_t t) {
  if (!started_) {
    started_ = true;
    awaitingSecondClock_ = true;
    firstClockNs_ = windowStart_ = t;
    ++count_;
    return;
  }
  if (awaitingSecondClock_) {
    awaitingSecondClock_ = false;
    if (readout_.Windows == 0 && t < windowStart_ + kWindowNs) {
      windowStart_ = firstClockNs_ + (t - firstClockNs_) / 2;
      count_ = 0;  // the first clock is before the first window now, and so is all before it
      starts_ = stops_ = 0;
    }
  }
  CloseUntil(t);
  ++count_;
}

void DetectorWindows::Start(std::int64_t TimeNs) {
  CloseUntil(TimeNs);
  Start();
}

void DetectorWindows::Stop(std::int64_t TimeNs) {
  CloseUntil(TimeNs);
  Stop();
}

void DetectorWindows::Start() {
  ++starts_;
  readout_.Shows = DetectorShows::Dots;
}

void DetectorWindows::Stop() { ++stops_; }

void DetectorWindows::CloseUntil(std::int64_t EndNs) {
  if (!started_) return;
  while (EndNs >= windowStart_ + kWindowNs) Close();
}

// The window's evaluation at its end, by the detector's rules.
void DetectorWindows::Close() {
  if (beforeFirst_) {
    // The first evaluation only begins the first full window: what came before is not shown.
    beforeFirst_ = false;
  } else {
    ++readout_.Windows;
    readout_.LastCount = count_;
    if (starts_ > 0 || stops_ > 0) {
      // A window with a Start or a Stop leaves the read-out as it was.
    } else if (count_ == 0) {
      readout_.Shows = DetectorShows::None;
    } else {
      readout_.Shows = DetectorShows::Tempo;
      readout_.Shown = count_;
    }
  }
  count_ = 0;
  starts_ = stops_ = 0;
  windowStart_ += kWindowNs;
}

}  // namespace analysis
