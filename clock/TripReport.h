#pragma once
// The round trip's report: a line for each clock back (JSON Lines or CSV) and the summary
// (text, JSON Lines or CSV), every figure with its unit.

#include <string>
#include <vector>

#include <plot/Plot.h>

#include "clock/Options.h"
#include "clock/RoundTrip.h"
#include "session/Snapshot.h"

namespace refclock {

/// The CSV's header line (for each clock back, then the summary's rows), with its newline.
std::string TripCsvHeader();
/// One clock back: its number, when it was sent and when it came back (s from the first clock
/// sent), its latency (us). Rate and FirstAt: the time line's.
std::string TripPairLine(Options::Format F, const Pair& P, double Rate, std::int64_t FirstAt);
/// The summary; Port: where it came back.
std::string TripSummary(Options::Format F, const RoundTripFigures& R, const std::string& Port);
/// The clock that came back as the probe measures it (its tempo with its uncertainty, its jitter,
/// its counts, its transport), from the shared session's summary S: in text the probe's summary
/// under a heading; in JSON Lines the probe's summary line of type "returned"; in CSV rows of
/// the summary's own schema, "returned_" before each name.
std::string ReturnedSummary(Options::Format F, const session::Snapshot& S);
/// The round trip's picture: the tempo of the clock that came back over each beat (24 of its
/// clocks), each clock's latency, the latency's histogram, the changes marked where they were
/// sent. Pairs: every pair, in order.
plot::Figure TripPicture(const RoundTripFigures& R, const std::vector<Pair>& Pairs, double Rate, std::int64_t FirstAt, const std::string& Port);
/// The live status line's part of it: "latency 2.667 ms s.d. 0.0 us, 0 lost, 0 added".
std::string TripStatus(const RoundTripFigures& R);

}  // namespace refclock
