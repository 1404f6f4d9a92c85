#pragma once
// What zorven-probe writes: the session's report formats (text, JSON Lines, CSV, the live view).

#include "session/Report.h"

namespace probe {

using session::Expectation;
using session::Describe;
using session::EventLine;
using session::FigureText;
using session::Snapshot;
using session::CsvConnection;
using session::CsvEvent;
using session::CsvHeader;
using session::CsvReport;
using session::CsvStretches;
using session::CsvSummary;
using session::JsonConnection;
using session::JsonEvent;
using session::JsonReport;
using session::JsonStretches;
using session::JsonSummary;
using session::Judge;
using session::LiveBlock;
using session::LiveLines;
using session::RoundedFigure;
using session::TextConnection;
using session::TextEvent;
using session::TextReport;
using session::TextSummary;

}  // namespace probe
