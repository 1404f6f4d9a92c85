#include "analyser/Readout.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "analysis/Grid.h"

namespace analyser {

std::string TempoText(const analysis::Tempo& T) {
  if (T.FitClocks < 2) return "- BPM";
  return TempoText(T.Bpm, T.StderrBpm);
}

std::string TempoText(double Bpm, double StderrBpm) {
  if (!std::isfinite(Bpm) || Bpm <= 0) return "- BPM";
  const double se = StderrBpm;
  char out[96];
  if (!std::isfinite(se)) {
    std::snprintf(out, sizeof out, "%.2f BPM (uncertainty unknown)", Bpm);
    return out;
  }
  if (se < 0.5e-4) {  // known better than the last decimal shown
    std::snprintf(out, sizeof out, "%.4f \u00b1 < 0.0001 BPM", Bpm);
    return out;
  }
  // The decimal place of the uncertainty's first significant digit, one more where that digit
  // is a 1 (rounding 0.014 to 0.01 would claim 30 % more than is known).
  int decimals = static_cast<int>(std::ceil(-std::log10(se) - 1e-12));
  if (se * std::pow(10.0, decimals) < 1.95) ++decimals;
  decimals = std::clamp(decimals, 0, 4);
  std::snprintf(out, sizeof out, "%.*f \u00b1 %.*f BPM", decimals, Bpm, decimals, se);
  return out;
}

BigTempo TempoShown(const analysis::Tempo& Fit, const analysis::Stretch& Current) {
  BigTempo s;
  if (Current.Clocks > Fit.FitClocks && Current.Clocks >= 24 && Current.Bpm > 0) {
    s = {Current.Bpm, Current.StderrBpm, true, true};
  } else if (Fit.FitClocks >= 2) {
    s = {Fit.Bpm, Fit.StderrBpm, true, false};
  }
  return s;
}

const char* StateWord(analysis::FitState S) {
  switch (S) {
    case analysis::FitState::Waiting: return "Waiting";
    case analysis::FitState::Locking: return "Locking";
    case analysis::FitState::Locked: return "Locked";
    case analysis::FitState::Lost: return "Lost";
    case analysis::FitState::Stopped: return "Stopped";
  }
  return "Waiting";
}

const char* StateColour(analysis::FitState S) {
  switch (S) {
    case analysis::FitState::Waiting: return "#6b6b6b";
    case analysis::FitState::Locking: return "#b36b00";
    case analysis::FitState::Locked: return "#1a7f37";
    case analysis::FitState::Lost: return "#c62828";
    case analysis::FitState::Stopped: return "#1f5fa8";
  }
  return "#6b6b6b";
}

std::string NoiseText(const analysis::Tempo& T) {
  switch (T.Noise) {
    case analysis::NoiseModel::White: return "white phase";
    case analysis::NoiseModel::Wander: return "a wandering phase";
    case analysis::NoiseModel::Grid: return T.GridUs > 0 ? "on a " + analysis::GridCause(T.GridUs) : "on a grid";
    case analysis::NoiseModel::Unknown: return "none of the models (its uncertainty from how its tempo strays)";
  }
  return "";
}

std::string TransportText(const analysis::Position& P) {
  char out[64];
  const char* state = P.State == analysis::TransportState::Running ? "running" : P.State == analysis::TransportState::Stopped ? "stopped" : "not known yet";
  std::snprintf(out, sizeof out, "%s at %lld.%d.%d", state, static_cast<long long>(P.Bar), P.Beat, P.Sixteenth);
  return out;
}

}  // namespace analyser
