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

/// The clocks' residuals (us) from FromS to ToS as bars of their spread, the Marks in that
/// span as dashed lines with their names, within Area (its axes and labels included).
void PaintPhase(QPainter& P, const QRectF& Area, const std::vector<Sample>& Phase, const std::vector<Mark>& Marks, double FromS,
                double ToS);
/// The intervals' histogram within Area, its note at the top.
void PaintHistogram(QPainter& P, const QRectF& Area, const Histogram& H);

}  // namespace plot
