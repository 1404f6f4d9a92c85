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
  std::string Reason;  ///< why it was not met, in words; empty when it was
};

/// Whether the tempo at the end of S is Bpm within ToleranceBpm: the tempo of the last stretch
/// of one tempo (the whole session when it never changed) over all its clocks, known to the
/// tolerance (two standard errors within it). Only a locked clock can meet it (one that was
/// lost or stopped at the end, or whose fit had not locked, does not).
Expectation Judge(double Bpm, double ToleranceBpm, const Snapshot& S);

/// An event in words, for the live view, the text format and the window: "clock lost (100 ms
/// since the last)", "tempo change 120.00 -> 121.00 BPM (began at 14.021 s)".
std::string Describe(const EventLine& E);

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


/// A tempo's standard error for people: "\u00b1 0.0004 (1 s.e.)", a significant digit always.
std::string StderrText(double Se);

}  // namespace session
