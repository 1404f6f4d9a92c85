/*
 * Runs one measurement from opening the port to the exit status, and writes what it finds in the
 * format chosen. Run drives a live session around poll: Process takes in what has arrived, Over
 * ends the loop, NextDueNs bounds the sleep, and Finish writes the summary and settles the status.
 * A replay has no loop and goes from Open through Replay to Finish. Impl is the Teller that the
 * listening session calls back, so events and reports are written from inside those calls; in the
 * live format they are only kept for the next drawing.
 */
#include "probe/Session.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

#include <midi/Midi.h>
#include <plot/Plot.h>

#include "probe/Report.h"
#include "session/Listening.h"
#include "session/Ports.h"

namespace probe {
namespace {

// How often the live view is drawn.
constexpr std::int64_t kLiveNs = 250'000'000;

session::Settings SettingsOf(const Options& o) {
  session::Settings s;
  s.Program = "zorven-probe";
  s.OwnPortName = "ZORVEN Probe";
  s.Port = o.Port;
  s.AlsoOwn = o.Virtual;
  s.RecordPath = o.RecordPath;
  s.ReplayPath = o.ReplayPath;
  s.RateHz = o.RateHz;
  s.ReportIntervalS = o.IntervalS;
  s.DurationS = o.DurationS;
  s.Points = !o.PlotPath.empty();
  return s;
}

}  // namespace

// The probe's face of the session: each thing the session tells, in the format chosen.
struct Session::Impl final : session::Teller {
  // listening gets *this before format is set. That holds because its constructor only keeps the
  // reference and calls nothing back.
  Impl(const Options& o, Io io) : options(o), io(io), listening(SettingsOf(o), *this) {
    // A replay runs as fast as it reads: a live view of it would be gone before it was seen.
    format = o.Chosen ? *o.Chosen : io.Terminal && o.ReplayPath.empty() ? Format::Live : Format::Text;
  }

  Options options;
  Io io;
  Format format;
  session::Listening listening;
  std::int64_t nextLiveNs = 0;
  bool liveDrawn = false;
  std::string lastEvent;
  // The last full report: drawings between two reports show its jitter, beside the tempo of the
  // moment.
  Snapshot lastInterval;

  // Live, each line goes out at once; a replay's lines go out as the stream's buffer fills.
  void Write(const std::string& s) {
    // The count written is not looked at here: a failed write leaves the stream's error flag set,
    // which Finish reads with ferror.
    std::fwrite(s.data(), 1, s.size(), io.Out);
    if (!listening.Replaying()) std::fflush(io.Out);
  }

  void Event(const EventLine& line) override {
    switch (format) {
      case Format::Live: lastEvent = Describe(line) + " at " + std::to_string(static_cast<long long>(std::floor(line.TimeS))) + " s"; break;
      case Format::Text: Write(TextEvent(line)); break;
      case Format::Jsonl: Write(JsonEvent(line)); break;
      case Format::Csv: Write(CsvEvent(line)); break;
    }
  }

  void Report(const Snapshot& s) override {
    switch (format) {
      case Format::Live: lastInterval = s; break;
      case Format::Text: Write(TextReport(s)); break;
      case Format::Jsonl: Write(JsonReport(s)); break;
      case Format::Csv: Write(CsvReport(s)); break;
    }
  }

  void Connection(double t, std::size_t peers, const std::string& label) override {
    switch (format) {
      case Format::Live: lastEvent = "connection: " + label; break;
      case Format::Text: Write(TextConnection(t, label)); break;
      case Format::Jsonl: Write(JsonConnection(t, peers, label)); break;
      case Format::Csv: Write(CsvConnection(t, peers, label)); break;
    }
  }

  void Say(const std::string& text) override { std::fprintf(io.Err, "zorven-probe: %s\n", text.c_str()); }

  void Live(std::int64_t now) {
    std::string out;
    // Moves the cursor up over the block drawn before, to be written over in place: this needs
    // LiveBlock to fill exactly LiveLines() rows.
    if (liveDrawn) out += "\x1b[" + std::to_string(LiveLines()) + "A\r";
    out += LiveBlock(listening.Take(now, lastInterval.Jitter), lastInterval, listening.Label(), lastEvent);
    Write(out);
    liveDrawn = true;
  }

  // An empty list with a MIDI system up is still a success; only no system at all gives
  // kExitUnavailable.
  int List() {
    const midi::Census census = midi::InputCensus();
    for (std::size_t i = 0; i < census.Ports.size(); ++i) Write(session::ListLine(i + 1, census.Ports[i]) + "\n");
    if (!census.Ports.empty()) return kExitDone;
    if (census.Systems.empty()) {
      Say("no MIDI system is running (no JACK server, no ALSA sequencer)");
      return kExitUnavailable;
    }
    std::string up;
    for (midi::System s : census.Systems) up += std::string(up.empty() ? "" : " and ") + midi::SystemName(s);
    Say("no input port on " + up);
    return kExitDone;
  }

  int WritePicture(const Snapshot& s) const;
};

Session::Session(const Options& O, Io Streams) : impl_(std::make_unique<Impl>(O, Streams)) {}
// Defined here, where Impl is complete: unique_ptr could not delete it from the header, which only
// declares it.
Session::~Session() = default;

int Session::WakeFd() const { return impl_->listening.WakeFd(); }

int Session::Open(std::int64_t NowNs) {
  Impl& m = *impl_;
  if (m.options.List && m.options.ReplayPath.empty()) return m.List();
  if (const int failed = m.listening.Open(NowNs); failed != kExitDone) return failed;
  // Opening speaks through Say alone, which goes to Err, so the header is still the first thing on
  // Out, and a failed Open leaves Out empty.
  if (m.format == Format::Csv) m.Write(CsvHeader());
  m.nextLiveNs = NowNs;
  return kExitDone;
}

int Session::Replay() {
  Impl& m = *impl_;
  const std::int64_t end = m.listening.Replay();
  // A negative end means that the second reading of the file failed; the run then ends without a
  // summary.
  if (end < 0) return kExitDataErr;
  return Finish(end);
}

void Session::Process(std::int64_t NowNs) {
  Impl& m = *impl_;
  m.listening.Process(NowNs);
  if (m.format == Format::Live && NowNs >= m.nextLiveNs) {
    m.Live(NowNs);
    // Counted from now and not from the time that was due, so a late call is followed by one
    // drawing and not by a burst to catch up.
    m.nextLiveNs = NowNs + kLiveNs;
  }
}

bool Session::Over(std::int64_t NowNs) const { return impl_->listening.Over(NowNs); }

std::int64_t Session::NextDueNs(std::int64_t NowNs) const {
  const Impl& m = *impl_;
  std::int64_t due = m.listening.NextDueNs(NowNs);
  if (m.format == Format::Live) due = std::min(due, m.nextLiveNs);
  return due;
}

int Session::Impl::WritePicture(const Snapshot& s) const {
  const session::Points& points = listening.PictureSoFar();
  plot::Figure f;
  f.Title = "zorven-probe: " + listening.Label();
  if (s.Tempo.FitClocks >= 2) {
    char counts[160];
    std::snprintf(counts, sizeof counts, " (%s, %s) after %.1f s; %lld clocks, %lld lost, %lld missing, %lld extra",
                  analysis::FitStateName(s.Tempo.State), analysis::NoiseModelName(s.Tempo.Noise), s.TimeS,
                  static_cast<long long>(s.Counts.Clocks), static_cast<long long>(s.Counts.Lost),
                  static_cast<long long>(s.Counts.Missing), static_cast<long long>(s.Counts.Extra));
    // A line through 2 clocks has no error of its own.
    f.Subtitle = FigureText(s.Tempo.Bpm, s.Tempo.FitClocks >= 3 ? s.Tempo.StderrBpm : std::nan(""), "BPM") + counts;
    // The last stretch over all its clocks, where it says more than the fit's last seconds.
    if (s.Last.Clocks > s.Tempo.FitClocks) {
      f.Subtitle += "; the last stretch " + FigureText(s.Last.Bpm, s.Last.StderrBpm, "BPM") + " over " +
                    std::to_string(static_cast<long long>(s.Last.Clocks)) + " clocks";
    }
  } else {
    char sub[128];
    std::snprintf(sub, sizeof sub, "no tempo after %.1f s (%lld clocks)", s.TimeS, static_cast<long long>(s.Counts.Clocks));
    f.Subtitle = sub;
  }
  f.Tempo = points.Tempo;
  f.Detector = points.Detector;
  f.Marks = points.Marks;
  f.Phase = points.Phase;
  const analysis::IntervalBins bins = listening.Histogram(120);
  f.Intervals.FromUs = bins.FromUs;
  f.Intervals.BinUs = bins.BinUs;
  f.Intervals.Counts = bins.Counts;
  if (s.Jitter.Intervals > 0) {
    char note[256];
    std::snprintf(note, sizeof note, "%lld intervals: mean %.1f us, sd %.1f us, p99 %.1f us, RSD %.3f %%",
                  static_cast<long long>(s.Jitter.Intervals), s.Jitter.MeanUs, s.Jitter.SdUs, s.Jitter.P99Us,
                  s.Jitter.RsdPercent);
    f.Intervals.Note = note;
  }
  std::string error;
  if (!plot::WritePng(f, options.PlotPath, options.PlotWidth, options.PlotHeight, error)) {
    std::fprintf(io.Err, "zorven-probe: %s\n", error.c_str());
    return kExitCantCreate;
  }
  return kExitDone;
}

int Session::Finish(std::int64_t NowNs) {
  Impl& m = *impl_;
  // Must come first: it takes in what still waits and tells the last events, which so stand before
  // the summary.
  const session::Ending end = m.listening.Finish(NowNs);
  const Snapshot& s = end.Summary;
  const Expectation x = m.options.ExpectBpm ? Judge(*m.options.ExpectBpm, m.options.ExpectToleranceBpm, s) : Expectation{};
  switch (m.format) {
    case Format::Live:
      // Drawn once more, due or not, so that the view above the summary shows the final state.
      m.Live(NowNs);
      m.Write(TextSummary(s, x));
      break;
    case Format::Text: m.Write(TextSummary(s, x)); break;
    case Format::Jsonl: m.Write(JsonStretches(s) + JsonSummary(s, x)); break;
    case Format::Csv: m.Write(CsvStretches(s) + CsvSummary(s, x)); break;
  }
  int status = end.SystemGone ? kExitUnavailable : kExitDone;
  // An unmet --expect replaces even kExitUnavailable. Further down, an output error replaces done
  // and not met, while a failed recording or picture replaces only done: a clock not met whose
  // picture also fails still exits with kExitNotMet.
  if (x.Asked && !x.Met) status = kExitNotMet;
  // What was written and never reached its file is no result: said, and the status says so.
  if (std::fflush(m.io.Out) != 0 || std::ferror(m.io.Out) != 0) {
    // The error flag may date from an earlier write whose errno is gone; with errno at 0, EIO is
    // used, since strerror(0) names no error.
    m.Say(std::string("cannot write the output: ") + std::strerror(errno != 0 ? errno : EIO));
    if (status == kExitDone || status == kExitNotMet) status = kExitIoErr;
  }
  if (end.RecordingFailed && status == kExitDone) status = kExitCantCreate;
  if (!m.options.PlotPath.empty()) {
    if (const int failed = m.WritePicture(s); failed != kExitDone && status == kExitDone) status = failed;
  }
  return status;
}

int Run(const Options& O, Io Streams, int Interrupt) {
  Session session(O, Streams);
  if (const int failed = session.Open(midi::NowNs()); failed != kExitDone || O.List) return failed;
  if (!O.ReplayPath.empty()) return session.Replay();
  for (;;) {
    const std::int64_t now = midi::NowNs();
    session.Process(now);
    if (session.Over(now)) break;
    const std::int64_t wait = std::max<std::int64_t>(0, session.NextDueNs(now) - midi::NowNs());
    pollfd fds[2] = {{session.WakeFd(), POLLIN, 0}, {Interrupt, POLLIN, 0}};
    // Rounded up to whole milliseconds: 1,500,000 ns becomes 2 ms and 1 ns becomes 1 ms. Rounded
    // down, the last part of a wait would be 0 and the loop would spin until the due time. When
    // Interrupt is negative only the first entry is watched.
    const int n = poll(fds, Interrupt >= 0 ? 2 : 1, static_cast<int>((wait + 999'999) / 1'000'000));
    // A signal may also make poll return -1; the byte its handler wrote stays in the pipe, and the
    // next round finds it.
    if (n > 0 && Interrupt >= 0 && (fds[1].revents & POLLIN) != 0) break;
  }
  return session.Finish(midi::NowNs());
}

}  // namespace probe
