#pragma once
// The picture's panels drawn with a painter that the caller holds, for a program that draws
// with Qt itself: a window's live charts are drawn by the same code as the PNG's panels.
// The painter's thread (a window's: the UI thread).

#include <vector>

#include "plot/Plot.h"

class QPainter;
class QRectF;

namespace plot {

/// The height of the strip above a panel's Area where its note goes, in px.
inline constexpr double kNoteHeight = 16;

/// A value axis' span.
struct ValueSpan {
  double Lo = 0, Hi = 1;
  bool operator==(const ValueSpan&) const = default;
};

/// The phase axis' span (us) for the residuals from FromS to ToS on a panel Height px high:
/// padded and rounded out to its ticks, so that it changes only when the trace leaves it.
ValueSpan PhaseValues(const std::vector<Sample>& Phase, double FromS, double ToS, double Height);
/// A strip chart of the residuals, in two parts so that a window draws the first once for many
/// frames: its frame within Area (axes, grid, labels, its note above), the time axis in seconds
/// before ToS ("-30" to "0"), the same at every ToS; and its trace, the residuals from FromS
/// to ToS as bars of their spread and the Marks in that span as dashed lines with their names.
void PaintPhaseFrame(QPainter& P, const QRectF& Area, ValueSpan V, double FromS, double ToS);
void PaintPhaseTrace(QPainter& P, const QRectF& Area, ValueSpan V, const std::vector<Sample>& Phase, const std::vector<Mark>& Marks,
                     double FromS, double ToS);
/// The intervals' histogram within Area, its note at the top.
void PaintHistogram(QPainter& P, const QRectF& Area, const Histogram& H);

}  // namespace plot
