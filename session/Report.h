#pragma once
// What a session's report is, line by line: a report per interval, a line per event, a summary
// at the end, in text, JSON Lines or CSV (zorven-probe writes them; the analyser window saves
// them), and the live view for a terminal. Field names carry their units.

#include <string>
#include <vector>

#include "analysis/ClockAnalyser.h"
#include "session/Snapshot.h"

namespace session {

struct Expectation {
  bool Asked = false;
  double Bpm = 0, ToleranceBpm = 0;
  bool Met = false;
  /// What decided, in words with its figures: met or not (the reports give it only when it was
  /// not met, as the reason; the text also when it was).
  std::string Reason;
};

/// Whether the tempo at the end of S is Bpm within ToleranceBpm and known to it: the tempo of
/// the last stretch of one tempo (the whole session when it never changed) over all its clocks,
/// with its standard error se, meets it when |bpm - Bpm| + 2 se <= ToleranceBpm, whatever the
/// fit's state (a wandering clock may stay locking and be known far better than asked). Not
/// met by a clock lost or stopped at the end, nor where no stretch has a tempo with an
/// uncertainty (3 clocks at least).
Expectation Judge(double Bpm, double ToleranceBpm, const Snapshot& S);

/// An event in words, for the live view, the text format and the window: "clock lost (100 ms
/// since the last)", "tempo change 120.00 -> 121.00 BPM (began at 14.021 s)".
std::string Describe(const EventLine& E);

/// What the grid the times sit on is, where they sit on one: our own time base's frame where it
/// is that ("the JACK frame, 20.833 us": no fault of the sender's), else its size and its likely
/// cause ("1 ms: USB full-speed polling"); empty without a grid.
std::string GridCauseText(const Snapshot& S);

std::string JsonReport(const Snapshot& S);
std::string JsonEvent(const EventLine& E);
std::string JsonSummary(const Snapshot& S, const Expectation& X);
/// A line for each stretch of one tempo (before the summary): its span, tempo and clocks.
std::string JsonStretches(const Snapshot& S);
std::string CsvStretches(const Snapshot& S);

std::string TextReport(const Snapshot& S);
std::string TextEvent(const EventLine& E);
std::string TextSummary(const Snapshot& S, const Expectation& X);

/// Our own port's peers changed: the label as it now stands, and how many feed it.
std::string TextConnection(double TimeS, const std::string& Port);
std::string JsonConnection(double TimeS, std::size_t Peers, const std::string& Port);
std::string CsvConnection(double TimeS, std::size_t Peers, const std::string& Port);

std::string CsvHeader();
std::string CsvReport(const Snapshot& S);
std::string CsvEvent(const EventLine& E);
std::string CsvSummary(const Snapshot& S, const Expectation& X);

/// The live view: the block of lines that a terminal shows, redrawn in place (colours and
/// cursor moves included; for a terminal only).
std::string LiveBlock(const Snapshot& Now, const Snapshot& Interval, const std::string& Port, const std::string& LastEvent);
/// Lines of the live block, for moving the cursor back over it.
int LiveLines();

/// A figure with its standard error (k = 1), rounded to the digits the error supports: the
/// error to two significant digits where its first is a 1 or a 2, to one where it is 3 to 9 (one
/// that rounds up to a 1 then, 0.96 to 1.0, has two), and the figure to the same decimal place.
/// An error below 0.5e-9, 0 among them, is said as "<0.5e-9" with the figure to 9 decimals (what
/// its text is known to); one that is not known (not finite, negative) is empty, the figure
/// then to 2 decimals.
struct Rounded {
  std::string Value;  ///< "163.3"; "-" for a figure that is not a number
  std::string Se;     ///< "0.6", "<0.5e-9", or empty: not known
  int Decimals = 2;   ///< the decimal place of both (below 0: tens, hundreds)
};
/// Signed: a "+" before a figure of 0 or more (a difference, a rate against ours).
Rounded RoundedFigure(double Value, double Se, bool Signed = false);

/// A figure with its unit and its standard error, for people: "163.3 BPM \u00b1 0.6 (1 s.e.)",
/// "120.000000000 BPM \u00b1 <0.5e-9 (1 s.e.)", "120.00 BPM (uncertainty unknown)".
std::string FigureText(double Value, double Se, const char* Unit);

/// A figure for JSON Lines and CSV: to full precision (the shortest text that reads back as the
/// same double), so that it is always finer than its standard error; null when not a number.
std::string JsonFigure(double V);
/// A standard error for JSON Lines and CSV: two significant digits, rounded up ("1.3e-07" for
/// 1.23e-7, "0.25"); null when it is not known (not finite, negative). One of 0 (the analysis
/// found none) is 0, beside a figure that is to full precision.
std::string JsonStderr(double Se);

}  // namespace session
