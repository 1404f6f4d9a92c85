#include "plot/Plot.h"
#include "plot/Painter.h"

#include <QFont>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

namespace plot {
namespace {

QString Q(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// Qt's remarks (a runtime directory not set, say) are nothing the user of a command-line tool
// can act on; what is worse than a remark still goes to stderr.
void QuietQt(QtMsgType type, const QMessageLogContext&, const QString& message) {
  if (type == QtDebugMsg || type == QtInfoMsg || type == QtWarningMsg) return;
  std::fprintf(stderr, "zorven-probe: %s\n", message.toLocal8Bit().constData());
}

// Text needs Qt's font machinery, which needs an application object: one on the offscreen
// platform (no display), made the first time a picture is drawn.
void EnsureApplication() {
  if (QGuiApplication::instance() != nullptr) return;
  qInstallMessageHandler(&QuietQt);
  static int argc = 1;
  static char name[] = "zorven-probe";
  static char* argv[] = {name, nullptr};
  qputenv("QT_QPA_PLATFORM", "offscreen");
  static std::unique_ptr<QGuiApplication> app = std::make_unique<QGuiApplication>(argc, argv);
}

// A round step for an axis that spans Range in about Ticks steps.
double Step(double range, int ticks) {
  if (range <= 0) return 1;
  const double raw = range / ticks;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 2.5, 5.0, 10.0}) {
    if (raw <= m * power) return m * power;
  }
  return 10 * power;
}

// Enough decimals for the step's own (2.5 has one, 0.25 two).
QString Label(double v, double step) {
  int decimals = 0;
  while (decimals < 4 && std::abs(step * std::pow(10.0, decimals) - std::round(step * std::pow(10.0, decimals))) > 1e-6) {
    ++decimals;
  }
  return QString::number(v, 'f', decimals);
}

struct Axes {
  QRectF Area;
  double X0, X1, Y0, Y1;
  QPointF At(double x, double y) const {
    const double fx = X1 > X0 ? (x - X0) / (X1 - X0) : 0.5;
    const double fy = Y1 > Y0 ? (y - Y0) / (Y1 - Y0) : 0.5;
    return {Area.left() + fx * Area.width(), Area.bottom() - fy * Area.height()};
  }
};

// MinYStep: the smallest step of the value axis (1 for whole counts).
// Origin: where the time ticks are counted from, and their labels' zero (a strip chart's "now").
void DrawFrame(QPainter& p, const Axes& a, const QString& xTitle, const QString& yTitle, double minYStep = 0, double origin = 0) {
  p.setPen(QPen(QColor(225, 225, 225), 1));
  // As many ticks as the panel has room for labels: 70 px a label across, 28 up.
  const int xTicks = std::clamp(static_cast<int>(a.Area.width() / 70), 2, 8), yTicks = std::clamp(static_cast<int>(a.Area.height() / 28), 1, 6);
  const double xs = Step(a.X1 - a.X0, xTicks), ys = std::max(minYStep, Step(a.Y1 - a.Y0, yTicks));
  QFont small = p.font();
  small.setPixelSize(12);
  p.setFont(small);
  for (double r = std::ceil((a.X0 - origin) / xs - 1e-9) * xs; r + origin <= a.X1 + 1e-9; r += xs) {
    const double x = r + origin;
    p.setPen(QPen(QColor(225, 225, 225), 1));
    p.drawLine(a.At(x, a.Y0), a.At(x, a.Y1));
    p.setPen(Qt::black);
    const QPointF at = a.At(x, a.Y0);
    p.drawText(QRectF(at.x() - 40, at.y() + 4, 80, 16), Qt::AlignHCenter | Qt::AlignTop, Label(std::abs(r) < 1e-9 ? 0 : r, xs));
  }
  for (double y = std::ceil(a.Y0 / ys) * ys; y <= a.Y1 + 1e-9; y += ys) {
    p.setPen(QPen(QColor(225, 225, 225), 1));
    p.drawLine(a.At(a.X0, y), a.At(a.X1, y));
    p.setPen(Qt::black);
    const QPointF at = a.At(a.X0, y);
    p.drawText(QRectF(at.x() - 86, at.y() - 8, 80, 16), Qt::AlignRight | Qt::AlignVCenter, Label(y, ys));
  }
  p.setPen(QPen(Qt::black, 1));
  p.setBrush(Qt::NoBrush);
  p.drawRect(a.Area);
  QFont titles = p.font();
  titles.setPixelSize(13);
  p.setFont(titles);
  p.drawText(QRectF(a.Area.left(), a.Area.bottom() + 20, a.Area.width(), 18), Qt::AlignHCenter, xTitle);
  p.save();
  p.translate(a.Area.left() - 92, a.Area.center().y());
  p.rotate(-90);
  p.drawText(QRectF(-a.Area.height() / 2, -16, a.Area.height(), 18), Qt::AlignHCenter, yTitle);
  p.restore();
}

// The span of the values and of their bands, padded; 0..1 when there are none. A sample whose
// band is much wider than most (the first clocks of a fit, before it has settled) is left to run
// off the axis, so that the settled tempo's detail shows.
std::pair<double, double> Span(const std::vector<Sample>& samples) {
  std::vector<double> bands;
  for (const Sample& s : samples) bands.push_back(s.Uncertainty);
  double widest = 0;
  if (!bands.empty()) {
    std::nth_element(bands.begin(), bands.begin() + static_cast<std::ptrdiff_t>(bands.size() / 2), bands.end());
    widest = 4 * bands[bands.size() / 2];
  }
  double y0 = 1e300, y1 = -1e300;
  for (const Sample& s : samples) {
    if (s.Uncertainty > widest && widest > 0) continue;
    y0 = std::min(y0, s.Value - s.Uncertainty);
    y1 = std::max(y1, s.Value + s.Uncertainty);
  }
  if (y0 > y1) return {0, 1};
  const double pad = std::max(0.002, (y1 - y0) * 0.1);  // BPM: a flat tempo shows its last digits
  return {y0 - pad, y1 + pad};
}

// The detector's read-outs in a lane of their own under the tempo: whole clocks per 2.5 s on a
// scale of their own, so that they never squash the fitted tempo's detail to a flat line.
// Events as dashed lines across a panel, each with its name (warnings in red).
void DrawMarks(QPainter& p, const Axes& a, const std::vector<Mark>& marks) {
  QFont small = p.font();
  small.setPixelSize(11);
  p.setFont(small);
  double lastLabel = -1e300;
  int row = 0;
  for (const Mark& m : marks) {
    if (m.TimeS < a.X0 || m.TimeS > a.X1) continue;
    const QColor c = m.Warning ? QColor(200, 30, 30) : QColor(90, 110, 160);
    p.setPen(QPen(c, 1, Qt::DashLine));
    const QPointF top = a.At(m.TimeS, a.Y1), bottom = a.At(m.TimeS, a.Y0);
    p.drawLine(top, bottom);
    // Labels that would overlap go one row lower.
    row = top.x() - lastLabel < 90 ? (row + 1) % 4 : 0;
    lastLabel = top.x();
    p.setPen(c);
    p.drawText(QPointF(top.x() + 3, top.y() + 13 + 13 * row), Q(m.Label));
  }
}

void DrawDetectorLane(QPainter& p, const Figure& f, const QRectF& lane, double x0, double x1) {
  auto [y0, y1] = Span(f.Detector);
  y0 = std::floor(y0 - 0.5), y1 = std::ceil(y1 + 0.5);
  const Axes a{lane, x0, x1, y0, y1};
  DrawFrame(p, a, "time (s)", "detector", 1);
  p.setClipRect(lane);
  p.setPen(QPen(QColor(230, 120, 0), 1));
  p.setBrush(QColor(230, 120, 0));
  for (const Sample& s : f.Detector) p.drawEllipse(a.At(s.TimeS, s.Value), 3, 3);
  p.setClipping(false);
}

void DrawTempo(QPainter& p, const Figure& f, const QRectF& whole) {
  double x0 = 0, x1 = 1;
  for (const Sample& s : f.Tempo) x1 = std::max(x1, s.TimeS);
  for (const Sample& s : f.Detector) x1 = std::max(x1, s.TimeS);
  for (const Mark& m : f.Marks) x1 = std::max(x1, m.TimeS);
  QRectF area = whole;
  if (!f.Detector.empty()) {
    const double laneHeight = std::max(50.0, whole.height() * 0.22);
    area.setBottom(whole.bottom() - laneHeight - 36);
    DrawDetectorLane(p, f, QRectF(whole.left(), whole.bottom() - laneHeight, whole.width(), laneHeight), x0, x1);
  }
  const auto [y0, y1] = Span(f.Tempo);
  const Axes a{area, x0, x1, y0, y1};
  DrawFrame(p, a, f.Detector.empty() ? "time (s)" : "", "tempo (BPM)");
  p.setClipRect(area);
  // The marks first, under the curve.
  DrawMarks(p, a, f.Marks);
  // The uncertainty band, then the tempo, then the detector's read-outs. Samples further apart
  // than twice the closest two are not joined: the clock was lost between them.
  double step = 1e300;
  for (std::size_t i = 1; i < f.Tempo.size(); ++i) {
    const double d = f.Tempo[i].TimeS - f.Tempo[i - 1].TimeS;
    if (d > 0) step = std::min(step, d);
  }
  for (std::size_t begin = 0, end = 0; begin < f.Tempo.size(); begin = end) {
    end = begin + 1;
    while (end < f.Tempo.size() && f.Tempo[end].TimeS - f.Tempo[end - 1].TimeS <= 2 * step) ++end;
    const Sample& first = f.Tempo[begin];
    QPainterPath band;
    band.moveTo(a.At(first.TimeS, first.Value + first.Uncertainty));
    for (std::size_t i = begin; i < end; ++i) band.lineTo(a.At(f.Tempo[i].TimeS, f.Tempo[i].Value + f.Tempo[i].Uncertainty));
    for (std::size_t i = end; i-- > begin;) band.lineTo(a.At(f.Tempo[i].TimeS, f.Tempo[i].Value - f.Tempo[i].Uncertainty));
    band.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(40, 120, 220, 70));
    p.drawPath(band);
    QPainterPath line;
    line.moveTo(a.At(first.TimeS, first.Value));
    for (std::size_t i = begin; i < end; ++i) line.lineTo(a.At(f.Tempo[i].TimeS, f.Tempo[i].Value));
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(20, 80, 190), 2));
    p.drawPath(line);
  }
  p.setClipping(false);
  // The legend.
  QFont legend = p.font();
  legend.setPixelSize(12);
  p.setFont(legend);
  const QPointF at(area.right() - 330, area.top() - 10);
  p.setPen(QPen(QColor(20, 80, 190), 2));
  p.drawLine(at, at + QPointF(20, 0));
  p.setPen(Qt::black);
  p.drawText(at + QPointF(24, 4), Q(f.Text.TempoLegend));
  if (f.Detector.empty()) return;
  p.setPen(QPen(QColor(230, 120, 0), 1));
  p.setBrush(QColor(230, 120, 0));
  p.drawEllipse(at + QPointF(10, -16), 3, 3);
  p.setPen(Qt::black);
  p.drawText(at + QPointF(24, -12), "detector: clocks per 2.5 s");
}

// A panel's note, in the strip of kNoteHeight px above it (where the marks' names inside it do
// not run into it), cut to the panel's width with an ellipsis.
void DrawNote(QPainter& p, const QRectF& area, const QString& note) {
  QFont small = p.font();
  small.setPixelSize(12);
  p.setFont(small);
  p.setPen(Qt::black);
  const QString shown = QFontMetricsF(small).elidedText(note, Qt::ElideRight, area.width());
  p.drawText(QRectF(area.left(), area.top() - kNoteHeight, area.width(), kNoteHeight), Qt::AlignLeft | Qt::AlignVCenter, shown);
}

// The phase axis' span for the residuals between x0 and x1: padded, and for a panel of Height
// px rounded out to its ticks (Rounded), so that a strip chart's frame stays as it is until the
// trace leaves it.
ValueSpan PhaseValues(const std::vector<Sample>& phase, double x0, double x1, double height, bool rounded) {
  double y0 = 0, y1 = 0;
  for (const Sample& s : phase) {
    if (s.TimeS < x0 || s.TimeS > x1) continue;
    y0 = std::min(y0, s.Value - s.Uncertainty);
    y1 = std::max(y1, s.Value + s.Uncertainty);
  }
  const double pad = std::max(1.0, (y1 - y0) * 0.08);
  y0 -= pad, y1 += pad;
  if (rounded) {
    const double step = Step(y1 - y0, std::clamp(static_cast<int>(height / 28), 1, 6));
    y0 = std::floor(y0 / step) * step, y1 = std::ceil(y1 / step) * step;
  }
  return {y0, y1};
}

void DrawPhaseFrame(QPainter& p, const QRectF& area, ValueSpan v, double x0, double x1, double origin, const char* xTitle,
                    const Labels& text = {}) {
  DrawFrame(p, Axes{area, x0, x1, v.Lo, v.Hi}, xTitle, Q(text.PhaseTitle), 0, origin);
  DrawNote(p, area, Q(text.PhaseNote));
}

// Each sample's span as a bar, and the marks.
void DrawPhaseTrace(QPainter& p, const QRectF& area, ValueSpan v, const std::vector<Sample>& phase, const std::vector<Mark>& marks,
                    double x0, double x1) {
  const Axes a{area, x0, x1, v.Lo, v.Hi};
  p.setClipRect(area);
  DrawMarks(p, a, marks);
  p.setPen(QPen(QColor(140, 60, 160), 1.5));
  for (const Sample& s : phase) {
    if (s.TimeS < x0 || s.TimeS > x1) continue;
    const QPointF lo = a.At(s.TimeS, s.Value - s.Uncertainty), hi = a.At(s.TimeS, s.Value + s.Uncertainty);
    p.drawLine(lo, hi.y() - lo.y() > -1 ? hi - QPointF(0, 1) : hi);  // a flat span still shows
  }
  p.setClipping(false);
}

void DrawHistogram(QPainter& p, const Histogram& h, const QRectF& area, const Labels& text = {}) {
  double top = 1;
  for (double c : h.Counts) top = std::max(top, c);
  const double from = h.FromUs, to = h.FromUs + h.BinUs * static_cast<double>(std::max<std::size_t>(1, h.Counts.size()));
  const Axes a{area, from, to, 0, top * 1.1};
  DrawFrame(p, a, Q(text.HistogramTitle), "clocks");
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(60, 150, 90));
  for (std::size_t i = 0; i < h.Counts.size(); ++i) {
    if (h.Counts[i] <= 0) continue;
    const QPointF lo = a.At(from + h.BinUs * static_cast<double>(i), 0);
    const QPointF hi = a.At(from + h.BinUs * static_cast<double>(i + 1), h.Counts[i]);
    p.drawRect(QRectF(lo, hi).normalized().adjusted(0, 0, -0.5, 0));
  }
  DrawNote(p, area, Q(h.Note));
}

}  // namespace

ValueSpan PhaseValues(const std::vector<Sample>& Phase, double FromS, double ToS, double Height) {
  return PhaseValues(Phase, FromS, ToS, Height, true);
}

void PaintPhaseFrame(QPainter& P, const QRectF& Area, ValueSpan V, double FromS, double ToS) {
  DrawPhaseFrame(P, Area, V, FromS, ToS, ToS, "seconds before now");
}

void PaintPhaseTrace(QPainter& P, const QRectF& Area, ValueSpan V, const std::vector<Sample>& Phase, const std::vector<Mark>& Marks,
                     double FromS, double ToS) {
  DrawPhaseTrace(P, Area, V, Phase, Marks, FromS, ToS);
}

void PaintHistogram(QPainter& P, const QRectF& Area, const Histogram& H) { DrawHistogram(P, H, Area); }

bool WritePng(const Figure& F, const std::string& Path, int Width, int Height, std::string& Error) {
  EnsureApplication();
  QImage image(Width, Height, QImage::Format_RGB32);
  image.fill(Qt::white);
  {
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QFont title = p.font();
    title.setPixelSize(18);
    title.setBold(true);
    p.setFont(title);
    p.setPen(Qt::black);
    p.drawText(QRectF(20, 10, Width - 40, 24), Qt::AlignLeft, Q(F.Title));
    QFont sub = p.font();
    sub.setPixelSize(13);
    sub.setBold(false);
    p.setFont(sub);
    p.drawText(QRectF(20, 36, Width - 40, 18), Qt::AlignLeft, Q(F.Subtitle));
    const double left = 110, right = Width - 30.0;
    const double usable = Height - 70.0 - 60.0;
    // The tempo; under it, on the same time axis, the phase; then the intervals' histogram.
    const bool phase = !F.Phase.empty();
    const QRectF tempo(left, 90, right - left, usable * (phase ? 0.45 : 0.6) - 40);
    const QRectF phasePanel(left, tempo.bottom() + 50 + kNoteHeight, right - left, phase ? usable * 0.2 - kNoteHeight : 0);
    const double below = (phase ? phasePanel.bottom() + 70 : tempo.bottom() + 80) + kNoteHeight;
    const QRectF histogram(left, below, right - left, Height - 50.0 - below);
    DrawTempo(p, F, tempo);
    if (phase) {
      double x1 = 1;
      for (const Sample& s : F.Tempo) x1 = std::max(x1, s.TimeS);
      for (const Sample& s : F.Detector) x1 = std::max(x1, s.TimeS);
      for (const Mark& m : F.Marks) x1 = std::max(x1, m.TimeS);
      for (const Sample& s : F.Phase) x1 = std::max(x1, s.TimeS);
      const ValueSpan v = PhaseValues(F.Phase, 0, x1, phasePanel.height(), false);
      DrawPhaseFrame(p, phasePanel, v, 0, x1, 0, "time (s)", F.Text);
      DrawPhaseTrace(p, phasePanel, v, F.Phase, {}, 0, x1);
    }
    DrawHistogram(p, F.Intervals, histogram, F.Text);
  }
  if (!image.save(Q(Path), "PNG")) {
    Error = "cannot write the picture to " + Path;
    return false;
  }
  return true;
}

}  // namespace plot
