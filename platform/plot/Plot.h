#pragma once
// Pictures of a measuring session, drawn with Qt's painter into a PNG file (no display needed):
// a line over time with its uncertainty band and marks for events, beside a histogram. Qt
// stays inside this layer.

#include <string>
#include <vector>

namespace plot {

struct Sample {
  double TimeS;
  double Value;
  double Uncertainty;  ///< the band is Value +- this
};

struct Mark {
  double TimeS;
  std::string Label;
  bool Warning = false;  ///< drawn in red (a loss, a warning); others in grey-blue
};

struct Histogram {
  double FromUs = 0, BinUs = 1;
  std::vector<double> Counts;
  std::string Note;  ///< a line of figures under it
};

/// What the panels say; the defaults are a clock's (the probe's picture, the analyser's charts).
struct Labels {
  std::string TempoLegend = "fitted tempo, band: 2 standard errors";
  std::string PhaseTitle = "phase (us)";
  std::string PhaseNote = "clocks against the fitted line, spread per 0.1 s; gaps: no clock";
  std::string HistogramTitle = "interval between clocks (us)";
};

struct Figure {
  std::string Title;
  std::string Subtitle;
  std::vector<Sample> Tempo;     ///< BPM; samples further apart than twice the closest two are not joined
  std::vector<Sample> Detector;  ///< the detector's read-out per window (no band)
  std::vector<Mark> Marks;
  /// The clocks' residuals against the fitted line (us), a bar from Value - Uncertainty to
  /// Value + Uncertainty for each sample; none drawn where there is no sample (no clock).
  std::vector<Sample> Phase;
  Histogram Intervals;
  Labels Text;
};

/// Writes Figure as a Width x Height PNG at Path; false with the reason in Error.
bool WritePng(const Figure& F, const std::string& Path, int Width, int Height, std::string& Error);

}  // namespace plot
