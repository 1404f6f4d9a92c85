#include "probe/Session.h"

#include <poll.h>
#include <sys/timex.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

#include <midi/Midi.h>
#include <plot/Plot.h>

#include "analysis/ClockAnalyser.h"
#include "probe/Inbox.h"
#include "probe/Ports.h"
#include "probe/Recording.h"
#include "probe/Report.h"

namespace probe {
namespace {

// How often the analysis looks for an overdue clock, and the live view and the picture sample.
constexpr std::int64_t kCheckNs = 10'000'000;
constexpr std::int64_t kLiveNs = 250'000'000;
constexpr std::int64_t kSampleNs = 100'000'000;

// One open input: its delivery thread puts what the analysis needs into the inbox.
class Listener final : public midi::InputSink {
 public:
  explicit Listener(Inbox& inbox) : inbox_(inbox) {}
  // The delivery thread: no allocation, no lock.
  void Receive(std::int64_t timeNs, const std::uint8_t* data, std::size_t size) override {
    const std::uint8_t status = data[0];
    if (status >= 0xF8 || (status == 0xF2 && size >= 3)) inbox_.Push(timeNs, data, size);
  }
  void Ended() override {
    ended_ = true;
    inbox_.Wake();
  }
  bool HasEnded() const { return ended_.load(); }

 private:
  Inbox& inbox_;
  std::atomic<bool> ended_{false};
};

struct Opened {
  std::unique_ptr<Listener> Sink;
  std::unique_ptr<midi::Input> Input;
  std::string Label;  // "jack_midi_clock:mclk_out (JACK)"
  bool Own = false;
  bool PeersKnown = false;         // its system tells who is connected (JACK)
  std::vector<std::string> Peers;  // our own port's: the ports connected to it, as last seen
};

// Our own port's label with what feeds it: "our own port ZORVEN:ZORVEN Probe (JACK), fed by
// jack_midi_clock:mclk_out".
std::string WithPeers(const std::string& label, const std::vector<std::string>& peers) {
  if (peers.empty()) return label + ", nothing connected";
  std::string out = label + ", fed by ";
  for (std::size_t i = 0; i < peers.size(); ++i) out.append(i == 0 ? "" : " and ").append(peers[i]);
  return out;
}

}  // namespace

struct Session::Impl {
  Impl(const Options& o, Io io) : options(o), io(io) {
    replaying = !o.ReplayPath.empty();
    // A replay runs as fast as it reads: a live view of it would be gone before it was seen.
    format = o.Chosen ? *o.Chosen : io.Terminal && !replaying ? Format::Live : Format::Text;
  }

  Options options;
  Io io;
  Format format;
  Inbox inbox;
  std::vector<Opened> inputs;
  analysis::ClockAnalyser analyser;
  std::int64_t startNs = 0, nextReportNs = 0, nextLiveNs = 0, nextSampleNs = 0, nextPeersNs = 0;
  bool liveDrawn = false;
  bool ended = false;  // the MIDI system went away
  bool replaying = false;
  Recording recording;           // what the recording replayed says of itself
  RecordingText replayText;
  std::int64_t replayUntil = INT64_MAX, replayLast = 0;
  bool replayCut = false;
  std::int64_t nextCheckNs = 0;  // a replay looks for an overdue clock as often as a live session
  RecordingWriter recorder;
  bool recorderFailSaid = false;
  double recordedPpm = -1;  // the time base as last written to the recording
  std::uint64_t recordedRestarts = 0, recordedDropped = 0;
  std::string label;
  std::string lastEvent;
  Snapshot lastInterval;
  double timebasePpm = 0;  // the inputs' largest rate error
  std::uint64_t timebaseRestarts = 0;
  int hostSynchronised = -1;  // adjtimex's, read at the open
  double hostErrorUs = -1;
  std::vector<analysis::Event> eventBuffer = std::vector<analysis::Event>(256);
  // For the picture.
  std::vector<plot::Sample> tempo, detector, phase;
  std::vector<plot::Mark> marks;
  std::int64_t detectorWindows = 0;

  double Since(std::int64_t t) const { return static_cast<double>(t - startNs) / 1e9; }

  // Live, each line goes out at once; a replay's lines go out as the stream's buffer fills.
  void Write(const std::string& s) {
    std::fwrite(s.data(), 1, s.size(), io.Out);
    if (!replaying) std::fflush(io.Out);
  }

  // A tempo's uncertainty covers the time base: the transport's rate error, as much again of
  // the tempo, beside the analysis' own. For the fit's tempo, a stretch's, the session's.
  template <class T>
  T WithTimeBase(T t) const {
    t.StderrBpm = std::hypot(t.StderrBpm, t.Bpm * timebasePpm * 1e-6);
    return t;
  }

  Snapshot Take(std::int64_t now, const analysis::Jitter& jitter) const {
    Snapshot s;
    s.TimeS = Since(now);
    s.Tempo = analyser.CurrentTempo();
    s.TimeBasePpm = timebasePpm;
    s.TimeBaseRestarts = timebaseRestarts;
    s.Tempo = WithTimeBase(s.Tempo);
    s.HostSynchronised = hostSynchronised;
    s.HostErrorUs = hostErrorUs;
    s.Jitter = jitter;
    s.Counts = analyser.Count();
    s.Position = analyser.CurrentPosition();
    s.Detector = analyser.Detector();
    s.Port = label;
    return s;
  }

  void Events() {
    for (std::size_t n; (n = analyser.TakeEvents(eventBuffer.data(), eventBuffer.size())) != 0;) {
      for (std::size_t i = 0; i < n; ++i) {
        const analysis::Event& e = eventBuffer[i];
        const double t = Since(e.TimeNs);
        const EventLine line{t, e.Kind == analysis::EventKind::TempoChange ? Since(e.BeganNs) : t, e};
        switch (format) {
          case Format::Live: lastEvent = Describe(line) + " at " + std::to_string(static_cast<long long>(std::floor(t))) + " s"; break;
          case Format::Text: Write(TextEvent(line)); break;
          case Format::Jsonl: Write(JsonEvent(line)); break;
          case Format::Csv: Write(CsvEvent(line)); break;
        }
        const bool warning = e.Kind == analysis::EventKind::ClockLost || e.Kind == analysis::EventKind::Dropped ||
                             e.Kind == analysis::EventKind::SongPositionWhileRunning ||
                             e.Kind == analysis::EventKind::ContinueWhileRunning;
        if (e.Kind != analysis::EventKind::SongPosition || marks.size() < 10000) {
          marks.push_back({t, analysis::EventName(e.Kind), warning});
        }
      }
    }
  }

  // One report, at nextReportNs, after the events before it (a clock overdue by then is lost
  // by then).
  void Report() {
    analyser.Poll(nextReportNs);
    Events();
    const Snapshot s = Take(nextReportNs, analyser.TakeReport());
    switch (format) {
      case Format::Live: lastInterval = s; break;
      case Format::Text: Write(TextReport(s)); break;
      case Format::Jsonl: Write(JsonReport(s)); break;
      case Format::Csv: Write(CsvReport(s)); break;
    }
    nextReportNs += static_cast<std::int64_t>(options.IntervalS * 1e9);
  }

  // A point of the picture's curves, at nextSampleNs.
  void Sample() {
    const analysis::Tempo t = WithTimeBase(analyser.CurrentTempo());
    // While the clock is lost or stopped there is no tempo to draw: the curve breaks there.
    if (t.FitClocks >= 3 && t.State != analysis::FitState::Lost && t.State != analysis::FitState::Stopped) {
      tempo.push_back({Since(nextSampleNs), t.Bpm, 2 * t.StderrBpm});
    }
    const analysis::DetectorReadout d = analyser.Detector();
    // A dot for each window that gave a reading (a window with a Start or a Stop gives none).
    if (d.Windows > detectorWindows && d.Shows == analysis::DetectorShows::Tempo && d.LastCount == d.Shown) {
      detector.push_back({Since(nextSampleNs), static_cast<double>(d.Shown), 0});
    }
    detectorWindows = d.Windows;
    if (const analysis::PhaseSpan ph = analyser.TakePhase(); ph.Clocks > 0) {
      phase.push_back({Since(nextSampleNs), (ph.MinUs + ph.MaxUs) / 2, (ph.MaxUs - ph.MinUs) / 2});
    }
    nextSampleNs += kSampleNs;
  }

  // What is due by T, in time order: the reports, the picture's points and, in a replay, the
  // looks for an overdue clock that a live session makes as time goes by.
  void AdvanceTo(std::int64_t t) {
    for (;;) {
      const std::int64_t check = replaying ? nextCheckNs : INT64_MAX;
      // The picture's points only for a picture.
      const std::int64_t sample = options.PlotPath.empty() ? INT64_MAX : nextSampleNs;
      const std::int64_t next = std::min({nextReportNs, sample, check});
      if (next > t) return;
      if (next == check) {
        // The looks between now and the first that can find something are passed over: the
        // same as making them, faster.
        if (const std::int64_t due = analyser.NextPollNs(); due > check) {
          const std::int64_t target = due > t ? t + 1 : due;  // nothing is due up to T
          nextCheckNs = check + (target - check + kCheckNs - 1) / kCheckNs * kCheckNs;
          continue;
        }
        analyser.Poll(check);
        Events();
        nextCheckNs += kCheckNs;
      } else if (next == nextReportNs) {
        Report();
      } else {
        Sample();
      }
    }
  }

  void SetTimeBase(std::uint64_t dropped, std::uint64_t restarts, double ppm) {
    analyser.SetDropped(dropped);
    analyser.SetTimeBaseRestarts(restarts);
    analyser.SetTimeBaseError(ppm);
    timebasePpm = ppm;
    timebaseRestarts = restarts;
  }

  void RecordTimeBase(std::int64_t now, std::uint64_t dropped) {
    if (!recorder.IsOpen() || (timebasePpm == recordedPpm && timebaseRestarts == recordedRestarts && dropped == recordedDropped)) {
      return;
    }
    recorder.TimeBase(now, timebasePpm, timebaseRestarts, dropped);
    recordedPpm = timebasePpm;
    recordedRestarts = timebaseRestarts;
    recordedDropped = dropped;
  }

  void SayRecorderFailure() {
    if (!recorder.Failed() || recorderFailSaid) return;
    std::fprintf(io.Err, "zorven-probe: %s (the session goes on without it)\n", recorder.Error().c_str());
    recorderFailSaid = true;
  }

  int OpenReplay();

  // The label from the inputs' own, our own ports' with what feeds them.
  void Relabel() {
    label.clear();
    for (const Opened& o : inputs) label += (label.empty() ? "" : ", ") + (o.Own && o.PeersKnown ? WithPeers(o.Label, o.Peers) : o.Label);
  }

  // Who feeds our own ports, looked at now and then (it asks the server): a change is told as
  // a line of its own, and the label (the summary's port, the picture's title) follows it.
  void LookAtPeers(std::int64_t now) {
    bool changed = false, learnt = false;
    for (Opened& o : inputs) {
      if (!o.Own) continue;
      std::optional<std::vector<std::string>> peers = o.Input->Peers();
      if (!peers) continue;
      learnt = learnt || !o.PeersKnown;
      o.PeersKnown = true;
      if (*peers == o.Peers) continue;
      o.Peers = std::move(*peers);
      changed = true;
    }
    if (learnt || changed) Relabel();
    if (!changed) return;  // (nothing connected yet is no news)
    std::size_t peers = 0;
    for (const Opened& o : inputs) peers += o.Peers.size();
    const double t = Since(now);
    switch (format) {
      case Format::Live: lastEvent = "connection: " + label; break;
      case Format::Text: Write(TextConnection(t, label)); break;
      case Format::Jsonl: Write(JsonConnection(t, peers, label)); break;
      case Format::Csv: Write(CsvConnection(t, peers, label)); break;
    }
    if (recorder.IsOpen()) recorder.Port(label);
  }
  void Replayed(const Recorded& r);

  void Live(std::int64_t now) {
    std::string out;
    if (liveDrawn) out += "\x1b[" + std::to_string(LiveLines()) + "A\r";
    out += LiveBlock(Take(now, lastInterval.Jitter), lastInterval, label, lastEvent);
    Write(out);
    liveDrawn = true;
  }
};

Session::Session(const Options& O, Io Streams) : impl_(std::make_unique<Impl>(O, Streams)) {}
Session::~Session() = default;

int Session::WakeFd() const { return impl_->inbox.WakeFd(); }

int Session::Open(std::int64_t NowNs) {
  Impl& m = *impl_;
  if (m.replaying) return m.OpenReplay();  // on the recording's own clock
  m.startNs = NowNs;
  const midi::Census census = midi::InputCensus();
  if (m.options.List) {
    for (std::size_t i = 0; i < census.Ports.size(); ++i) m.Write(ListLine(i + 1, census.Ports[i]) + "\n");
    if (!census.Ports.empty()) return kExitDone;
    if (census.Systems.empty()) {
      std::fputs("zorven-probe: no MIDI system is running (no JACK server, no ALSA sequencer)\n", m.io.Err);
      return kExitUnavailable;
    }
    std::string up;
    for (midi::System s : census.Systems) up += std::string(up.empty() ? "" : " and ") + midi::SystemName(s);
    std::fprintf(m.io.Err, "zorven-probe: no input port on %s\n", up.c_str());
    return kExitDone;
  }
  // The recording before the ports: a file that cannot be written stops the session before it takes a port.
  if (!m.options.RecordPath.empty()) {
    std::string error;
    if (!m.recorder.Open(m.options.RecordPath, error)) {
      std::fprintf(m.io.Err, "zorven-probe: %s\n", error.c_str());
      return kExitCantCreate;
    }
  }
  std::vector<midi::Port> wanted;
  if (!m.options.Port.empty()) {
    const Choice c = ChoosePort(census.Ports, m.options.Port);
    if (!c.Found) {
      std::fprintf(m.io.Err, "zorven-probe: %s\n", c.Error.c_str());
      return c.Exit;
    }
    wanted.push_back(c.Port);
  }
  if (m.options.Port.empty() || m.options.Virtual) {
    if (census.Systems.empty()) {
      std::fputs("zorven-probe: no MIDI system is running to offer a port on (start a JACK server, or load the ALSA "
                 "sequencer)\n",
                 m.io.Err);
      return kExitUnavailable;
    }
    for (midi::System s : census.Systems) wanted.push_back(midi::Port{s, "", true, 0});
  }
  for (const midi::Port& p : wanted) {
    Opened o;
    o.Sink = std::make_unique<Listener>(m.inbox);
    midi::Result why = midi::Result::Failed;
    o.Input = midi::OpenInput(p, "ZORVEN Probe", *o.Sink, why);
    const std::string name = p.Own ? std::string("our own port on ") + midi::SystemName(p.On) : p.Name;
    if (!o.Input) {
      std::fprintf(m.io.Err, "zorven-probe: cannot open %s: %s\n", name.c_str(), midi::ResultText(why));
      return kExitUnavailable;
    }
    // The port measured; for our own port, its name for others to connect to.
    o.Label = (p.Own ? "our own port " + o.Input->Name() : p.Name) + " (" + midi::SystemName(p.On) + ")";
    o.Own = p.Own;
    if (p.Own) std::fprintf(m.io.Err, "zorven-probe: waiting for a connection to %s\n", o.Label.c_str());
    m.inputs.push_back(std::move(o));
  }
  m.Relabel();
  if (m.format == Format::Csv) m.Write(CsvHeader());
  const auto interval = static_cast<std::int64_t>(m.options.IntervalS * 1e9);
  m.nextReportNs = NowNs + interval;
  m.nextLiveNs = NowNs;
  m.nextSampleNs = NowNs + kSampleNs;
  // Whether the system clock, which CLOCK_MONOTONIC follows in rate, is kept to a reference, and
  // to what error it says: asked (never set) once.
  timex tx{};
  if (const int state = adjtimex(&tx); state != -1) {
    m.hostSynchronised = state != TIME_ERROR && !(tx.status & STA_UNSYNC);
    m.hostErrorUs = static_cast<double>(tx.esterror);
  }
  m.analyser.TakeReport();
  if (m.recorder.IsOpen()) {
    m.recorder.Header(m.label, NowNs, m.hostSynchronised, m.hostErrorUs);
    m.recorder.Flush();
    m.SayRecorderFailure();
  }
  return kExitDone;
}

int Session::Impl::OpenReplay() {
  std::string error;
  if (!replayText.Open(options.ReplayPath, error)) {
    std::fprintf(io.Err, "zorven-probe: %s\n", error.c_str());
    return kExitNoInput;
  }
  // Read through once before anything is said: a recording with a wrong line is refused whole,
  // and its last lines (its end) are known before its replay begins.
  if (!ScanRecording(replayText.Text(), options.ReplayPath, options.RateHz, recording, error, nullptr, nullptr)) {
    std::fprintf(io.Err, "zorven-probe: %s\n", error.c_str());
    return kExitDataErr;
  }
  // The recording's own clock: its start, or its first message.
  startNs = recording.HasStart ? recording.StartNs : recording.ItemCount > 0 ? recording.FirstNs : 0;
  if (!recording.Port.empty()) {
    label = recording.Port;
  } else if (recording.FromMonitor) {
    char rate[64];
    std::snprintf(rate, sizeof rate, " (jack_midi_dump -a, frames at %.0f Hz)", options.RateHz);
    label = options.ReplayPath + rate;
  } else {
    label = options.ReplayPath;
  }
  hostSynchronised = recording.HostSynchronised;
  hostErrorUs = recording.HostErrorUs;
  if (format == Format::Csv) Write(CsvHeader());
  nextReportNs = startNs + static_cast<std::int64_t>(options.IntervalS * 1e9);
  nextSampleNs = startNs + kSampleNs;
  nextCheckNs = startNs + kCheckNs;
  analyser.TakeReport();
  return kExitDone;
}

// One item of the recording, in its order, as a live session would have taken it.
void Session::Impl::Replayed(const Recorded& r) {
  if (r.TimeNs >= replayUntil) {
    replayCut = true;
    return;
  }
  replayLast = std::max(replayLast, r.TimeNs);
  if (r.Kind == Recorded::What::Message) {
    AdvanceTo(r.TimeNs);
    analyser.Feed(r.TimeNs, r.Bytes, r.Size);
  } else {
    // The time base as read at that moment: what was due by then was made before it, as live.
    AdvanceTo(r.TimeNs);
    SetTimeBase(r.Dropped, r.Restarts, r.Ppm);
  }
}

int Session::Replay() {
  Impl& m = *impl_;
  m.replayUntil = m.options.DurationS > 0 ? m.startNs + static_cast<std::int64_t>(m.options.DurationS * 1e9) : INT64_MAX;
  m.replayLast = m.startNs;
  Recording again;
  std::string error;
  const TakeRecorded take = [](void* impl, const Recorded& r) { static_cast<Impl*>(impl)->Replayed(r); };
  if (!ScanRecording(m.replayText.Text(), m.options.ReplayPath, m.options.RateHz, again, error, take, &m)) {
    std::fprintf(m.io.Err, "zorven-probe: %s\n", error.c_str());  // the file changed under us
    return kExitDataErr;
  }
  // The session's own end when the recording says it (a clock lost before it shows; a JACK
  // port's last messages may be stamped a cycle after it, and were taken in before it, as
  // here), else its last message.
  const std::int64_t end = m.replayCut ? m.replayUntil : m.recording.HasEnd ? m.recording.EndNs : m.replayLast;
  return Finish(std::min(end, m.replayUntil));
}

void Session::Process(std::int64_t NowNs) {
  Impl& m = *impl_;
  m.inbox.Drain();
  Inbox::Message msg;
  // In time order: the reports due before a message are written before it is taken in, each
  // after the events before it, so that the lines go forward in time however late the messages
  // were delivered.
  while (m.inbox.Pop(msg)) {
    if (m.recorder.IsOpen()) m.recorder.Message(msg.TimeNs, msg.Bytes, msg.Size);
    m.AdvanceTo(msg.TimeNs);
    m.analyser.Feed(msg.TimeNs, msg.Bytes, msg.Size);
  }
  // What fell due by now was made with the time base as read before; the one read now counts
  // from now on (so that a replay, which has it by its time, makes the same).
  m.AdvanceTo(NowNs);
  if (!m.replaying) {
    std::uint64_t dropped = m.inbox.Dropped(), restarts = 0;
    double ppm = 0;
    for (const Opened& o : m.inputs) {
      dropped += o.Input->Dropped();
      restarts += o.Input->TimeBaseRestarts();
      ppm = std::max(ppm, o.Input->RateErrorPpm());
    }
    m.SetTimeBase(dropped, restarts, ppm);
    m.RecordTimeBase(NowNs, dropped);
  }
  m.analyser.Poll(NowNs);
  m.Events();
  if (!m.replaying && NowNs >= m.nextPeersNs) {
    m.LookAtPeers(NowNs);
    m.nextPeersNs = NowNs + kLiveNs;
  }
  if (m.recorder.IsOpen()) {
    m.recorder.Flush();
    m.SayRecorderFailure();
  }
  if (!m.inputs.empty() && std::all_of(m.inputs.begin(), m.inputs.end(), [](const Opened& o) {
        return !o.Input->Alive() || o.Sink->HasEnded();
      })) {
    if (!m.ended) std::fputs("zorven-probe: the MIDI system went away (the JACK server stopped)\n", m.io.Err);
    m.ended = true;
  }
  if (m.format == Format::Live && NowNs >= m.nextLiveNs) {
    m.Live(NowNs);
    m.nextLiveNs = NowNs + kLiveNs;
  }
}

bool Session::Over(std::int64_t NowNs) const {
  const Impl& m = *impl_;
  if (m.ended) return true;
  return m.options.DurationS > 0 && NowNs - m.startNs >= static_cast<std::int64_t>(m.options.DurationS * 1e9);
}

std::int64_t Session::NextDueNs(std::int64_t NowNs) const {
  const Impl& m = *impl_;
  std::int64_t due = std::min(NowNs + kCheckNs, m.nextReportNs);
  if (!m.options.PlotPath.empty()) due = std::min(due, m.nextSampleNs);
  if (m.format == Format::Live) due = std::min(due, m.nextLiveNs);
  if (m.options.DurationS > 0) due = std::min(due, m.startNs + static_cast<std::int64_t>(m.options.DurationS * 1e9));
  return due;
}

int Session::Finish(std::int64_t NowNs) {
  Impl& m = *impl_;
  Process(NowNs);
  Snapshot s = m.Take(NowNs, m.analyser.Total());
  s.StartNs = m.startNs;
  // The stretches, the session's tempo and the last stretch, sure to the time base too.
  for (const analysis::Stretch& st : m.analyser.StretchesSoFar()) s.Stretches.push_back(m.WithTimeBase(st));
  s.Last = m.WithTimeBase(m.analyser.LastStretch());
  s.Session = m.WithTimeBase(m.analyser.Session());
  s.Wander = m.analyser.WanderFigures();
  const Expectation x = m.options.ExpectBpm ? Judge(*m.options.ExpectBpm, m.options.ExpectToleranceBpm, s) : Expectation{};
  switch (m.format) {
    case Format::Live:
      m.Live(NowNs);
      m.Write(TextSummary(s, x));
      break;
    case Format::Text: m.Write(TextSummary(s, x)); break;
    case Format::Jsonl: m.Write(JsonStretches(s) + JsonSummary(s, x)); break;
    case Format::Csv: m.Write(CsvStretches(s) + CsvSummary(s, x)); break;
  }
  int status = m.ended ? kExitUnavailable : kExitDone;
  if (x.Asked && !x.Met) status = kExitNotMet;
  // What was written and never reached its file is no result: said, and the status says so.
  if (std::fflush(m.io.Out) != 0 || std::ferror(m.io.Out) != 0) {
    std::fprintf(m.io.Err, "zorven-probe: cannot write the output: %s\n", std::strerror(errno != 0 ? errno : EIO));
    if (status == kExitDone || status == kExitNotMet) status = kExitIoErr;
  }
  if (m.recorder.IsOpen()) {
    m.recorder.Close(NowNs);
    m.SayRecorderFailure();
    if (m.recorder.Failed() && status == kExitDone) status = kExitCantCreate;
  }
  if (!m.options.PlotPath.empty()) {
    plot::Figure f;
    f.Title = "zorven-probe: " + m.label;
    char sub[256];
    if (s.Tempo.FitClocks >= 2) {
      std::snprintf(sub, sizeof sub, "%.3f BPM %s (%s, %s) after %.1f s; %lld clocks, %lld lost, %lld missing, %lld extra",
                    s.Tempo.Bpm, StderrText(s.Tempo.StderrBpm).c_str(), analysis::FitStateName(s.Tempo.State),
                    analysis::NoiseModelName(s.Tempo.Noise), s.TimeS,
                    static_cast<long long>(s.Counts.Clocks), static_cast<long long>(s.Counts.Lost),
                    static_cast<long long>(s.Counts.Missing), static_cast<long long>(s.Counts.Extra));
      // The last stretch over all its clocks, where it says more than the fit's last seconds.
      if (s.Last.Clocks > s.Tempo.FitClocks) {
        const std::string over = sub;
        std::snprintf(sub, sizeof sub, "%s; the last stretch %.3f BPM %s over %lld clocks", over.c_str(), s.Last.Bpm,
                      StderrText(s.Last.StderrBpm).c_str(), static_cast<long long>(s.Last.Clocks));
      }
    } else {
      std::snprintf(sub, sizeof sub, "no tempo after %.1f s (%lld clocks)", s.TimeS, static_cast<long long>(s.Counts.Clocks));
    }
    f.Subtitle = sub;
    f.Tempo = m.tempo;
    f.Detector = m.detector;
    f.Marks = m.marks;
    f.Phase = m.phase;
    const analysis::IntervalBins bins = m.analyser.IntervalHistogram(120);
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
    if (!plot::WritePng(f, m.options.PlotPath, m.options.PlotWidth, m.options.PlotHeight, error)) {
      std::fprintf(m.io.Err, "zorven-probe: %s\n", error.c_str());
      if (status == kExitDone) status = kExitCantCreate;
    }
  }
  m.inputs.clear();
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
    const int n = poll(fds, Interrupt >= 0 ? 2 : 1, static_cast<int>((wait + 999'999) / 1'000'000));
    if (n > 0 && Interrupt >= 0 && (fds[1].revents & POLLIN) != 0) break;
  }
  return session.Finish(midi::NowNs());
}

}  // namespace probe
