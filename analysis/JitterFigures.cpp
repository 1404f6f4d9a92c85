/*
 * Each interval updates two independent sets of sums and rings: one runs until NewStretch, the
 * other until TakeReport, so neither reset disturbs the other's figures. Means and spreads come
 * from the running sums over every interval since the reset, while the 99th percentile sees only
 * what its ring still holds. The histogram restarts with NewStretch alone.
 */
#include "analysis/JitterFigures.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace analysis {
namespace {

constexpr std::size_t kStretchCapacity = 16384;  // intervals of one report kept for its p99
constexpr int kHistogramHalf = 32768;            // 1 us bins either side of the first interval

}  // namespace

void JitterFigures::Sums::AddInterval(double us) {
  ++n;
  const double d = us - mean;
  mean += d / static_cast<double>(n);
  // One factor is taken from the old mean, the other from the new: 10 then 14 gives a mean of 12
  // and adds 4 * 2 = 8.
  m2 += d * (us - mean);
  min = n == 1 ? us : std::min(min, us);
  max = n == 1 ? us : std::max(max, us);
}

void JitterFigures::Sums::AddResidual(double us) {
  ++phaseN;
  phaseSq += us * us;
  phasePeak = std::max(phasePeak, std::abs(us));
}

Jitter JitterFigures::Sums::Figures(double p99) const {
  Jitter j;
  j.Intervals = n;
  j.MeanUs = mean;
  j.SdUs = n > 1 ? std::sqrt(m2 / static_cast<double>(n - 1)) : 0;
  j.MinUs = min;
  j.MaxUs = max;
  j.P99Us = p99;
  j.RsdPercent = mean > 0 ? 100.0 * j.SdUs / mean : 0;
  j.PhaseRmsUs = phaseN > 0 ? std::sqrt(phaseSq / static_cast<double>(phaseN)) : 0;
  j.PhasePeakUs = phasePeak;
  return j;
}

JitterFigures::JitterFigures()
    : totalIntervals_(kStretchCapacity), stretchIntervals_(kStretchCapacity), scratch_(kStretchCapacity), histogram_(2 * kHistogramHalf + 1, 0) {}

// The ring is not wiped: with its count at 0, P99 reads only slots written since.
void JitterFigures::NewStretch() {
  total_ = Sums{};
  totalNext_ = 0;
  std::fill(histogram_.begin(), histogram_.end(), 0);
  histogramAnchor_ = -1;
  histogramCount_ = 0;
}

void JitterFigures::AddInterval(double us) {
  total_.AddInterval(us);
  stretch_.AddInterval(us);
  stretchIntervals_[stretchNext_ % stretchIntervals_.size()] = us;
  ++stretchNext_;
  totalIntervals_[totalNext_ % totalIntervals_.size()] = us;
  ++totalNext_;
  if (histogramAnchor_ < 0) histogramAnchor_ = std::round(us);
  // The middle bin, 32768, holds the anchor: with an anchor of 20,833 an interval of 20,835.4
  // lands in bin 32770.
  const double bin = std::round(us - histogramAnchor_) + kHistogramHalf;
  const auto i = static_cast<std::size_t>(std::clamp(bin, 0.0, 2.0 * kHistogramHalf));
  ++histogram_[i];
  ++histogramCount_;
}

void JitterFigures::AddResidual(double us) {
  total_.AddResidual(us);
  stretch_.AddResidual(us);
}

double JitterFigures::P99(const std::vector<double>& ring, std::size_t count) const {
  const std::size_t n = std::min(count, ring.size());
  if (n == 0) return 0;
  // Nearest rank as an index from 0: 250 intervals give ceil(247.5) - 1 = 247, so k is 3.
  const auto at = static_cast<std::ptrdiff_t>(std::ceil(0.99 * static_cast<double>(n))) - 1;
  // The k-th largest, k = n - at: of a report's hundred intervals or fewer, the largest; for a
  // few more, the top k kept in order as the ring is read once (a report a second in a replay of
  // hours), else a selection over a copy.
  const std::size_t k = n - static_cast<std::size_t>(at);
  if (k <= 8) {
    std::array<double, 8> top{};
    std::size_t kept = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const double v = ring[i];
      if (kept == k && !(v > top[k - 1])) continue;
      // Once k values are kept, the new one takes the last slot, dropping the smallest.
      std::size_t j = kept < k ? kept++ : k - 1;
      for (; j > 0 && top[j - 1] < v; --j) top[j] = top[j - 1];
      top[j] = v;
    }
    return top[k - 1];
  }
  std::copy_n(ring.begin(), n, scratch_.begin());
  // The selection reorders its input, and the ring must keep arrival order for the oldest to be
  // overwritten first.
  std::nth_element(scratch_.begin(), scratch_.begin() + at, scratch_.begin() + static_cast<std::ptrdiff_t>(n));
  return scratch_[static_cast<std::size_t>(at)];
}

Jitter JitterFigures::Total() const { return total_.Figures(P99(totalIntervals_, totalNext_)); }

Jitter JitterFigures::TakeReport() {
  const Jitter j = stretch_.Figures(P99(stretchIntervals_, stretchNext_));
  stretch_ = Sums{};
  stretchNext_ = 0;
  return j;
}

IntervalBins JitterFigures::Histogram(std::size_t Bins) const {
  IntervalBins out;
  // With nothing counted, the two scans below would run past the ends.
  if (histogramCount_ == 0 || Bins == 0) return out;
  std::size_t first = 0, last = histogram_.size() - 1;
  while (histogram_[first] == 0) ++first;
  while (histogram_[last] == 0) --last;
  const std::size_t span = last - first + 1;
  // Rounded up, so there may be fewer bins than asked: a span of 10 in 6 bins gives a width of 2
  // and 5 bins.
  const std::size_t width = (span + Bins - 1) / Bins;
  // Intervals were rounded to the nearest us, so a bin's lower edge lies half a us below its
  // centre.
  out.FromUs = histogramAnchor_ + static_cast<double>(first) - kHistogramHalf - 0.5;
  out.BinUs = static_cast<double>(width);
  out.Counts.assign((span + width - 1) / width, 0);
  for (std::size_t i = first; i <= last; ++i) out.Counts[(i - first) / width] += histogram_[i];
  return out;
}

}  // namespace analysis
