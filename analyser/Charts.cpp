#include "analyser/Charts.h"

#include <QPainter>

#include <algorithm>
#include <cstdio>

#include <plot/Painter.h>

namespace analyser {
namespace {

// The panels' axis labels and titles sit left of and under their area, their notes above it.
QRectF ChartArea(const QWidget& w) {
  const double top = 6 + plot::kNoteHeight;
  return QRectF(110, top, std::max(10, w.width() - 122), std::max(10.0, w.height() - 40 - top));
}

}  // namespace

PhaseChart::PhaseChart(QWidget* Parent) : QWidget(Parent) {
  setMinimumSize(240, 110);
  setAccessibleName("phase chart");
}

void PhaseChart::Show(const session::Points& P, double NowS) {
  points_ = P;
  nowS_ = NowS;
  update();
}

void PhaseChart::paintEvent(QPaintEvent*) {
  const QRectF area = ChartArea(*this);
  // The strip ends now: in the first 30 s its left part, before the session, is empty.
  const double to = nowS_, from = to - kChartS;
  const plot::ValueSpan span = plot::PhaseValues(points_.Phase, from, to, area.height());
  // The frame, its words above all, drawn again only when the chart's size or its value axis
  // changes: the time axis counts back from now, the same at every frame.
  const qreal scale = devicePixelRatioF();
  if (frame_.isNull() || frame_.size() != size() * scale || !(span == frameSpan_)) {
    frame_ = QPixmap(size() * scale);
    frame_.setDevicePixelRatio(scale);
    frame_.fill(Qt::white);
    QPainter f(&frame_);
    plot::PaintPhaseFrame(f, area, span, from, to);
    frameSpan_ = span;
  }
  // Without antialiasing: every line of the trace runs along an axis.
  QPainter p(this);
  p.drawPixmap(0, 0, frame_);
  plot::PaintPhaseTrace(p, area, span, points_.Phase, points_.Marks, from, to);
}

HistogramChart::HistogramChart(QWidget* Parent) : QWidget(Parent) {
  setMinimumSize(240, 90);
  setAccessibleName("interval histogram");
}

void HistogramChart::Show(const analysis::IntervalBins& Bins, const analysis::Jitter& J) {
  histogram_.FromUs = Bins.FromUs;
  histogram_.BinUs = Bins.BinUs;
  histogram_.Counts = Bins.Counts;
  histogram_.Note.clear();
  // Without intervals there is no mean to state, so the note stays empty.
  if (J.Intervals > 0) {
    char note[160];
    std::snprintf(note, sizeof note, "%lld intervals: mean %.1f us, sd %.1f us", static_cast<long long>(J.Intervals), J.MeanUs, J.SdUs);
    histogram_.Note = note;
  }
  update();
}

void HistogramChart::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), Qt::white);
  plot::PaintHistogram(p, ChartArea(*this), histogram_);
}

}  // namespace analyser
