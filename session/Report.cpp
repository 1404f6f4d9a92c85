#include "session/Report.h"

#include "analysis/ClockFacts.h"
#include "analysis/Grid.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace session {
namespace {

// The result holds at most 1023 bytes: vsnprintf returns the length the whole text would have had,
// so n is capped at what the buffer really holds. A longer text silently loses its end, including
// a newline there. That is why the text summary joins the port's name with + and does not pass it
// through here.
std::string Format(const char* format, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return n < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(std::min<int>(n, sizeof buffer - 1)));
}

// A JSON number, or null for what is not a number (to_chars: the C locale's digits always, and
// a report's 40 figures cost little in a replay of hours).
std::string Num(double v, int decimals) {
  // JSON has no way to write NaN or infinity. CsvValue later turns this same "null" into an empty
  // field.
  if (!std::isfinite(v)) return "null";
  // Fixed notation writes out every digit: the largest double has 309 before the point, so 400
  // bytes leave room for the few decimals asked for here.
  char buffer[400];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed, decimals);
  return r.ec == std::errc() ? std::string(buffer, r.ptr) : Format("%.*f", decimals, v);
}

// Six significant digits, as printf's %.6g has them (the time base's error in ppm).
std::string G6(double v) {
  char buffer[64];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::general, 6);
  return r.ec == std::errc() ? std::string(buffer, r.ptr) : Format("%.6g", v);
}

// Below this a standard error is said as a bound, "<0.5e-9", and the figure is given to 9
// decimals, whose rounding the bound covers: a line of text stays within a terminal's width.
constexpr double kSeFloor = 0.5e-9;
constexpr int kFloorDecimals = 9;

// V to Decimals decimals, below 0 to tens, hundreds ...; never "-0.00".
std::string Fixed(double v, int decimals) {
  if (decimals < 0) {
    const double step = std::pow(10.0, -decimals);
    v = std::round(v / step) * step;
    decimals = 0;
  }
  std::string s = Num(v, decimals);
  if (s.front() == '-' && s.find_first_not_of("-0.") == std::string::npos) s.erase(0, 1);
  return s;
}

// V in scientific notation with Precision digits after the first (rounded as %.*e rounds, the
// double's exact value to the nearest): its first digit and its exponent.
std::pair<int, int> Leading(double v, int precision) {
  char buffer[48];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::scientific, precision);
  const char* e = std::find(buffer, r.ptr, 'e');
  const char* from = e + 1 < r.ptr && e[1] == '+' ? e + 2 : e + 1;
  int exponent = 0;
  std::from_chars(from, r.ptr, exponent);
  return {buffer[0] - '0', exponent};
}

// The decimal place a standard error of kSeFloor or more is rounded to: two significant digits
// where the first of them is a 1 or a 2, one otherwise, the first digit taken after rounding
// (0.0296 is 0.030 to two, so 0.03; 0.96 is 1 to one, so 1.0). %.*f to it rounds at the same
// place as %.*e did here, so the digits are those seen.
int SeDecimals(double se) {
  const auto [first, exponent] = Leading(se, 1);
  if (first <= 2) return 1 - exponent;
  const auto [one, at] = Leading(se, 0);
  return one == 1 ? 1 - at : -at;
}

// The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of room
// and its error code is not looked at. to_chars writes no terminating zero; the end pointer it
// returns sets the string's length.
std::string Int(std::int64_t v) {
  char buffer[24];
  return std::string(buffer, std::to_chars(buffer, buffer + sizeof buffer, v).ptr);
}
// With both overloads present, an argument must already have one of the two exact types: a plain
// int converts equally well to either, and the call would not compile.
std::string Int(std::uint64_t v) {
  char buffer[24];
  return std::string(buffer, std::to_chars(buffer, buffer + sizeof buffer, v).ptr);
}

// " \u00b1 0.6 (1 s.e.)" after a figure and its unit, or " (uncertainty unknown)".
std::string SeText(const Rounded& r) { return r.Se.empty() ? " (uncertainty unknown)" : " \u00b1 " + r.Se + " (1 s.e.)"; }

// The fit's standard error, where it has one: a line through 2 clocks has no residual to tell it.
double FitStderr(const analysis::Tempo& t) { return t.FitClocks >= 3 ? t.StderrBpm : std::nan(""); }

}  // namespace

std::string GridCauseText(const Snapshot& s) {
  const analysis::Tempo& t = s.Tempo;
  if (!(t.GridUs > 0)) return {};
  const bool frame = s.TimeBaseFrameNs > 0 && !s.TimeBaseFrameName.empty() &&
                     std::abs(t.GridUs * 1e3 - s.TimeBaseFrameNs) <= 1e-3 * s.TimeBaseFrameNs;
  if (frame) return s.TimeBaseFrameName + ", " + Fixed(s.TimeBaseFrameNs * 1e-3, 3) + " us";
  return analysis::GridCause(t.GridUs);
}

namespace {

// The noise model, with the grid and its likely cause when there is one.
std::string NoiseText(const Snapshot& s) {
  std::string out = analysis::NoiseModelName(s.Tempo.Noise);
  if (s.Tempo.GridUs > 0) out += " (" + GridCauseText(s) + ")";
  return out;
}

// A JSON string, escaped: our own words, and a port's name, which is the system's and may hold anything.
std::string JsonString(const std::string& v) {
  std::string out = "\"";
  for (const char c : v) {
    // Where char is signed, a UTF-8 byte from 0x80 up would be negative, pass the test for less
    // than 0x20 and be escaped as a control character. As unsigned it goes through unchanged.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      out += Format("\\u%04x", u);
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string PositionText(const analysis::Position& p) { return Format("%d.%d.%d", p.Bar, p.Beat, p.Sixteenth); }

// Only a tempo gives a number. The other read-outs all become null here, and the detector_state
// field beside it tells them apart.
std::string Detector(const analysis::DetectorReadout& d) {
  return d.Shows == analysis::DetectorShows::Tempo ? Int(d.Shown) : "null";
}

// The detector's read-out as its window shows it: the tempo, "...", "None", or Nothing when no
// window has ended.
std::string DetectorText(const analysis::DetectorReadout& d, const char* nothing) {
  switch (d.Shows) {
    case analysis::DetectorShows::Tempo: return std::to_string(d.Shown);
    case analysis::DetectorShows::Dots: return "...";
    case analysis::DetectorShows::None: return "None";
    case analysis::DetectorShows::Nothing: break;
  }
  // Reached for Nothing, which leaves the switch by its break. The caller chooses the words: "-"
  // in the running report and the live block, "no full window" in the summary.
  return nothing;
}

// One figure of a report or the summary: its name, and its value as JSON has it ("null" when it
// does not exist yet; strings quoted). CSV has the same value, empty for null, unquoted.
struct Field {
  std::string_view Name;
  std::string Json;
};

// The figures every report and the summary have, in the order both formats give them.
std::vector<Field> Fields(const Snapshot& s) {
  const analysis::Tempo& t = s.Tempo;
  const analysis::Jitter& j = s.Jitter;
  const analysis::Counts& c = s.Counts;
  const bool have = j.Intervals > 0;
  const auto interval = [&](double v, int d) { return have ? Num(v, d) : std::string("null"); };
  const auto count = [](std::int64_t v) { return Int(v); };
  return {
      {"t_s", Num(s.TimeS, 3)},
      {"bpm", t.FitClocks >= 2 ? JsonFigure(t.Bpm) : "null"},
      {"bpm_stderr", t.FitClocks >= 3 ? JsonStderr(t.StderrBpm) : "null"},
      {"state", JsonString(analysis::FitStateName(t.State))},
      {"noise", t.FitClocks >= 3 ? JsonString(analysis::NoiseModelName(t.Noise)) : "null"},
      {"grid_us", t.GridUs > 0 ? Num(t.GridUs, 3) : "null"},
      {"grid_cause", t.GridUs > 0 ? JsonString(GridCauseText(s)) : "null"},
      {"timebase_ppm", G6(s.TimeBasePpm)},
      {"timebase_restarts", Int(s.TimeBaseRestarts)},
      {"host_clock", JsonString("CLOCK_MONOTONIC")},
      {"host_synchronised", s.HostSynchronised < 0 ? "null" : s.HostSynchronised ? "true" : "false"},
      {"host_error_us", s.HostErrorUs < 0 ? "null" : Num(s.HostErrorUs, 0)},
      {"fit_clocks", count(t.FitClocks)},
      {"fit_span_s", Num(t.FitSpanS, 3)},
      {"detector_bpm", Detector(s.Detector)},
      {"detector_state", JsonString(analysis::DetectorShowsName(s.Detector.Shows))},
      {"intervals", count(j.Intervals)},
      {"interval_mean_us", interval(j.MeanUs, 2)},
      {"interval_sd_us", interval(j.SdUs, 2)},
      {"interval_min_us", interval(j.MinUs, 2)},
      {"interval_max_us", interval(j.MaxUs, 2)},
      {"interval_p99_us", interval(j.P99Us, 2)},
      {"interval_rsd_pct", interval(j.RsdPercent, 4)},
      {"phase_rms_us", interval(j.PhaseRmsUs, 2)},
      {"phase_peak_us", interval(j.PhasePeakUs, 2)},
      {"transport", JsonString(analysis::TransportStateName(s.Position.State))},
      {"position", JsonString(PositionText(s.Position))},
      {"position_clocks", count(s.Position.Clocks)},
      {"clocks", count(c.Clocks)},
      {"lost", count(c.Lost)},
      {"resumed", count(c.Resumed)},
      {"missing", count(c.Missing)},
      {"extra", count(c.Extra)},
      {"duplicate", count(c.Duplicate)},
      {"late", count(c.Late)},
      {"outliers", count(c.Outliers)},
      {"tempo_changes", count(c.TempoChanges)},
      {"ramps", count(c.Ramps)},
      {"starts", count(c.Starts)},
      {"continues", count(c.Continues)},
      {"stops", count(c.Stops)},
      {"song_positions", count(c.SongPositions)},
      {"warnings", count(c.Warnings)},
      {"dropped", Int(c.Dropped)},
      {"events_lost", count(c.EventsLost)},
  };
}

// Appended to Out with their lengths known: a replay of hours writes a report a second.
void AppendJson(std::string& out, const std::vector<Field>& fields) {
  for (const Field& f : fields) {
    out += ',';
    out += '"';
    out.append(f.Name);
    out += '"';
    out += ':';
    out.append(f.Json);
  }
}

// {"type":"TYPE", then every figure of Fields.
std::string JsonLine(std::string_view type, const Snapshot& s) {
  std::string out;
  out.reserve(1536);
  out.append("{\"type\":\"").append(type).append("\"");
  AppendJson(out, Fields(s));
  return out;
}

// CSV: the row's type and time, an event's name and value, then the other figures of Fields
// (an event's row has its bpm there), then a tempo change's and the summary's own.
const char* const kCsvTail[] = {"previous_bpm", "began_s", "found_s", "linear", "expect_bpm", "expect_tolerance_bpm", "expect_met", "expect_reason", "port", "to_s"};

// The summary's own figures: the session's tempo, its stretches, the last one, the wander.
std::vector<Field> SummaryFields(const Snapshot& s) {
  const analysis::Wander& w = s.Wander;
  const auto mtie = [&](int i) { return w.MtieUs[i] > 0 ? Num(w.MtieUs[i], 3) : "null"; };
  const auto adev = [&](int i) { return w.AdevTau[i] > 0 ? Format("%.4g", w.AdevTau[i]) : "null"; };
  // One tempo or none: stretches of tempi apart have no tempo between them to tell.
  const bool session = s.Session.Clocks > 0 && s.Session.OneTempo, last = s.Last.Clocks >= 2 && s.Last.Bpm > 0;
  return {
      {"session_bpm", session ? JsonFigure(s.Session.Bpm) : "null"},
      {"session_bpm_stderr", session ? JsonStderr(s.Session.StderrBpm) : "null"},
      {"session_one_tempo", !s.Session.OneTempo ? "false" : session ? "true" : "null"},
      {"session_clocks", Format("%lld", static_cast<long long>(s.Session.Clocks))},
      {"segments", Format("%zu", s.Stretches.size())},
      {"last_bpm", last ? JsonFigure(s.Last.Bpm) : "null"},
      {"last_bpm_stderr", last ? JsonStderr(s.Last.StderrBpm) : "null"},
      {"last_clocks", Format("%lld", static_cast<long long>(s.Last.Clocks))},
      {"wander_clocks", Format("%lld", static_cast<long long>(w.Clocks))},
      {"mtie_100ms_us", mtie(0)},
      {"mtie_1s_us", mtie(1)},
      {"mtie_10s_us", mtie(2)},
      {"adev_1", adev(0)},
      {"adev_10", adev(1)},
      {"adev_100", adev(2)},
  };
}

// A CSV field as RFC 4180 has it: quoted, with its quotes doubled, when it holds a comma, a
// quote or a line break.
std::string CsvField(const std::string& v) {
  // A lone carriage return counts as a line break too. A value with none of these characters goes
  // out bare, so a,b becomes "a,b" in quotes while ab stays ab.
  if (v.find_first_of(",\"\n\r") == std::string::npos) return v;
  std::string q = "\"";
  for (char c : v) q += c == '"' ? std::string("\"\"") : std::string(1, c);
  return q + "\"";
}

// A JSON value as a CSV field: null empty, a string without its quotes, quoted as CSV needs.
std::string CsvValue(const std::string& json) {
  // A JSON string that reads null still has its quotes at this point, so it is not mistaken for
  // the missing value.
  if (json == "null") return "";
  // Only the outer quotes are removed; JSON escapes inside would stay. That suits the state names
  // and positions that come this way. A port's name may hold anything, so the callers give it to
  // CsvField directly and not to this function.
  if (json.size() >= 2 && json.front() == '"') return CsvField(json.substr(1, json.size() - 2));
  return json;
}

// The tail's entries are appended as they stand, so the caller must have quoted them for CSV
// already. It must also give one for each name in kCsvTail and then one for each summary field, or
// the row will not line up with the header.
std::string CsvRow(const char* type, const Snapshot& s, const std::vector<std::string>& tail) {
  const std::vector<Field> fields = Fields(s);
  // The two commas after the time close t_s and an empty event; the loop's first comma then closes
  // an empty event_value. A report at 1 s with a tempo of 120 starts "report,1.000,,,120.0000".
  std::string row = std::string(type) + "," + CsvValue(fields.front().Json) + ",,";  // t_s
  // Appended piece by piece: GCC 12's -Wrestrict takes "," + a temporary string for an overlap.
  for (std::size_t i = 1; i < fields.size(); ++i) row.append(",").append(CsvValue(fields[i].Json));
  for (const std::string& v : tail) row.append(",").append(v);
  return row + "\n";
}

}  // namespace

Rounded RoundedFigure(double Value, double Se, bool Signed) {
  Rounded r;
  if (!std::isfinite(Se) || Se < 0) {
    r.Decimals = 2;
  } else if (Se < kSeFloor) {
    r.Decimals = kFloorDecimals;
    r.Se = "<0.5e-9";
  } else {
    r.Decimals = SeDecimals(Se);
    r.Se = Fixed(Se, r.Decimals);
  }
  if (!std::isfinite(Value)) {
    r.Value = "-";
    return r;
  }
  r.Value = Fixed(Value, r.Decimals);
  if (Signed && r.Value.front() != '-') r.Value.insert(0, "+");
  return r;
}

std::string FigureText(double Value, double Se, const char* Unit) {
  const Rounded r = RoundedFigure(Value, Se);
  return r.Value + " " + Unit + SeText(r);
}

std::string JsonFigure(double V) {
  if (!std::isfinite(V)) return "null";
  char buffer[64];
  return std::string(buffer, std::to_chars(buffer, buffer + sizeof buffer, V).ptr);
}

// Rounded up, never down: a check of coverage made on the file (is the truth within 2 s.e.?)
// never finds the figure surer than the analysis said. Plain decimals from 1e-4 up
// ("0.00042", "0.10", "260"), "1.2e-07" below.
std::string JsonStderr(double Se) {
  if (!std::isfinite(Se) || Se < 0) return "null";
  if (Se == 0) return "0";
  char buffer[48];
  auto r = std::to_chars(buffer, buffer + sizeof buffer, Se, std::chars_format::scientific, 1);
  double shown = 0;
  std::from_chars(buffer, r.ptr, shown);
  if (shown < Se) {
    // One more in the second digit (rounding down kept the exponent): 1.23 to 1.3, 9.96 to 10.
    shown += std::pow(10.0, Leading(Se, 1).second - 1);
    r = std::to_chars(buffer, buffer + sizeof buffer, shown, std::chars_format::scientific, 1);
  }
  const int exponent = Leading(shown, 1).second;
  if (exponent < -4 || exponent > 15) return std::string(buffer, r.ptr);
  return Num(shown, std::max(0, 1 - exponent));
}

std::string Describe(const EventLine& line) {
  using analysis::EventKind;
  const analysis::Event& e = line.Event;
  switch (e.Kind) {
    case EventKind::Start: return "start";
    case EventKind::Continue: return "continue";
    case EventKind::Stop: return "stop";
    case EventKind::SongPosition:
      return Format("song position %lld.%lld.%lld", static_cast<long long>(e.Value / 16 + 1),
                    static_cast<long long>(e.Value % 16 / 4 + 1), static_cast<long long>(e.Value % 4 + 1));
    case EventKind::SongPositionWhileRunning: return "warning: song position while running";
    case EventKind::ContinueWhileRunning: return "warning: continue while running";
    case EventKind::ClockLost: return Format("clock lost (%.0f ms since the last)", static_cast<double>(e.Value) / 1e6);
    case EventKind::ClockResumed: return Format("clock resumed (after %.3f s)", static_cast<double>(e.Value) / 1e9);
    case EventKind::MissingClock: return Format("a clock missing (a gap of %.3f ms)", static_cast<double>(e.Value) / 1e6);
    case EventKind::ExtraClock: return Format("an extra clock (%.3f ms after the one before)", static_cast<double>(e.Value) / 1e6);
    case EventKind::TempoChange: return Format("tempo change %.2f -> %.2f BPM (began at %.3f s)", e.PreviousBpm, e.Bpm, line.BeganS);
    case EventKind::DuplicateClock: return Format("a duplicate clock (%.3f ms after the one before)", static_cast<double>(e.Value) / 1e6);
    case EventKind::LateClock: return Format("a late clock (%.3f ms late, with the next)", static_cast<double>(e.Value) / 1e6);
    case EventKind::Dropped: return Format("%lld messages dropped by the transport", static_cast<long long>(e.Value));
    case EventKind::TimeBaseRestart: return "the time line of the transport started again (its server lost time)";
    case EventKind::Ramp:
      return Format("ramp %.2f -> %.2f BPM over %.3f s (began at %.3f s, %s)", e.PreviousBpm, e.Bpm, static_cast<double>(e.Value) / 1e9,
                    line.BeganS, e.Linear ? "linear" : "not linear");
    case EventKind::EventsLost: return Format("warning: %lld events lost (taken too late)", static_cast<long long>(e.Value));
  }
  return "event";
}

std::string JsonReport(const Snapshot& S) { return JsonLine("report", S) + "}\n"; }

std::string JsonEvent(const EventLine& L) {
  const analysis::Event& E = L.Event;
  std::string out = "{\"type\":\"event\",\"t_s\":" + Num(L.TimeS, 6) + ",\"event\":\"" + analysis::EventName(E.Kind) + "\"";
  out += Format(",\"value\":%lld", static_cast<long long>(E.Value));
  out += ",\"bpm\":" + (E.Bpm > 0 ? JsonFigure(E.Bpm) : "null");
  if (E.Kind == analysis::EventKind::TempoChange || E.Kind == analysis::EventKind::Ramp) {
    out += ",\"previous_bpm\":" + (E.PreviousBpm > 0 ? JsonFigure(E.PreviousBpm) : "null") + ",\"began_s\":" + Num(L.BeganS, 6) +
           ",\"found_s\":" + Num(L.FoundS, 6);
  }
  if (E.Kind == analysis::EventKind::Ramp) {
    out += ",\"duration_s\":" + Num(static_cast<double>(E.Value) * 1e-9, 6) + ",\"linear\":" + (E.Linear ? "true" : "false");
  }
  return out + "}\n";
}

std::string JsonSummary(const Snapshot& S, const Expectation& X) {
  std::string out = JsonLine("summary", S) + ",\"port\":" + JsonString(S.Port);
  AppendJson(out, SummaryFields(S));
  if (X.Asked) {
    out += ",\"expect_bpm\":" + JsonFigure(X.Bpm) + ",\"expect_tolerance_bpm\":" + JsonFigure(X.ToleranceBpm) +
           ",\"expect_met\":" + (X.Met ? "true" : "false") + ",\"expect_reason\":" +
           (X.Met ? std::string("null") : JsonString(X.Reason));
  }
  return out + "}\n";
}

// The figures of one stretch, as both formats have them.
std::vector<Field> StretchFields(const analysis::Stretch& st, double startS) {
  return {{"t_s", Num(static_cast<double>(st.FromNs) * 1e-9 - startS, 3)},
          {"to_s", Num(static_cast<double>(st.ToNs) * 1e-9 - startS, 3)},
          {"bpm", JsonFigure(st.Bpm)},
          {"bpm_stderr", JsonStderr(st.StderrBpm)},
          {"noise", JsonString(analysis::NoiseModelName(st.Noise))},
          {"clocks", Format("%lld", static_cast<long long>(st.Clocks))}};
}

double StartS(const Snapshot& S) { return static_cast<double>(S.StartNs) * 1e-9; }

std::string JsonStretches(const Snapshot& S) {
  std::string out;
  for (const analysis::Stretch& st : S.Stretches) {
    out += "{\"type\":\"segment\"";
    AppendJson(out, StretchFields(st, StartS(S)));
    out += "}\n";
  }
  return out;
}

std::string TextReport(const Snapshot& S) {
  const analysis::Tempo& t = S.Tempo;
  const analysis::Jitter& j = S.Jitter;
  std::string line = Format("%9.3f s  ", S.TimeS);
  if (t.FitClocks >= 2) {
    const Rounded r = RoundedFigure(t.Bpm, FitStderr(t));
    line += Format("%8s BPM%s %-7s", r.Value.c_str(), SeText(r).c_str(), analysis::FitStateName(t.State));
  } else {
    line += Format("%8s %14s %-7s", "-", "", analysis::FitStateName(t.State));
  }
  line += "  detector " + DetectorText(S.Detector, "-");
  if (j.Intervals > 0) {
    line += Format("  interval %.1f us sd %.1f min %.1f max %.1f p99 %.1f (RSD %.3f %%) phase %.1f us", j.MeanUs, j.SdUs,
                   j.MinUs, j.MaxUs, j.P99Us, j.RsdPercent, j.PhaseRmsUs);
  }
  line += std::string("  ") + analysis::TransportStateName(S.Position.State) + " " + PositionText(S.Position);
  return line + "\n";
}

std::string TextEvent(const EventLine& E) { return Format("%9.3f s  event: ", E.TimeS) + Describe(E) + "\n"; }

std::string TextSummary(const Snapshot& S, const Expectation& X) {
  const analysis::Tempo& t = S.Tempo;
  const analysis::Jitter& j = S.Jitter;
  const analysis::Counts& c = S.Counts;
  std::string out = "summary after " + Format("%.3f s", S.TimeS) + "\n";
  out += "  port       " + S.Port + "\n";
  out += t.FitClocks >= 2 ? "  tempo      " + FigureText(t.Bpm, FitStderr(t), "BPM") +
                                Format(" (%s, %lld clocks over %.1f s)\n", analysis::FitStateName(t.State),
                                       static_cast<long long>(t.FitClocks), t.FitSpanS)
                          : "  tempo      none (" + std::string(analysis::FitStateName(t.State)) + ")\n";
  if (t.FitClocks >= 3) out += "  noise      " + NoiseText(S) + "\n";
  out += "  detector   " + DetectorText(S.Detector, "no full window") + "\n";
  if (j.Intervals > 0) {
    out += Format("  intervals  %lld: mean %.2f us, sd %.2f, min %.2f, max %.2f, p99 %.2f, RSD %.4f %%\n",
                  static_cast<long long>(j.Intervals), j.MeanUs, j.SdUs, j.MinUs, j.MaxUs, j.P99Us, j.RsdPercent);
    out += Format("  phase      rms %.2f us, peak %.2f us against the fitted line\n", j.PhaseRmsUs, j.PhasePeakUs);
  }
  out += Format("  transport  %s at %s; %lld starts, %lld continues, %lld stops, %lld song positions, %lld warnings\n",
                analysis::TransportStateName(S.Position.State), PositionText(S.Position).c_str(),
                static_cast<long long>(c.Starts), static_cast<long long>(c.Continues), static_cast<long long>(c.Stops),
                static_cast<long long>(c.SongPositions), static_cast<long long>(c.Warnings));
  out += Format("  anomalies  %lld clocks: %lld lost, %lld resumed, %lld missing, %lld extra, %lld duplicate, %lld late, "
                "%lld off the line, %lld tempo changes, %lld ramps, %llu dropped by the transport\n",
                static_cast<long long>(c.Clocks), static_cast<long long>(c.Lost), static_cast<long long>(c.Resumed),
                static_cast<long long>(c.Missing), static_cast<long long>(c.Extra), static_cast<long long>(c.Duplicate),
                static_cast<long long>(c.Late), static_cast<long long>(c.Outliers),
                static_cast<long long>(c.TempoChanges), static_cast<long long>(c.Ramps), static_cast<unsigned long long>(c.Dropped));
  if (c.EventsLost > 0) {
    out += Format("  warning    %lld events lost: the session took them too late, and its counts above hold them all\n",
                  static_cast<long long>(c.EventsLost));
  }
  if (S.Session.Clocks > 0 && S.Session.OneTempo) {
    out += "  session    " + FigureText(S.Session.Bpm, S.Session.StderrBpm, "BPM") +
           Format(" over %lld clocks in %lld stretch%s of one tempo\n", static_cast<long long>(S.Session.Clocks),
                  static_cast<long long>(S.Session.Stretches), S.Session.Stretches == 1 ? "" : "es");
  } else if (!S.Session.OneTempo) {
    // No tempo between tempi apart: the stretches, each with its own.
    out += "  session    several tempi:";
    const char* sep = " ";
    for (const analysis::Stretch& st : S.Stretches) {
      if (st.Clocks < analysis::kClocksPerBeat) continue;
      out += sep + FigureText(st.Bpm, st.StderrBpm, "BPM");
      sep = ", ";
    }
    out += "\n";
  }
  for (const analysis::Stretch& st : S.Stretches) {
    out += Format("  stretch    %.3f-%.3f s: ", static_cast<double>(st.FromNs) * 1e-9 - StartS(S),
                  static_cast<double>(st.ToNs) * 1e-9 - StartS(S)) +
           FigureText(st.Bpm, st.StderrBpm, "BPM") +
           Format(", %s, %lld clocks\n", analysis::NoiseModelName(st.Noise), static_cast<long long>(st.Clocks));
  }
  if (const analysis::Wander& w = S.Wander; w.Clocks > 0) {
    out += "  wander     MTIE";
    for (int i = 0; i < 3; ++i) {
      out += w.MtieUs[i] > 0 ? Format(" %.1f us (%g s)", w.MtieUs[i], analysis::kMtieWindowsS[i]) : Format(" - (%g s)", analysis::kMtieWindowsS[i]);
    }
    out += "; ADEV";
    for (int i = 0; i < 3; ++i) {
      out += w.AdevTau[i] > 0 ? Format(" %.3g (%d)", w.AdevTau[i], analysis::kAdevPeriods[i]) : Format(" - (%d)", analysis::kAdevPeriods[i]);
    }
    out += Format(" periods; over the last %lld clocks\n", static_cast<long long>(w.Clocks));
  }
  if (X.Asked) {
    out += "  expected   " + JsonFigure(X.Bpm) + " +- " + JsonFigure(X.ToleranceBpm) + " BPM: " + (X.Met ? "met" : "NOT met") +
           (X.Reason.empty() ? "" : ": " + X.Reason) + "\n";
  }
  return out;
}

std::string CsvHeader() {
  const std::vector<Field> fields = Fields(Snapshot{});
  std::string h = "type,t_s,event,event_value";
  for (std::size_t i = 1; i < fields.size(); ++i) h.append(",").append(fields[i].Name);
  for (const char* c : kCsvTail) h += std::string(",") + c;
  for (const Field& f : SummaryFields(Snapshot{})) h.append(",").append(f.Name);
  return h + "\n";
}

std::string CsvReport(const Snapshot& S) {
  // A vector of empty strings, as long as the tail, fills the columns that only other row types
  // use.
  return CsvRow("report", S, std::vector<std::string>(std::size(kCsvTail) + SummaryFields(Snapshot{}).size()));
}

std::string CsvEvent(const EventLine& L) {
  const analysis::Event& E = L.Event;
  const bool change = E.Kind == analysis::EventKind::TempoChange || E.Kind == analysis::EventKind::Ramp;
  std::string row = Format("event,%.6f,%s,%lld", L.TimeS, analysis::EventName(E.Kind), static_cast<long long>(E.Value));
  // Of the other figures, the tempo then; of the rest, a tempo change's own.
  const std::vector<Field> fields = Fields(Snapshot{});
  for (std::size_t i = 1; i < fields.size(); ++i) {
    row.append(",").append(fields[i].Name == "bpm" && E.Bpm > 0 ? JsonFigure(E.Bpm) : std::string());
  }
  row.append(",").append(change && E.PreviousBpm > 0 ? JsonFigure(E.PreviousBpm) : std::string());
  row.append(",").append(change ? Format("%.6f", L.BeganS) : std::string());
  row.append(",").append(change ? Format("%.6f", L.FoundS) : std::string());
  row.append(",").append(E.Kind == analysis::EventKind::Ramp ? (E.Linear ? "true" : "false") : "");
  for (std::size_t i = 4; i < std::size(kCsvTail) + SummaryFields(Snapshot{}).size(); ++i) row += ",";
  return row + "\n";
}

std::string CsvSummary(const Snapshot& S, const Expectation& X) {
  std::vector<std::string> tail{"", "", "", ""};  // an event's
  if (X.Asked) {
    tail.insert(tail.end(), {JsonFigure(X.Bpm), JsonFigure(X.ToleranceBpm), X.Met ? "true" : "false", X.Met ? "" : CsvField(X.Reason)});
  } else {
    tail.insert(tail.end(), {"", "", "", ""});
  }
  tail.push_back(CsvField(S.Port));
  tail.emplace_back();  // to_s: a stretch's
  for (const Field& f : SummaryFields(S)) tail.push_back(CsvValue(f.Json));
  return CsvRow("summary", S, tail);
}

std::string TextConnection(double TimeS, const std::string& Port) { return Format("%9.3f s  event: connection: ", TimeS) + Port + "\n"; }

std::string JsonConnection(double TimeS, std::size_t Peers, const std::string& Port) {
  // Has the shape of JsonEvent's line, with the number of peers as its value and no tempo, so that
  // a reader can treat both alike.
  return "{\"type\":\"event\",\"t_s\":" + Num(TimeS, 6) + ",\"event\":\"connection\"" + Format(",\"value\":%zu", Peers) +
         ",\"bpm\":null,\"port\":" + JsonString(Port) + "}\n";
}

std::string CsvConnection(double TimeS, std::size_t Peers, const std::string& Port) {
  std::string row = Format("event,%.6f,connection,%zu", TimeS, Peers);
  const std::vector<Field> fields = Fields(Snapshot{});
  for (std::size_t i = 1; i < fields.size(); ++i) row += ",";
  // The port is found by its name in kCsvTail, so its place there may change without touching this
  // row.
  for (const char* c : kCsvTail) row.append(",").append(std::string(c) == "port" ? CsvField(Port) : std::string());
  for (std::size_t i = 0; i < SummaryFields(Snapshot{}).size(); ++i) row += ",";
  return row + "\n";
}

std::string CsvStretches(const Snapshot& S) {
  std::string out;
  const std::vector<Field> columns = Fields(Snapshot{});
  for (const analysis::Stretch& st : S.Stretches) {
    const std::vector<Field> f = StretchFields(st, StartS(S));
    const auto value = [&](std::string_view name) {
      for (const Field& x : f) {
        if (x.Name == name) return CsvValue(x.Json);
      }
      return std::string();
    };
    std::string row = "segment," + value("t_s") + ",,";
    for (std::size_t i = 1; i < columns.size(); ++i) row.append(",").append(value(columns[i].Name));
    for (const char* c : kCsvTail) row.append(",").append(value(c));
    for (std::size_t i = 0; i < SummaryFields(Snapshot{}).size(); ++i) row.append(",");
    out += row + "\n";
  }
  return out;
}

namespace {

// D to Decimals decimals, or to more where that rounding would hide on which side of Limit it
// lies (0.1004 against 0.1 reads 0.1004, not 0.100): a verdict's words agree with its figures.
std::string Against(double d, int decimals, double limit) {
  const bool over = d > limit;
  for (int k = decimals; k <= std::max(decimals, 0) + 8; ++k) {
    const std::string shown = Fixed(d, k);
    double back = 0;
    std::from_chars(shown.data(), shown.data() + shown.size(), back);
    if ((back > limit) == over) return shown;
  }
  return JsonFigure(d);
}

std::string Came(long long clocks) { return Format("%lld clock%s came", clocks, clocks == 1 ? "" : "s"); }

}  // namespace

Expectation Judge(double Bpm, double ToleranceBpm, const Snapshot& S) {
  Expectation x;
  x.Asked = true;
  x.Bpm = Bpm;
  x.ToleranceBpm = ToleranceBpm;
  // The last stretch of one tempo over all its clocks: the current one, or the one that ended
  // with the clock's loss or Stop.
  const analysis::Stretch& last = S.Last;
  const bool tempo = last.Clocks >= 2 && last.Bpm > 0 && std::isfinite(last.Bpm);
  const long long clocks = static_cast<long long>(last.Clocks), all = static_cast<long long>(S.Counts.Clocks);
  const std::string asked = JsonFigure(Bpm), tolerance = JsonFigure(ToleranceBpm);
  const double endedS = static_cast<double>(last.ToNs - S.StartNs) * 1e-9;
  const std::string lastOne = tempo ? FigureText(last.Bpm, last.StderrBpm, "BPM") + Format(" over %lld clocks", clocks) : "";
  switch (S.Tempo.State) {
    case analysis::FitState::Lost:
      x.Reason = tempo ? Format("the clock was lost at the end: its last stretch of one tempo, %s, ended at %.3f s, "
                                "%.3f s before the end",
                                lastOne.c_str(), endedS, S.TimeS - endedS)
                       : Format("the clock was lost at the end, with no tempo before it (%s)", Came(all).c_str());
      return x;
    case analysis::FitState::Stopped:
      x.Reason = tempo ? Format("the clock was stopped at the end: a Stop after its last stretch of one tempo, %s, "
                                "which ended at %.3f s, and no clock in the %.3f s since",
                                lastOne.c_str(), endedS, S.TimeS - endedS)
                       : Format("the clock was stopped at the end, with no tempo before it (%s)", Came(all).c_str());
      return x;
    case analysis::FitState::Waiting:
    case analysis::FitState::Locking:
    case analysis::FitState::Locked: break;
  }
  if (!tempo) {
    x.Reason = all == 0 ? std::string("no tempo: no clock came")
                        : Format("no tempo: no stretch of one tempo has 2 clocks (%s)", Came(all).c_str());
    return x;
  }
  if (last.Clocks < 3 || !std::isfinite(last.StderrBpm) || last.StderrBpm < 0) {
    x.Reason = Format("the tempo %s BPM is known to no tolerance: its last stretch of one tempo has %lld clocks, and a line through 2 "
                      "has no error of its own",
                      RoundedFigure(last.Bpm, std::nan("")).Value.c_str(), clocks);
    return x;
  }
  const Rounded r = RoundedFigure(last.Bpm, last.StderrBpm);
  const double distance = std::abs(last.Bpm - Bpm), reach = distance + 2 * last.StderrBpm;
  const std::string said =
      "the tempo " + lastOne + " (the last stretch of one tempo) is " + Against(distance, r.Decimals, ToleranceBpm) + " BPM from " + asked;
  if (distance > ToleranceBpm) {
    x.Reason = said + ", more than the tolerance " + tolerance;
  } else if (reach > ToleranceBpm) {
    x.Reason = said + ", within the tolerance " + tolerance + " but not known to it: with 2 s.e. " +
               Against(reach, r.Decimals, ToleranceBpm) + " BPM";
  } else {
    x.Met = true;
    x.Reason = said + "; with 2 s.e. " + Against(reach, r.Decimals, ToleranceBpm) + " BPM, within the tolerance " + tolerance;
  }
  return x;
}

// Must equal the number of newlines LiveBlock writes: title, tempo, detector, intervals,
// transport, counts and last event. A line added there needs this number raised.
int LiveLines() { return 7; }

std::string LiveBlock(const Snapshot& Now, const Snapshot& Interval, const std::string& Port, const std::string& LastEvent) {
  const analysis::Tempo& t = Now.Tempo;
  const analysis::Jitter& j = Interval.Jitter;
  const analysis::Counts& c = Now.Counts;
  const char* colour = t.State == analysis::FitState::Locked ? "\x1b[32m" : t.State == analysis::FitState::Locking ? "\x1b[33m" : "\x1b[31m";
  const char* plain = "\x1b[0m";
  const char* clear = "\x1b[K";
  std::string out;
  out += Format("\x1b[1mzorven-probe\x1b[0m  %s  %.1f s%s\n", Port.c_str(), Now.TimeS, clear);
  // One terminal line of 80 columns at most: the noise by its name, a grid by its period (the
  // clocks in the fit and their span are in the text and the summary).
  const std::string noise = t.GridUs > 0 ? Format("grid %.*f us", t.GridUs < 100 ? 1 : 0, t.GridUs)
                                         : std::string(analysis::NoiseModelName(t.Noise));
  if (t.FitClocks >= 2) {
    const Rounded r = RoundedFigure(t.Bpm, FitStderr(t));
    out += Format("tempo      %s%9s BPM%s%s %s, %s%s\n", colour, r.Value.c_str(), plain, SeText(r).c_str(),
                  analysis::FitStateName(t.State), noise.c_str(), clear);
  } else {
    out += Format("tempo      %s%s%s%s\n", colour, analysis::FitStateName(t.State), plain, clear);
  }
  out += "detector   " + DetectorText(Now.Detector, "-") +
         " (clocks in the last 2.5 s window)" + clear + "\n";
  // Within 80 columns (a wrapped line would break the redraw): min and max are in the text.
  // The intervals' p99 is an interval (a jitter of ms it is not): shown beside their mean.
  out += j.Intervals > 0 ? Format("intervals  %.1f us sd %.1f p99 %.1f  RSD %.3f %%  phase %.1f us%s\n", j.MeanUs,
                                  j.SdUs, j.P99Us, j.RsdPercent, j.PhaseRmsUs, clear)
                         : Format("intervals  -%s\n", clear);
  // Each line within 80 columns, for a day's clocks and hundreds of anomalies.
  out += Format("transport  %s  %d.%d.%d  tempo changes %lld  dropped %llu%s\n", analysis::TransportStateName(Now.Position.State),
                Now.Position.Bar, Now.Position.Beat, Now.Position.Sixteenth, static_cast<long long>(c.TempoChanges),
                static_cast<unsigned long long>(c.Dropped), clear);
  out += Format("counts     clocks %lld lost %lld missing %lld extra %lld dup %lld late %lld%s\n",
                static_cast<long long>(c.Clocks), static_cast<long long>(c.Lost), static_cast<long long>(c.Missing),
                static_cast<long long>(c.Extra), static_cast<long long>(c.Duplicate), static_cast<long long>(c.Late), clear);
  out += "last event " + (LastEvent.empty() ? std::string("-") : LastEvent) + clear + "\n";
  return out;
}

}  // namespace session
