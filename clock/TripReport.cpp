/*
 * Turns finished round trip figures into text and a picture; it measures nothing itself and keeps
 * no state between calls. The figures, and the pairs for the per-clock lines and the plot, come in
 * from the caller. One format argument picks JSON Lines, CSV or plain text, the last being what is
 * left when neither of the others matches. The CSV rows share one header and its seven columns,
 * whether they carry a clock, a figure of the trip or a figure of the returned clock. What has no
 * value is left out, written as null or left empty, so that a zero is not taken for a measurement.
 */
#include "clock/TripReport.h"

#include "session/Report.h"

#include <cstdio>
#include <string_view>

namespace refclock {
namespace {

// The result holds at most 511 characters and the rest is cut, so text that grows with the run
// (histogram counts, stretches, follows) is appended piece by piece. The arguments go through C
// varargs: each must match its conversion, and a std::string has to be passed as c_str().
std::string Format(const char* f, auto... v) {
  char line[512];
  std::snprintf(line, sizeof line, f, v...);
  return line;
}

// std::uint64_t may be unsigned long on one platform and unsigned long long on another; the cast
// makes it match %llu on both.
unsigned long long U(std::uint64_t v) { return static_cast<unsigned long long>(v); }

std::string Escaped(const std::string& s) {
  std::string out;
  for (const char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) {
      out += Format("\\u%04x", c);
    } else {
      out += c;
    }
  }
  return out;
}

// The tempo back against ours in the digits its standard error supports: "+0.12 +- 0.34 ppm".
std::string TempoPpmText(const RoundTripFigures& r) {
  // Both callers test HaveTempo first, since the pooled figure holds only where the stretches
  // agree. An empty Se gives the value with words in place of an error.
  const session::Rounded t = session::RoundedFigure(r.TempoPpm, r.TempoPpmSe, true);
  return t.Se.empty() ? t.Value + " ppm (uncertainty unknown)" : t.Value + " +- " + t.Se + " ppm";
}

// Back comes first, then sent: 1 back of 2 sent reads "Start 1 of 2".
std::string Passed(const char* what, const Transported& t) { return Format("%s %llu of %llu", what, U(t.Back), U(t.Sent)); }

// A figure in JSON, or null where there is none.
std::string Json(bool have, const char* f, double v) { return have ? Format(f, v) : "null"; }

// What began a stretch, in words: "the start", "the tempo change", "the locate", "the end of the ramp".
const char* Began(const char* from) {
  // The string_view makes == compare the characters; on the bare pointers it would compare
  // addresses. Whatever is none of the three words tested falls through to the ramp's end.
  const std::string_view w(from);
  return w == "start" ? "the start" : w == "tempo" ? "the tempo change" : w == "locate" ? "the locate" : "the end of the ramp";
}

}  // namespace

// Every CSV row has to keep these seven columns. Rows for a single figure leave sent_s, back_s and
// latency_us empty, and clock rows leave value and unit empty.
std::string TripCsvHeader() { return "type,n,sent_s,back_s,latency_us,value,unit\n"; }

// Gives an empty string for plain text, which has no per-clock lines. Times are seconds from
// FirstAt.
std::string TripPairLine(Options::Format F, const Pair& P, double Rate, std::int64_t FirstAt) {
  const double sent = static_cast<double>(P.SentAt - FirstAt) / Rate, back = static_cast<double>(P.BackAt - FirstAt) / Rate;
  // The subtraction is done on the integer times, before the conversion to double, so no frame is
  // lost to rounding however far into the run it is. At a Rate of 48000, 96 frames give 96 x 1e6 /
  // 48000 = 2000 us.
  const double us = static_cast<double>(P.BackAt - P.SentAt) * 1e6 / Rate;
  if (F == Options::Format::Jsonl) {
    return Format("{\"type\":\"clock\",\"n\":%llu,\"sent_s\":%.6f,\"back_s\":%.6f,\"latency_us\":%.3f}\n", U(P.N), sent, back, us);
  }
  if (F == Options::Format::Csv) return Format("clock,%llu,%.6f,%.6f,%.3f,,\n", U(P.N), sent, back, us);
  return {};
}

// Needs neither the p99 nor the histogram, so figures made with Full false are enough here. Before
// the first pair there is no latency to show, only the count back.
std::string TripStatus(const RoundTripFigures& R) {
  if (R.Paired == 0) return Format("%llu back", U(R.BackClocks));
  return Format("latency %.3f ms s.d. %.1f us, %llu lost, %llu added", R.MeanUs / 1000, R.SdUs, U(R.Lost), U(R.Added));
}

// Reads the p99 and the histogram, so the figures have to be made with Full true. Each format is
// built in its own block, and JSON and CSV return from theirs; a new figure has to be added to
// each format that should show it.
std::string TripSummary(Options::Format F, const RoundTripFigures& R, const std::string& Port) {
  std::string out;
  if (F == Options::Format::Jsonl) {
    out = Format("{\"type\":\"round_trip\",\"port\":\"%s\",\"clocks_sent\":%llu,\"clocks_back\":%llu,\"paired\":%llu,\"lost\":%llu,"
                 "\"added\":%llu,\"slips\":%llu,\"sent_late\":%llu",
                 Escaped(Port).c_str(), U(R.SentClocks), U(R.BackClocks), U(R.Paired), U(R.Lost), U(R.Added), U(R.Slips), U(R.SentLate));
    // Without a pair these keys are absent altogether, unlike the tempo keys below, which are
    // there in any case and hold null.
    if (R.Paired > 0) {
      out += Format(",\"latency_mean_us\":%.3f,\"latency_sd_us\":%.3f,\"latency_min_us\":%.3f,\"latency_max_us\":%.3f,"
                    "\"latency_p99_us\":%.3f,\"latency_mean_frames\":%.3f,\"latency_of_clock\":%.5f",
                    R.MeanUs, R.SdUs, R.MinUs, R.MaxUs, R.P99Us, R.MeanFrames, R.MeanOfClock);
      out += Format(",\"histogram\":{\"from_us\":%.3f,\"bin_us\":%.3f,\"counts\":[", R.FromUs, R.BinUs);
      for (std::size_t i = 0; i < R.Counts.size(); ++i) out += Format(i == 0 ? "%llu" : ",%llu", U(R.Counts[i]));
      out += "]}";
      out += ",\"latency_settled_sd_us\":" + Json(R.Settled, "%.3f", R.SettledSdUs);
    }
    // HaveTempo is false both where nothing was measured and where the stretches disagree. The
    // count and the agree flag that follow tell the two apart: 0 with null, or 2 and more with
    // false.
    out += ",\"tempo_ppm\":" + (R.HaveTempo ? session::JsonFigure(R.TempoPpm) : "null") +
           ",\"tempo_ppm_se\":" + (R.HaveTempo ? session::JsonStderr(R.TempoPpmSe) : "null");
    const PooledTempo& p = R.Pooled;
    out += Format(",\"tempo_stretches_measured\":%llu,\"tempo_stretches_agree\":%s,\"tempo_chi2\":", U(p.Stretches),
                  p.Stretches == 0 ? "null" : p.Agree ? "true" : "false") +
           Json(p.Stretches > 0, "%.3f", p.Chi2);
    out += ",\"stretches\":[";
    for (std::size_t i = 0; i < R.Stretches.size(); ++i) {
      const Stretch& t = R.Stretches[i];
      out += Format("%s{\"from\":\"%s\",\"began_s\":%.6f,\"followed\":%s,\"lock_s\":", i == 0 ? "" : ",", t.From, t.BeganS,
                    t.Followed ? "true" : "false") +
             Json(t.Followed, "%.6f", t.LockS);
      // Each figure has its own condition. A stretch with a single pair has equal from and to
      // times and a mean latency, but null for the s.d., which needs two pairs, and null for bpm
      // and tempo, which need Measured.
      out += Format(",\"pairs\":%llu,\"measured_from_s\":", U(t.Pairs)) + Json(t.Pairs > 0, "%.6f", t.FromS) +
             ",\"measured_to_s\":" + Json(t.Pairs > 0, "%.6f", t.ToS) + ",\"bpm\":" + Json(t.Measured, "%.4f", t.Bpm) +
             ",\"tempo_ppm\":" + (t.Measured ? session::JsonFigure(t.TempoPpm) : "null") +
             ",\"tempo_ppm_se\":" + (t.Measured ? session::JsonStderr(t.TempoPpmSe) : "null") +
             ",\"latency_mean_us\":" + Json(t.Pairs > 0, "%.3f", t.LatencyMeanUs) + ",\"latency_sd_us\":" + Json(t.Pairs > 1, "%.3f", t.LatencySdUs) +
             "}";
    }
    out += "]";
    // Each array is [sent, back], the reverse of the order in the plain text.
    out += Format(",\"transport\":{\"start\":[%llu,%llu],\"stop\":[%llu,%llu],\"continue\":[%llu,%llu],\"song_position\":[%llu,%llu],"
                  "\"song_position_wrong\":%llu}",
                  U(R.Start.Sent), U(R.Start.Back), U(R.Stop.Sent), U(R.Stop.Back), U(R.Continue.Sent), U(R.Continue.Back),
                  U(R.Position.Sent), U(R.Position.Back), U(R.PositionsWrong));
    out += ",\"follows\":[";
    for (std::size_t i = 0; i < R.Follows.size(); ++i) {
      const Follow& f = R.Follows[i];
      out += Format("%s{\"what\":\"%s\",\"at_s\":%.6f,\"followed\":%s", i == 0 ? "" : ",", f.What, f.AtS, f.Followed ? "true" : "false");
      // A change not followed has no lock_s key, where a stretch would have null.
      if (f.Followed) out += Format(",\"lock_s\":%.6f", f.LockS);
      out += "}";
    }
    return out + "]}\n";
  }
  if (F == Options::Format::Csv) {
    // The five commas after the name pass over n, sent_s, back_s and latency_us to reach value.
    // Counts go through double as well, so 12 clocks print as 12.000000.
    const auto put = [&](const char* name, double v, const char* unit) { out += Format("%s,,,,,%.6f,%s\n", name, v, unit); };
    // A figure with an uncertainty, as JSON has it (empty for null).
    const auto figure = [&](const char* name, const std::string& v, const char* unit) {
      out += Format("%s,,,,,%s,%s\n", name, v == "null" ? "" : v.c_str(), unit);
    };
    // A stretch's figure: its number in the n column; no value where it has none.
    const auto row = [&](const std::string& name, std::size_t n, bool have, double v, const char* unit) {
      // The number takes the n column, so four commas follow it here instead of five. Where there
      // is no value the row is still written, with that column empty, and every stretch has the
      // same set of rows.
      out += Format("%s,%llu,,,,", name.c_str(), U(n)) + (have ? Format("%.6f", v) : "") + "," + unit + "\n";
    };
    put("clocks_sent", static_cast<double>(R.SentClocks), "clocks");
    put("clocks_back", static_cast<double>(R.BackClocks), "clocks");
    put("lost", static_cast<double>(R.Lost), "clocks");
    put("added", static_cast<double>(R.Added), "clocks");
    if (R.Paired > 0) {
      put("latency_mean", R.MeanUs, "us");
      put("latency_sd", R.SdUs, "us");
      put("latency_min", R.MinUs, "us");
      put("latency_max", R.MaxUs, "us");
      put("latency_p99", R.P99Us, "us");
      if (R.Settled) put("latency_settled_sd", R.SettledSdUs, "us");
    }
    figure("tempo", R.HaveTempo ? session::JsonFigure(R.TempoPpm) : "null", "ppm");
    figure("tempo_se", R.HaveTempo ? session::JsonStderr(R.TempoPpmSe) : "null", "ppm");
    put("tempo_stretches_measured", static_cast<double>(R.Pooled.Stretches), "stretches");
    // The comma operator keeps both calls under the one if; a semicolon in its place would write
    // the chi-square even with nothing measured.
    if (R.Pooled.Stretches > 0) put("tempo_stretches_agree", R.Pooled.Agree ? 1 : 0, "boolean"), put("tempo_chi2", R.Pooled.Chi2, "1");
    for (std::size_t i = 0; i < R.Stretches.size(); ++i) {
      const Stretch& t = R.Stretches[i];
      // What began the stretch goes into the row's type, as in stretch_after_tempo, since there is
      // no text column for it. The number i, from 0, ties together the rows of one stretch.
      row(std::string("stretch_after_") + t.From, i, true, t.BeganS, "s");
      row("stretch_lock", i, t.Followed, t.LockS, "s");
      row("stretch_pairs", i, true, static_cast<double>(t.Pairs), "clocks");
      row("stretch_measured_from", i, t.Pairs > 0, t.FromS, "s");
      row("stretch_measured_to", i, t.Pairs > 0, t.ToS, "s");
      row("stretch_bpm", i, t.Measured, t.Bpm, "BPM");
      row("stretch_tempo", i, t.Measured, t.TempoPpm, "ppm");
      row("stretch_tempo_se", i, t.Measured, t.TempoPpmSe, "ppm");
      row("stretch_latency_mean", i, t.Pairs > 0, t.LatencyMeanUs, "us");
      row("stretch_latency_sd", i, t.Pairs > 1, t.LatencySdUs, "us");
    }
    for (const Follow& f : R.Follows) {
      // Only "locate" begins with an l, so "tempo" and "ramp" both come out as lock_after_tempo. A
      // change that was not followed gets no row.
      if (f.Followed) put(f.What[0] == 'l' ? "lock_after_locate" : "lock_after_tempo", f.LockS, "s");
    }
    return out;
  }
  out = Format("round trip through %s: %llu clocks back of %llu sent, %llu paired, %llu lost, %llu added", Port.c_str(), U(R.BackClocks),
               U(R.SentClocks), U(R.Paired), U(R.Lost), U(R.Added));
  if (R.Slips > 0) out += Format(" (%llu slips)", U(R.Slips));
  out += "\n";
  if (R.SentLate > 0) out += Format("  %llu of ours went out late (the server was late): their latency is from when they went\n", U(R.SentLate));
  if (R.Paired > 0) {
    out += Format("  latency %.3f ms mean (%.2f frames, %.4f of a clock), s.d. %.2f us, min %.3f ms, max %.3f ms, p99 %.3f ms\n",
                  R.MeanUs / 1000, R.MeanFrames, R.MeanOfClock, R.SdUs, R.MinUs / 1000, R.MaxUs / 1000, R.P99Us / 1000);
    out += Format("  histogram from %.1f us in bins of %.1f us:", R.FromUs, R.BinUs);
    for (std::uint64_t c : R.Counts) out += Format(" %llu", U(c));
    out += "\n";
    if (R.Settled) out += Format("  latency once followed: s.d. %.2f us about each stretch's own mean\n", R.SettledSdUs);
  }
  const PooledTempo& p = R.Pooled;
  if (R.HaveTempo) {
    out += "  its tempo against ours: " + TempoPpmText(R);
    // One stretch has nothing to agree with, so the chi-square is told only from two on.
    out += p.Stretches == 1 ? "\n" : Format(", %llu stretches of one tempo of ours pooled (they agree: chi-square %.2f)\n", U(p.Stretches), p.Chi2);
  } else if (p.Stretches > 0) {
    // A single stretch always agrees, so at least two are here and the degrees of freedom are 1 or
    // more; exactly two stretches give 1, hence the singular.
    out += Format("  its tempo against ours: no one figure, its %llu stretches of one tempo of ours disagree (chi-square %.2f with %llu degree%s of freedom)\n",
                  U(p.Stretches), p.Chi2, U(p.Stretches - 1), p.Stretches == 2 ? "" : "s");
  } else if (R.Paired > 0) {
    out += "  its tempo against ours: nothing to measure (no stretch of one tempo of ours held a beat of clocks back over a second in the part measured)\n";
  }
  // With one stretch and a tempo, the pooled figure above is already that stretch's own, so the
  // list is left out. It is printed where several were pooled, or where no one figure could be
  // given and the stretches have to show why.
  if (R.Paired > 0 && (R.Stretches.size() > 1 || !R.HaveTempo)) {
    for (const Stretch& t : R.Stretches) {
      out += Format("    from %s at %.3f s", Began(t.From), t.BeganS);
      out += t.Followed ? Format(", followed in %.3f s", t.LockS) : Format(", not followed within 1 %% (measured from %.0f s after it on)", kSettleS);
      if (t.Measured) {
        const session::Rounded ppm = session::RoundedFigure(t.TempoPpm, t.TempoPpmSe, true);
        out += Format("; %.3f to %.3f s at %.4f BPM: %s +- %s ppm, latency %.1f us s.d. %.1f us\n", t.FromS, t.ToS, t.Bpm, ppm.Value.c_str(),
                      ppm.Se.c_str(), t.LatencyMeanUs, t.LatencySdUs);
      } else {
        out += Format(": %llu clocks back left to measure, too few for a tempo\n", U(t.Pairs));
      }
    }
  }
  out += "  transport back: " + Passed("Start", R.Start) + ", " + Passed("Stop", R.Stop) + ", " + Passed("Continue", R.Continue) + ", " +
         Passed("Song Position", R.Position);
  if (R.PositionsWrong > 0) out += Format(" (%llu with another value)", U(R.PositionsWrong));
  out += "\n";
  for (const Follow& f : R.Follows) {
    // Cut tells a change overtaken by the next one from one that simply was not followed by the
    // end of the figures.
    out += f.Followed ? Format("  after the %s at %.3f s: followed within 1 %% in %.3f s\n", f.What, f.AtS, f.LockS)
                      : Format("  after the %s at %.3f s: not followed within 1 %%%s\n", f.What, f.AtS, f.Cut ? " before the next change" : "");
  }
  return out;
}

// Reports the returned clock on its own, from a session snapshot, not against the sent one. JSON
// and plain text reuse the session's own summaries and alter only how they are marked; the CSV
// rows are written here.
std::string ReturnedSummary(Options::Format F, const session::Snapshot& S) {
  if (F == Options::Format::Jsonl) {
    std::string line = session::JsonSummary(S, session::Expectation{});
    const std::string from = "{\"type\":\"summary\"";
    // rfind with position 0 tests only the start of the line. Just the type is exchanged, so the
    // rest of the object stays as it was, and a line that begins otherwise goes out unchanged.
    if (line.rfind(from, 0) == 0) line.replace(0, from.size(), "{\"type\":\"returned\"");
    return line;
  }
  if (F == Options::Format::Csv) {
    std::string out;
    // The prefix keeps these rows apart from the round trip's under the same header: "tempo" there
    // is in ppm against ours and returned_tempo is in BPM, and both sets have a "lost".
    const auto put = [&](const char* name, double v, const char* unit) { out += Format("returned_%s,,,,,%.6f,%s\n", name, v, unit); };
    // A figure with an uncertainty, as JSON has it (empty for null).
    const auto figure = [&](const char* name, const std::string& v, const char* unit) {
      out += Format("returned_%s,,,,,%s,%s\n", name, v == "null" ? "" : v.c_str(), unit);
    };
    const analysis::Tempo& t = S.Tempo;
    const analysis::Jitter& j = S.Jitter;
    const analysis::Counts& c = S.Counts;
    // A line needs two clocks. With fewer, both rows are left out; with exactly two, the tempo has
    // a value and its error row an empty one.
    if (t.FitClocks >= 2) {
      figure("tempo", session::JsonFigure(t.Bpm), "BPM");
      figure("tempo_se", t.FitClocks >= 3 ? session::JsonStderr(t.StderrBpm) : "null", "BPM");  // a line through 2 clocks: none
    }
    put("clocks", static_cast<double>(c.Clocks), "clocks");
    // Without an interval there is no mean or spread to give, so these rows are left out, while
    // the counts around them are written even when zero.
    if (j.Intervals > 0) {
      put("interval_mean", j.MeanUs, "us");
      put("interval_sd", j.SdUs, "us");
      put("interval_min", j.MinUs, "us");
      put("interval_max", j.MaxUs, "us");
      put("interval_p99", j.P99Us, "us");
      put("phase_rms", j.PhaseRmsUs, "us");
      put("phase_peak", j.PhasePeakUs, "us");
    }
    put("lost", static_cast<double>(c.Lost), "events");
    put("missing", static_cast<double>(c.Missing), "clocks");
    put("extra", static_cast<double>(c.Extra), "clocks");
    put("duplicate", static_cast<double>(c.Duplicate), "clocks");
    put("late", static_cast<double>(c.Late), "clocks");
    put("tempo_changes", static_cast<double>(c.TempoChanges), "changes");
    put("starts", static_cast<double>(c.Starts), "messages");
    put("continues", static_cast<double>(c.Continues), "messages");
    put("stops", static_cast<double>(c.Stops), "messages");
    put("song_positions", static_cast<double>(c.SongPositions), "messages");
    put("dropped", static_cast<double>(c.Dropped), "messages");
    return out;
  }
  std::string out = "what came back, as zorven-probe measures it:\n";
  const std::string text = session::TextSummary(S, session::Expectation{});
  // Indents line by line. Each step takes the text up to and including its newline, or to the end
  // where the last line has none, so it always moves on and adds no newline: "a\nb" becomes "  a\n
  // b".
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    const std::size_t stop = end == std::string::npos ? text.size() : end + 1;
    out += "  " + text.substr(at, stop - at);
    at = stop;
  }
  return out;
}

// Pairs have to be in the order they were made, since the tempo looks back by index. FirstAt
// should be the first sent clock's time: the marks are in seconds from that clock and share the
// time axis with the points.
plot::Figure TripPicture(const RoundTripFigures& R, const std::vector<Pair>& Pairs, double Rate, std::int64_t FirstAt, const std::string& Port) {
  plot::Figure f;
  f.Title = "zorven-clock: the round trip through " + Port;
  f.Subtitle = Format("%llu clocks back of %llu sent, %llu lost, %llu added", U(R.BackClocks), U(R.SentClocks), U(R.Lost), U(R.Added));
  if (R.Paired > 0) f.Subtitle += Format("; latency %.3f ms mean, s.d. %.1f us, p99 %.3f ms", R.MeanUs / 1000, R.SdUs, R.P99Us / 1000);
  if (R.HaveTempo) {
    f.Subtitle += "; its tempo " + TempoPpmText(R) + " against ours";
  } else if (R.Pooled.Stretches > 0) {
    f.Subtitle += Format("; its tempo: %llu stretches that disagree", U(R.Pooled.Stretches));
  }
  // The plot's phase and interval panels carry latencies here, so their captions are replaced to
  // say so.
  f.Text.TempoLegend = "the tempo of the clock back, over its last 24 clocks";
  f.Text.PhaseTitle = "latency (us)";
  f.Text.PhaseNote = "each clock back against the one sent (a follower's: its phase against ours)";
  f.Text.HistogramTitle = "latency (us)";
  for (std::size_t k = 0; k < Pairs.size(); ++k) {
    const Pair& p = Pairs[k];
    const double at = static_cast<double>(p.SentAt - FirstAt) / Rate;
    f.Phase.push_back({at, static_cast<double>(p.BackAt - p.SentAt) * 1e6 / Rate, 0});
    // A beat of clocks back, paired one after another.
    if (k >= 24 && Pairs[k - 24].N + 24 == p.N && p.BackAt > Pairs[k - 24].BackAt) {
      // 24 clocks are one beat, so the span is a beat's length: at a Rate of 48000, 24000 frames
      // give 48000 x 60 / 24000 = 120 BPM. The point stands at the time the beat's last clock came
      // back, while a latency stands at its sent time.
      f.Tempo.push_back({static_cast<double>(p.BackAt - FirstAt) / Rate, Rate * 60 / static_cast<double>(p.BackAt - Pairs[k - 24].BackAt), 0});
    }
  }
  for (const Follow& c : R.Follows) {
    f.Marks.push_back({c.AtS, c.Followed ? Format("%s, followed in %.3f s", c.What, c.LockS) : Format("%s, not followed", c.What), !c.Followed});
  }
  // The latency histogram is handed over already binned, with the same start and bin width as in
  // the summary, so picture and text show the same counts.
  f.Intervals.FromUs = R.FromUs;
  f.Intervals.BinUs = R.BinUs;
  f.Intervals.Counts.assign(R.Counts.begin(), R.Counts.end());
  if (R.Paired > 0) {
    f.Intervals.Note = Format("%llu clocks: mean %.1f us, s.d. %.1f us, min %.1f, max %.1f, p99 %.1f us", U(R.Paired), R.MeanUs, R.SdUs, R.MinUs,
                              R.MaxUs, R.P99Us);
  }
  return f;
}

}  // namespace refclock
