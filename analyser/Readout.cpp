/*
 * Turns the analyser's figures into the strings and colours the window shows. The functions keep
 * no state, so each result depends on its arguments alone. A tempo passes through two steps: the
 * number of clocks decides whether there is a tempo and an error to speak of, then
 * session::RoundedFigure chooses the digits. NaN carries "error not known" between the steps.
 */
#include "analyser/Readout.h"

#include <cmath>
#include <cstdio>

#include "analysis/Grid.h"
#include "session/Report.h"

namespace analyser {

std::string TempoText(const analysis::Tempo& T) {
  if (T.FitClocks < 2) return "- BPM";
  return TempoText(T.Bpm, T.FitClocks >= 3 ? T.StderrBpm : std::nan(""));
}

std::string TempoText(double Bpm, double StderrBpm) {
  // NaN fails isfinite, so an unset tempo reads the same as a zero or negative one.
  if (!std::isfinite(Bpm) || Bpm <= 0) return "- BPM";
  const session::Rounded r = session::RoundedFigure(Bpm, StderrBpm);
  if (r.Se.empty()) return r.Value + " BPM (uncertainty unknown)";
  return r.Value + " \u00b1 " + r.Se + " BPM";
}

BigTempo TempoShown(const analysis::Tempo& Fit, const analysis::Stretch& Current) {
  BigTempo s;
  // The stretch must hold more clocks than the fit and at least 24, a quarter note of MIDI clock.
  // With 20 against 10 the fit is still shown; with 480 against 48 the stretch is. With neither
  // usable, Known stays false.
  if (Current.Clocks > Fit.FitClocks && Current.Clocks >= 24 && Current.Bpm > 0) {
    s = {Current.Bpm, Current.StderrBpm, true, true};
  } else if (Fit.FitClocks >= 2) {
    s = {Fit.Bpm, Fit.FitClocks >= 3 ? Fit.StderrBpm : std::nan(""), true, false};  // a line through 2 clocks has no error of its own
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
  // Reached only by a value outside the enumerators; the switch has no default, so compilers can
  // warn of a state left out.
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

std::string NoiseText(const session::Snapshot& S) {
  switch (S.Tempo.Noise) {
    case analysis::NoiseModel::White: return "white phase";
    case analysis::NoiseModel::Wander: return "a wandering phase";
    case analysis::NoiseModel::Grid: return S.Tempo.GridUs > 0 ? "on a grid: " + session::GridCauseText(S) : "on a grid";
    case analysis::NoiseModel::Unknown: return "none of the models (its uncertainty from how its tempo strays)";
  }
  return "";
}

std::string TransportText(const analysis::Position& P) {
  char out[64];
  const char* state = P.State == analysis::TransportState::Running ? "running" : P.State == analysis::TransportState::Stopped ? "stopped" : "not known yet";
  // The longest text fits: 17 characters of words, 20 for the bar, 11 for each int and two dots
  // make 61, plus the terminator.
  std::snprintf(out, sizeof out, "%s at %lld.%d.%d", state, static_cast<long long>(P.Bar), P.Beat, P.Sixteenth);
  return out;
}

}  // namespace analyser
