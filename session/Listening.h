#pragma once
// One listening session: the port named (or our own ones) opened, or a recording read instead;
// every message that matters handed from the delivery thread through the inbox to the analysis;
// the looks for an overdue clock; the reports, the events and who feeds our own port, told to a
// front end in time order; the recording; the points of a picture; the summary at the end.
// zorven-probe and zorven-analyser are two faces of it.
//
// Threads: each open input's delivery thread only copies the messages the analysis needs into
// the inbox, with the moment they came (no allocation, no lock). Everything else, the Teller's calls included, runs on the
// one thread that calls Open, Process, Replay and Finish: the session's thread.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <plot/Plot.h>

#include "analysis/ClockAnalyser.h"
#include "session/Snapshot.h"

namespace session {

struct Settings {
  std::string Program = "zorven";  ///< who speaks: "zorven-probe" (a recording's first line says it)
  std::string OwnPortName = "ZORVEN";  ///< our own port's name: "ZORVEN Probe"
  std::string Port;  ///< the port as the user named it (full name, part, number); empty: our own
  bool AlsoOwn = false;  ///< our own port on each system as well as Port
  std::string RecordPath;
  std::string ReplayPath;  ///< a recording analysed instead of a port
  double RateHz = 48000;   ///< the frames of a monitor's recording (jack_midi_dump -a)
  double ReportIntervalS = 1;
  double DurationS = 0;  ///< 0: until told to finish
  bool Points = false;   ///< keep the points of a picture (tempo, detector, phase, marks)
};

/// The clock a session reads itself where it is not told the time: when each message was
/// delivered (read on its input's delivery thread) and when its ports were open. midi::NowNs
/// (CLOCK_MONOTONIC), the time line the front ends tell their sessions, unless a test that tells
/// its sessions a time line of its own sets its clock here (null: midi::NowNs again). Any
/// thread; it holds for every session.
void SetClock(std::int64_t (*Now)());

/// What a front end is told, on the session's thread, in time order.
class Teller {
 public:
  virtual ~Teller() = default;
  virtual void Event(const EventLine& E) = 0;
  /// A report, every ReportIntervalS: its jitter over the interval since the last.
  virtual void Report(const Snapshot& S) = 0;
  /// Our own port's feeders changed: the label as it now stands, and how many feed it.
  virtual void Connection(double TimeS, std::size_t Peers, const std::string& Label) = 0;
  /// Something for the user in a line ("cannot open ...: ...", "waiting for a connection to
  /// ..."), each said once.
  virtual void Say(const std::string& Text) = 0;
};

/// The points of a picture of the session, as far as it went.
struct Points {
  std::vector<plot::Sample> Tempo, Detector, Phase;
  std::vector<plot::Mark> Marks;
};

/// How a session ended: the summary's figures, and what went wrong.
struct Ending {
  Snapshot Summary;  ///< over the whole session, its stretches and wander included
  bool SystemGone = false;      ///< the MIDI system went away
  bool RecordingFailed = false;  ///< the recording could not be written whole (said)
};

class Listening {
 public:
  Listening(const Settings& S, Teller& T);
  ~Listening();
  Listening(const Listening&) = delete;
  Listening& operator=(const Listening&) = delete;

  /// Takes the census and opens the port named (or offers our own), or reads the recording to
  /// replay through once: kExitDone, or the exit status of what went wrong, said.
  int Open(std::int64_t NowNs);
  /// What arrived by NowNs goes through the analysis; the events and the reports due by then
  /// are told.
  void Process(std::int64_t NowNs);
  /// Its duration has passed, or its MIDI system went away.
  bool Over(std::int64_t NowNs) const;
  /// The next moment something is due (a report, a look for an overdue clock, a point).
  std::int64_t NextDueNs(std::int64_t NowNs) const;
  /// A replay: the whole recording through the analysis as if live, its reports and events as
  /// they fall due on its own clock. Its end, or -1 when the file changed under us (said; the
  /// status is kExitDataErr).
  std::int64_t Replay();
  /// The end: the last messages taken, the summary, the recording closed, the ports let go.
  Ending Finish(std::int64_t NowNs);

  /// The figures now, with Jitter for the interval they cover.
  Snapshot Take(std::int64_t NowNs, const analysis::Jitter& Jitter) const;
  /// The summary's figures as they stand now (as Finish gives them, the session going on).
  /// Allocates.
  Snapshot SummarySoFar(std::int64_t NowNs) const;
  /// The figures now, the jitter over the session so far, and the current stretch of one tempo
  /// (Last; the last one while none is open).
  Snapshot SoFar(std::int64_t NowNs) const;
  /// How the current stretch's phase wanders (MTIE, ADEV). Allocates: now and then, not for
  /// every clock.
  analysis::Wander WanderSoFar() const;
  /// The intervals' histogram over the session so far (Bins bins).
  analysis::IntervalBins Histogram(std::size_t Bins) const;
  const Points& PictureSoFar() const;
  /// What is measured: "jack_midi_clock:mclk_out (JACK)", our own port with what feeds it, or
  /// the recording.
  const std::string& Label() const;
  bool Replaying() const;
  /// Readable while messages wait (for poll).
  int WakeFd() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace session
