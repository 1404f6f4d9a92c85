#pragma once
// The window's figures in words: the tempo with as many decimals as its uncertainty supports,
// the state as a word and a colour, the noise model and the grid.

#include <string>

#include "analysis/ClockAnalyser.h"
#include "session/Snapshot.h"

namespace analyser {

/// "120.001 \u00b1 0.004 BPM": the uncertainty (1 s.e.) and the tempo in the digits it supports, as
/// every report of ours has them (session::RoundedFigure: two significant digits of the
/// uncertainty where its first is a 1 or a 2, 0.014 reads 0.014; one otherwise; the tempo to the
/// same decimal); an uncertainty below 0.5e-9 reads "120.000000000 \u00b1 <0.5e-9 BPM", one not known
/// (a fit of 2 clocks has none) "120.00 BPM (uncertainty unknown)"; "- BPM" before a tempo is known
/// (2 clocks).
std::string TempoText(const analysis::Tempo& T);
/// The same for a tempo and its standard error.
std::string TempoText(double Bpm, double StderrBpm);

/// The big figure: the current stretch of one tempo over all its clocks where it holds more of
/// them than the fit's last seconds (it does not jump with each clock's wander), else the fit's.
struct BigTempo {
  double Bpm = 0, StderrBpm = 0;
  bool Known = false;     ///< a tempo at all (2 clocks)
  bool OfStretch = false;  ///< the stretch's, not the fit's
};
BigTempo TempoShown(const analysis::Tempo& Fit, const analysis::Stretch& Current);

/// Waiting, Locking, Locked, Lost, Stopped: the word always shown, so that colour is never the
/// only sign.
const char* StateWord(analysis::FitState S);
/// Its colour as #rrggbb: grey waiting, amber locking, green locked, red lost, blue stopped.
const char* StateColour(analysis::FitState S);

/// "white phase", "a wandering phase", "on a grid: 1 ms: USB full-speed polling", "on a grid:
/// the JACK frame, 20.833 us": the probe's words for the grid, at the same figures.
std::string NoiseText(const session::Snapshot& S);

/// The song position as bar.beat.sixteenth with the transport: "running at 3.2.1".
std::string TransportText(const analysis::Position& P);

}  // namespace analyser
