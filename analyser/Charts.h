#pragma once
// The window's two live charts, drawn by the picture's own panels: the phase residuals over the
// last 30 s with the events on them, and the intervals' histogram.

#include <QPixmap>
#include <QWidget>

#include <plot/Painter.h>

#include "analyser/Runner.h"

namespace analyser {

class PhaseChart final : public QWidget {
 public:
  explicit PhaseChart(QWidget* Parent = nullptr);
  /// The points to draw, and the time now (s since the session started): the chart spans the
  /// 30 s up to it.
  void Show(const session::Points& P, double NowS);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  session::Points points_;
  double nowS_ = 0;
  QPixmap frame_;  // the axes, grid and words, for frameSpan_ at this size
  plot::ValueSpan frameSpan_;
};

class HistogramChart final : public QWidget {
 public:
  explicit HistogramChart(QWidget* Parent = nullptr);
  void Show(const analysis::IntervalBins& Bins, const analysis::Jitter& J);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  plot::Histogram histogram_;
};

}  // namespace analyser
