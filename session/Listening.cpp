#include "session/Listening.h"

#include <sys/timex.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <optional>

#include <midi/Midi.h>

#include "analysis/DetectorWindows.h"
#include "session/Inbox.h"
#include "session/Ports.h"
#include "session/Recording.h"
#include "session/Status.h"

namespace session {
namespace {

// How often the analysis looks for an overdue clock, our own port's feeders are looked at, and
// the picture's points are taken.
constexpr std::int64_t kCheckNs = 10'000'000;
constexpr std::int64_t kPeersNs = 250'000'000;
constexpr std::int64_t kSampleNs = 100'000'000;

// A window is closed this long after its end: a clock delivered before its end may still wait
// in the inbox (as ClockAnalyser waits for a clock stamped before it).
constexpr std::int64_t kDetectorMarginNs = 50'000'000;

std::atomic<std::int64_t (*)()> ownClock{nullptr};

// The session's own reading of the time (see SetClock).
std::int64_t ClockNow() {
  std::int64_t (*now)() = ownClock.load(std::memory_order_acquire);
  return now != nullptr ? now() : midi::NowNs();
}

// One open input: its delivery thread puts what the analysis needs into the inbox, with the
// moment it came.
class Listener final : public midi::InputSink {
 public:
  explicit Listener(Inbox& inbox) : inbox_(inbox) {}
  // The delivery thread: no allocation, no lock.
  void Receive(std::int64_t timeNs, const std::uint8_t* data, std::size_t size) override {
    const std::uint8_t status = data[0];
    if (status < 0xF8 && !(status == 0xF2 && size >= 3)) return;
    inbox_.Push(timeNs, ClockNow(), data, size);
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
  std::string Wanted;              // a port named: its full name
  bool WantedSeen = false, GoneSaid = false;  // connected to it once; said that it went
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

struct Listening::Impl {
  Impl(const Settings& s, Teller& t) : settings(s), teller(t), replaying(!s.ReplayPath.empty()) {}

  Settings settings;
  Teller& teller;
  bool replaying = false;
  Inbox inbox;
  std::vector<Opened> inputs;
  analysis::ClockAnalyser analyser;
  // What the detector window would show, counting each message when it was delivered (the
  // analyser's own read-out counts the clocks' own times), as a window whose port was chosen
  // when ours were open (listeningNs).
  analysis::DetectorWindows detector;
  std::int64_t listeningNs = 0;
  std::int64_t startNs = 0, nextReportNs = 0, nextSampleNs = 0, nextPeersNs = 0;
  bool ended = false;  // the MIDI system went away
  Recording recording;  // what the recording replayed says of itself
  RecordingText replayText;
  std::int64_t replayUntil = INT64_MAX, replayLast = 0;
  bool replayCut = false;
  std::int64_t nextCheckNs = 0;  // a replay looks for an overdue clock as often as a live session
  RecordingWriter recorder;
  bool recorderFailSaid = false;
  double recordedPpm = -1;  // the time base as last written to the recording
  std::uint64_t recordedRestarts = 0, recordedDropped = 0;
  std::string label;
  double timebasePpm = 0;  // the inputs' largest rate error
  double frameNs = 0;      // the frame the inputs' times sit on (0: to the ns)
  std::string frameName;
  std::uint64_t timebaseRestarts = 0;
  int hostSynchronised = -1;  // adjtimex's, read at the open
  double hostErrorUs = -1;
  std::vector<analysis::Event> eventBuffer = std::vector<analysis::Event>(256);
  Points points;
  std::int64_t detectorWindows = 0;

  double Since(std::int64_t t) const { return static_cast<double>(t - startNs) / 1e9; }
  std::int64_t IntervalNs() const { return static_cast<std::int64_t>(settings.ReportIntervalS * 1e9); }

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
    s.Tempo = WithTimeBase(analyser.CurrentTempo());
    s.TimeBasePpm = timebasePpm;
    s.TimeBaseRestarts = timebaseRestarts;
    s.TimeBaseFrameNs = frameNs;
    s.TimeBaseFrameName = frameName;
    s.HostSynchronised = hostSynchronised;
    s.HostErrorUs = hostErrorUs;
    s.Jitter = jitter;
    s.Counts = analyser.Count();
    s.Position = analyser.CurrentPosition();
    s.Detector = detector.Readout();
    s.Port = label;
    return s;
  }

  void Events() {
    for (std::size_t n; (n = analyser.TakeEvents(eventBuffer.data(), eventBuffer.size())) != 0;) {
      for (std::size_t i = 0; i < n; ++i) {
        const analysis::Event& e = eventBuffer[i];
        const double t = Since(e.TimeNs);
        const bool change = e.Kind == analysis::EventKind::TempoChange || e.Kind == analysis::EventKind::Ramp;
        teller.Event(EventLine{t, change ? Since(e.BeganNs) : t, change ? Since(e.FoundNs) : t, e});
        if (!settings.Points) continue;
        const bool warning = analysis::IsWarning(e.Kind);
        if (e.Kind != analysis::EventKind::SongPosition || points.Marks.size() < 10000) {
          points.Marks.push_back({t, analysis::EventName(e.Kind), warning});
        }
      }
    }
  }

  // A detector window whose port was open at ListeningNs: its timer starts then, and its first
  // evaluation comes 5 ms later (a port that takes 100 ms to connect, as jackd's can, would
  // otherwise leave the first window short of those clocks).
  void PlaceDetector() { detector = analysis::DetectorWindows(listeningNs + analysis::DetectorWindows::kFirstEvaluationNs); }

  // Time has come to T: the analysis looks for an overdue clock, the detector's windows close.
  void Poll(std::int64_t t) {
    analyser.Poll(t);
    detector.CloseUntil(t - kDetectorMarginNs);
  }
  // The first moment a Poll would find something to do.
  std::int64_t NextPollNs() const {
    const std::int64_t end = detector.EndNs();
    return std::min(analyser.NextPollNs(), end > INT64_MAX - kDetectorMarginNs ? INT64_MAX : end + kDetectorMarginNs);
  }

  // One message, with its own time and when it was delivered.
  void Feed(std::int64_t timeNs, std::int64_t deliveredNs, const std::uint8_t* bytes, std::size_t size) {
    analyser.Feed(timeNs, bytes, size);
    switch (bytes[0]) {
      case 0xF8: detector.Clock(deliveredNs); break;
      case 0xFA: detector.Start(deliveredNs); break;
      case 0xFC: detector.Stop(deliveredNs); break;
      default: break;
    }
  }

  // One report, at nextReportNs, after the events before it (a clock overdue by then is lost
  // by then).
  void Report() {
    Poll(nextReportNs);
    Events();
    teller.Report(Take(nextReportNs, analyser.TakeReport()));
    nextReportNs += IntervalNs();
  }

  // A point of the picture's curves, at nextSampleNs.
  void Sample() {
    const analysis::Tempo t = WithTimeBase(analyser.CurrentTempo());
    // While the clock is lost or stopped there is no tempo to draw: the curve breaks there.
    if (t.FitClocks >= 3 && t.State != analysis::FitState::Lost && t.State != analysis::FitState::Stopped) {
      points.Tempo.push_back({Since(nextSampleNs), t.Bpm, 2 * t.StderrBpm});
    }
    const analysis::DetectorReadout d = detector.Readout();
    // A dot for each window that gave a reading (a window with a Start or a Stop gives none).
    if (d.Windows > detectorWindows && d.Shows == analysis::DetectorShows::Tempo && d.LastCount == d.Shown) {
      points.Detector.push_back({Since(nextSampleNs), static_cast<double>(d.Shown), 0});
    }
    detectorWindows = d.Windows;
    if (const analysis::PhaseSpan ph = analyser.TakePhase(); ph.Clocks > 0) {
      points.Phase.push_back({Since(nextSampleNs), (ph.MinUs + ph.MaxUs) / 2, (ph.MaxUs - ph.MinUs) / 2});
    }
    nextSampleNs += kSampleNs;
  }

  // What is due by T, in time order: the reports, the picture's points and, in a replay, the
  // looks for an overdue clock that a live session makes as time goes by.
  void AdvanceTo(std::int64_t t) {
    for (;;) {
      const std::int64_t check = replaying ? nextCheckNs : INT64_MAX;
      const std::int64_t sample = settings.Points ? nextSampleNs : INT64_MAX;
      const std::int64_t next = std::min({nextReportNs, sample, check});
      if (next > t) return;
      if (next == check) {
        // The looks between now and the first that can find something are passed over: the
        // same as making them, faster.
        if (const std::int64_t due = NextPollNs(); due > check) {
          const std::int64_t target = due > t ? t + 1 : due;  // nothing is due up to T
          nextCheckNs = check + (target - check + kCheckNs - 1) / kCheckNs * kCheckNs;
          continue;
        }
        Poll(check);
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
    teller.Say(recorder.Error() + " (the session goes on without it)");
    recorderFailSaid = true;
  }

  int OpenPorts(std::int64_t now);
  int OpenReplay();

  // The label from the inputs' own, our own ports' with what feeds them.
  void Relabel() {
    label.clear();
    for (const Opened& o : inputs) label += (label.empty() ? "" : ", ") + (o.Own && o.PeersKnown ? WithPeers(o.Label, o.Peers) : o.Label);
  }

  // Who feeds our own ports, looked at now and then (it asks the server): a change is told,
  // and the label (the summary's port, the picture's title) follows it.
  void LookAtPeers(std::int64_t now) {
    bool changed = false, learnt = false;
    for (Opened& o : inputs) {
      if (!o.Own) {
        // A port named that is no longer connected went away (its program ended): nothing will
        // come from it, which the clock's loss says as a figure and this in words, once.
        const std::optional<std::vector<std::string>> peers = o.Input->Peers();
        if (!peers) continue;
        const bool there = std::find(peers->begin(), peers->end(), o.Wanted) != peers->end();
        if (there) {
          o.WantedSeen = true;
          o.GoneSaid = false;
        } else if (o.WantedSeen && !o.GoneSaid) {
          teller.Say("the port " + o.Wanted + " went away (its program ended or was disconnected): nothing comes from it");
          o.GoneSaid = true;
        }
        continue;
      }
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
    teller.Connection(Since(now), peers, label);
    if (recorder.IsOpen()) recorder.Port(label);
  }

  void Replayed(const Recorded& r);
};

void SetClock(std::int64_t (*Now)()) { ownClock.store(Now, std::memory_order_release); }

Listening::Listening(const Settings& S, Teller& T) : impl_(std::make_unique<Impl>(S, T)) {}
Listening::~Listening() = default;

int Listening::WakeFd() const { return impl_->inbox.WakeFd(); }
const Points& Listening::PictureSoFar() const { return impl_->points; }
const std::string& Listening::Label() const { return impl_->label; }
bool Listening::Replaying() const { return impl_->replaying; }
analysis::IntervalBins Listening::Histogram(std::size_t Bins) const { return impl_->analyser.IntervalHistogram(Bins); }
Snapshot Listening::Take(std::int64_t NowNs, const analysis::Jitter& Jitter) const { return impl_->Take(NowNs, Jitter); }
Snapshot Listening::SummarySoFar(std::int64_t NowNs) const {
  const Impl& m = *impl_;
  Snapshot s = m.Take(NowNs, m.analyser.Total());
  s.StartNs = m.startNs;
  // The stretches, the session's tempo and the last stretch, sure to the time base too.
  for (const analysis::Stretch& st : m.analyser.StretchesSoFar()) s.Stretches.push_back(m.WithTimeBase(st));
  s.Last = m.WithTimeBase(m.analyser.LastStretch());
  s.Session = m.WithTimeBase(m.analyser.Session());
  s.Wander = m.analyser.WanderFigures();
  return s;
}

Snapshot Listening::SoFar(std::int64_t NowNs) const {
  Snapshot s = impl_->Take(NowNs, impl_->analyser.Total());
  s.StartNs = impl_->startNs;
  s.Last = impl_->WithTimeBase(impl_->analyser.LastStretch());
  return s;
}
analysis::Wander Listening::WanderSoFar() const { return impl_->analyser.WanderFigures(); }

int Listening::Open(std::int64_t NowNs) {
  Impl& m = *impl_;
  return m.replaying ? m.OpenReplay() : m.OpenPorts(NowNs);
}

int Listening::Impl::OpenPorts(std::int64_t now) {
  startNs = now;
  // The recording before the ports: a file that cannot be written stops the session before it
  // takes a port.
  if (!settings.RecordPath.empty()) {
    std::string error;
    if (!recorder.Open(settings.RecordPath, error)) {
      teller.Say(error);
      return kExitCantCreate;
    }
  }
  const midi::Census census = midi::InputCensus();
  std::vector<midi::Port> wanted;
  if (!settings.Port.empty()) {
    const Choice c = ChoosePort(census.Ports, settings.Port);
    if (!c.Found) {
      teller.Say(c.Error);
      return c.Exit;
    }
    wanted.push_back(c.Port);
  }
  if (settings.Port.empty() || settings.AlsoOwn) {
    if (census.Systems.empty()) {
      teller.Say("no MIDI system is running to offer a port on (start a JACK server, or load the ALSA sequencer)");
      return kExitUnavailable;
    }
    for (midi::System s : census.Systems) wanted.push_back(midi::Port{s, "", true, 0});
  }
  for (const midi::Port& p : wanted) {
    Opened o;
    o.Sink = std::make_unique<Listener>(inbox);
    midi::Result why = midi::Result::Failed;
    o.Input = midi::OpenInput(p, settings.OwnPortName, *o.Sink, why);
    const std::string name = p.Own ? std::string("our own port on ") + midi::SystemName(p.On) : p.Name;
    if (!o.Input) {
      teller.Say("cannot open " + name + ": " + midi::ResultText(why));
      inputs.clear();
      return kExitUnavailable;
    }
    // The port measured; for our own port, its name for others to connect to.
    o.Label = (p.Own ? "our own port " + o.Input->Name() : p.Name) + " (" + midi::SystemName(p.On) + ")";
    o.Own = p.Own;
    o.Wanted = p.Name;
    if (p.Own) teller.Say("waiting for a connection to " + o.Label);
    inputs.push_back(std::move(o));
  }
  // The ports are open now (no earlier than the start the session was told).
  listeningNs = std::max(now, ClockNow());
  PlaceDetector();
  Relabel();
  // The frame the inputs' times sit on, where they all share one (JACK: the server's).
  frameNs = inputs.front().Input->FrameNs();
  for (const Opened& o : inputs) {
    if (o.Input->FrameNs() != frameNs) frameNs = 0;
  }
  if (frameNs > 0) frameName = "the JACK frame";
  analyser.SetTimeBaseFrame(frameNs);
  nextReportNs = now + IntervalNs();
  nextSampleNs = now + kSampleNs;
  // Whether the system clock, which CLOCK_MONOTONIC follows in rate, is kept to a reference, and
  // to what error it says: asked (never set) once.
  timex tx{};
  if (const int state = adjtimex(&tx); state != -1) {
    hostSynchronised = state != TIME_ERROR && !(tx.status & STA_UNSYNC);
    hostErrorUs = static_cast<double>(tx.esterror);
  }
  analyser.TakeReport();
  if (recorder.IsOpen()) {
    recorder.Header(settings.Program, label, now, hostSynchronised, hostErrorUs, listeningNs);
    recorder.Frame(frameNs);
    recorder.Flush();
    SayRecorderFailure();
  }
  return kExitDone;
}

int Listening::Impl::OpenReplay() {
  std::string error;
  if (!replayText.Open(settings.ReplayPath, error)) {
    teller.Say(error);
    return kExitNoInput;
  }
  // Read through once before anything is said: a recording with a wrong line is refused whole,
  // and its last lines (its end) are known before its replay begins.
  if (!ScanRecording(replayText.Text(), settings.ReplayPath, settings.RateHz, recording, error, nullptr, nullptr)) {
    teller.Say(error);
    return kExitDataErr;
  }
  // The recording's own clock: its start, or its first message.
  startNs = recording.HasStart ? recording.StartNs : recording.ItemCount > 0 ? recording.FirstNs : 0;
  listeningNs = recording.HasListening ? recording.ListeningNs : startNs;
  PlaceDetector();
  if (!recording.Port.empty()) {
    label = recording.Port;
  } else if (recording.FromMonitor) {
    char rate[64];
    std::snprintf(rate, sizeof rate, " (jack_midi_dump -a, frames at %.0f Hz)", settings.RateHz);
    label = settings.ReplayPath + rate;
  } else {
    label = settings.ReplayPath;
  }
  hostSynchronised = recording.HostSynchronised;
  hostErrorUs = recording.HostErrorUs;
  // The frame its times sit on: a monitor's own, or the one a JACK session recorded.
  frameNs = recording.FrameNs;
  if (frameNs > 0) frameName = recording.FromMonitor ? "the monitor's frame" : "the JACK frame";
  analyser.SetTimeBaseFrame(frameNs);
  nextReportNs = startNs + IntervalNs();
  nextSampleNs = startNs + kSampleNs;
  nextCheckNs = startNs + kCheckNs;
  analyser.TakeReport();
  return kExitDone;
}

// One item of the recording, in its order, as a live session would have taken it.
void Listening::Impl::Replayed(const Recorded& r) {
  if (r.TimeNs >= replayUntil) {
    replayCut = true;
    return;
  }
  replayLast = std::max(replayLast, r.TimeNs);
  // What was due by then was made before it, as live: before a message is taken in, and before
  // the time base as read at that moment counts.
  AdvanceTo(r.TimeNs);
  if (r.Kind == Recorded::What::Message) {
    Feed(r.TimeNs, r.DeliveredNs, r.Bytes, r.Size);
  } else {
    SetTimeBase(r.Dropped, r.Restarts, r.Ppm);
  }
}

std::int64_t Listening::Replay() {
  Impl& m = *impl_;
  m.replayUntil = m.settings.DurationS > 0 ? m.startNs + static_cast<std::int64_t>(m.settings.DurationS * 1e9) : INT64_MAX;
  m.replayLast = m.startNs;
  Recording again;
  std::string error;
  const TakeRecorded take = [](void* impl, const Recorded& r) { static_cast<Impl*>(impl)->Replayed(r); };
  if (!ScanRecording(m.replayText.Text(), m.settings.ReplayPath, m.settings.RateHz, again, error, take, &m)) {
    m.teller.Say(error);  // the file changed under us
    return -1;
  }
  // The session's own end when the recording says it (a clock lost before it shows; a JACK
  // port's last messages may be stamped a cycle after it, and were taken in before it, as
  // here), else its last message.
  const std::int64_t end = m.replayCut ? m.replayUntil : m.recording.HasEnd ? m.recording.EndNs : m.replayLast;
  return std::min(end, m.replayUntil);
}

void Listening::Process(std::int64_t NowNs) {
  Impl& m = *impl_;
  m.inbox.Drain();
  Inbox::Message msg;
  // In time order: the reports due before a message are told before it is taken in, each after
  // the events before it, so that what is told goes forward in time however late the messages
  // were delivered.
  while (m.inbox.Pop(msg)) {
    if (m.recorder.IsOpen()) m.recorder.Message(msg.TimeNs, msg.Bytes, msg.Size, msg.DeliveredNs);
    m.AdvanceTo(msg.TimeNs);
    m.Feed(msg.TimeNs, msg.DeliveredNs, msg.Bytes, msg.Size);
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
  m.Poll(NowNs);
  m.Events();
  if (!m.replaying && NowNs >= m.nextPeersNs) {
    m.LookAtPeers(NowNs);
    m.nextPeersNs = NowNs + kPeersNs;
  }
  if (m.recorder.IsOpen()) {
    m.recorder.Flush();
    m.SayRecorderFailure();
  }
  if (!m.inputs.empty() && std::all_of(m.inputs.begin(), m.inputs.end(), [](const Opened& o) {
        return !o.Input->Alive() || o.Sink->HasEnded();
      })) {
    if (!m.ended) m.teller.Say("the MIDI system went away (the JACK server stopped)");
    m.ended = true;
  }
}

bool Listening::Over(std::int64_t NowNs) const {
  const Impl& m = *impl_;
  if (m.ended) return true;
  return m.settings.DurationS > 0 && NowNs - m.startNs >= static_cast<std::int64_t>(m.settings.DurationS * 1e9);
}

std::int64_t Listening::NextDueNs(std::int64_t NowNs) const {
  const Impl& m = *impl_;
  std::int64_t due = m.nextReportNs;
  if (m.replaying) {
    due = std::min(due, NowNs + kCheckNs);
  } else {
    // Live, the analysis says when a look can next find something (a clock overdue, a window's
    // end); a message, or the server's going, wakes the session before that. At least a
    // millisecond on: a wait of none would turn this thread into a busy loop.
    due = std::min(due, std::max(m.NextPollNs(), NowNs + 1'000'000));
    due = std::min(due, m.nextPeersNs);
  }
  if (m.settings.Points) due = std::min(due, m.nextSampleNs);
  if (m.settings.DurationS > 0) due = std::min(due, m.startNs + static_cast<std::int64_t>(m.settings.DurationS * 1e9));
  return due;
}

Ending Listening::Finish(std::int64_t NowNs) {
  Impl& m = *impl_;
  Process(NowNs);
  // What the analysis still held is told before the summary.
  m.analyser.Finish(NowNs);
  m.Events();
  Ending e;
  e.Summary = SummarySoFar(NowNs);
  e.SystemGone = m.ended;
  if (m.recorder.IsOpen()) {
    m.recorder.Close(NowNs);
    m.SayRecorderFailure();
    e.RecordingFailed = m.recorder.Failed();
  }
  m.inputs.clear();
  return e;
}

}  // namespace session
