// Conversions between the class library's values and Qt's, shared by the controls.

#include <QApplication>
#include <QFontMetricsF>
#include <QThread>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "vcl/detail/Widgets.h"

namespace vcl::detail {

QString ToQString(const AnsiString& S) { return QString::fromUtf8(S.data(), static_cast<qsizetype>(S.size())); }

AnsiString FromQString(const QString& S) { return S.toStdString(); }

QColor ToQColor(TColor Color) {
  const TColor rgb = ColorToRGB(Color);
  return QColor(GetRValue(rgb), GetGValue(rgb), GetBValue(rgb));
}

namespace {

// The faces the descriptions name, mapped to installed faces of the same metrics: Liberation
// Sans is metric-compatible with Arial, and close to MS Sans Serif at the small sizes where that
// face is used.
QString ResolveFace(const AnsiString& name) {
  if (SameText(name, "Arial") || SameText(name, "MS Sans Serif")) return QStringLiteral("Liberation Sans");
  return ToQString(name);
}

}  // namespace

QFont ToQFont(const TFont& Font) {
  QFont f(ResolveFace(Font.Name()));
  f.setStyleHint(QFont::SansSerif);
  const TFontStyles s = Font.Style();
  f.setBold((s & fsBold) != 0);
  f.setItalic((s & fsItalic) != 0);
  f.setUnderline((s & fsUnderline) != 0);
  f.setStrikeOut((s & fsStrikeOut) != 0);
  const int h = Font.Height();
  if (h < 0) {
    f.setPixelSize(-h);
  } else if (h > 0) {
    // A positive height is the whole cell: scale the em size by the face's em/cell ratio.
    QFont probe = f;
    probe.setPixelSize(100);
    const QFontMetricsF m(probe);
    const double cell = m.ascent() + m.descent();
    f.setPixelSize(std::max(1, static_cast<int>(std::lround(h * 100.0 / (cell > 0 ? cell : 100.0)))));
  }
  return f;
}

void DispatchException(const std::exception* E) {
  if (E != nullptr) {
    Application->HandleException(*E);
  } else {
    Application->HandleException(Exception("Unknown exception"));
  }
}

void CheckUiThread(const char* What) {
  const QCoreApplication* app = QCoreApplication::instance();
  if (app != nullptr && QThread::currentThread() != app->thread()) {
    std::fprintf(stderr, "zorven: %s called off the UI thread\n", What);
    std::abort();
  }
}

}  // namespace vcl::detail
