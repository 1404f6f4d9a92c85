#include "analyser/Runner.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <climits>
#include <deque>
#include <iterator>

#include <midi/Midi.h>

#include "session/Report.h"
#include "session/Status.h"

namespace analyser {
namespace {

constexpr std::int64_t kPublishNs = 250'000'000;      // the figures, while watched
constexpr std::int64_t kUnwatchedNs = 1'000'000'000;  // while the window cannot be seen
constexpr std::int64_t kFrameNs = 33'000'000;         // at most 30 Views a second
constexpr std::int64_t kWanderNs = 1'000'000'000;  // the wander figures allocate: once a second

// What the session tells, kept for the next View (the runner's thread).
class Keeper final : public session::Teller {
 public:
  Keeper() { csv.Add(session::CsvHeader()); }
  void Event(const session::EventLine& e) override {
    using analysis::EventKind;
    const EventKind k = e.Event.Kind;
    const bool warning = k == EventKind::ClockLost || k == EventKind::Dropped || k == EventKind::SongPositionWhileRunning ||
                         k == EventKind::ContinueWhileRunning || k == EventKind::MissingClock || k == EventKind::ExtraClock ||
                         k == EventKind::DuplicateClock || k == EventKind::LateClock || k == EventKind::TimeBaseRestart;
    Keep({e.TimeS, session::Describe(e), warning});
    jsonl.Add(session::JsonEvent(e));
    csv.Add(session::CsvEvent(e));
    switch (k) {
      case EventKind::Start: lastStartS = e.TimeS; break;
      case EventKind::Continue: lastContinueS = e.TimeS; break;
      case EventKind::Stop: lastStopS = e.TimeS; break;
      case EventKind::SongPosition:
        lastSongPositionS = e.TimeS;
        lastSongPosition = e.Event.Value;
        break;
      default: break;
    }
  }
  void Report(const session::Snapshot& s) override {
    jsonl.Add(session::JsonReport(s));
    csv.Add(session::CsvReport(s));
  }
  void Connection(double t, std::size_t peers, const std::string& label) override {
    Keep({t, "connection: " + label, false});
    jsonl.Add(session::JsonConnection(t, peers, label));
    csv.Add(session::CsvConnection(t, peers, label));
  }
  void Say(const std::string& text) override {
    said = text;
    fresh = true;
  }

  void Keep(EventRow row) {
    events.push_back(std::move(row));
    if (events.size() > kEventsKept) events.pop_front();
    ++ever;
    rows.reset();
    fresh = true;
  }

  // The rows for a View, made again only after an event.
  const std::shared_ptr<const std::vector<EventRow>>& Rows() {
    if (!rows) rows = std::make_shared<const std::vector<EventRow>>(events.begin(), events.end());
    return rows;
  }

  std::deque<EventRow> events;
  std::uint64_t ever = 0;
  std::shared_ptr<const std::vector<EventRow>> rows;
  // The report so far, as zorven-probe writes it: a report a second, every event and connection.
  Spill jsonl, csv;
  double lastStartS = -1, lastContinueS = -1, lastStopS = -1, lastSongPositionS = -1;
  std::int64_t lastSongPosition = 0;
  std::string said;
  bool fresh = false;  // something to show at once
};

// What follows the lines so far in a report saved: the stretches and the summary as they stand.
std::string Tail(const session::Snapshot& summary, bool csv) {
  const session::Expectation none;
  return csv ? session::CsvStretches(summary) + session::CsvSummary(summary, none)
             : session::JsonStretches(summary) + session::JsonSummary(summary, none);
}

}  // namespace

std::optional<std::string> Runner::SaveReport(const std::string& Path, bool Csv) {
  std::lock_guard<std::mutex> lock(reportMutex_);
  if (running_) {
    saveAsked_ = std::make_pair(Path, Csv);
    return std::nullopt;
  }
  if (started_ == 0) return "no session to save the report of yet";
  if (!ended_) return "no report was kept of the last session";
  return Csv ? ended_->Csv.WriteTo(Path, ended_->CsvTail) : ended_->Jsonl.WriteTo(Path, ended_->JsonlTail);
}

Runner::Runner() : stopFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), publishedFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Runner::~Runner() {
  Stop();
  if (stopFd_ >= 0) close(stopFd_);
  if (publishedFd_ >= 0) close(publishedFd_);
}

void Runner::Heard() {
  std::uint64_t count = 0;
  (void)!read(publishedFd_, &count, sizeof count);
}

void Runner::Stop() {
  // Makes Stop harmless before the first Start and when called twice, as Start and the destructor
  // may do.
  if (!thread_.joinable()) return;
  const std::uint64_t one = 1;
  (void)!write(stopFd_, &one, sizeof one);
  thread_.join();
  // Resets the eventfd's counter after the join, when the session no longer polls it. Left set, it
  // would end the next session at its first poll.
  std::uint64_t taken = 0;
  (void)!read(stopFd_, &taken, sizeof taken);
}

void Runner::Start(session::Settings s) {
  // The old thread must be joined first: assigning to a std::thread that is still joinable
  // terminates the program.
  Stop();
  s.Points = true;
  {
    std::lock_guard<std::mutex> lock(reportMutex_);
    // Set before the thread exists, so a save asked for right after Start waits for the new
    // session and does not get the previous one's report.
    running_ = true;
    saveAsked_.reset();
  }
  thread_ = std::thread(&Runner::Run, this, std::move(s), ++started_);
}

void Runner::Run(session::Settings s, std::uint64_t number) {
  Keeper keeper;
  session::Listening listening(s, keeper);
  std::int64_t wanderAt = 0;
  analysis::Wander wander;
  std::size_t points = 0;  // the phase points the last View had
  std::int64_t figuresAt = 0;
  session::Snapshot figures;
  analysis::IntervalBins histogram;
  std::uint64_t made = 0;  // Views of this session
  const auto publish = [&](std::int64_t now, bool running, int status) {
    View& v = views_.Back();
    v.Session = number;
    v.Number = ++made;
    v.MadeNs = now;
    v.Running = running;
    v.Replay = listening.Replaying();
    v.Status = status;
    v.Port = listening.Label();
    v.Said = keeper.said;
    // The figures 4 times a second, at once after an event, and at the end; a View between
    // those (a point of the phase chart) has the last ones at the time now.
    if (now >= figuresAt || keeper.fresh || !running) {
      figures = listening.SoFar(now);
      histogram = listening.Histogram(60);
      figuresAt = now + kPublishNs;
    }
    v.Figures = figures;
    v.Figures.TimeS = static_cast<double>(now - figures.StartNs) / 1e9;
    if (now >= wanderAt || !running) {
      wander = listening.WanderSoFar();
      wanderAt = now + kWanderNs;
    }
    v.Wander = wander;
    v.Events = keeper.Rows();
    v.EventsEver = keeper.ever;
    v.LastStartS = keeper.lastStartS;
    v.LastContinueS = keeper.lastContinueS;
    v.LastStopS = keeper.lastStopS;
    v.LastSongPositionS = keeper.lastSongPositionS;
    v.LastSongPosition = keeper.lastSongPosition;
    // The charts' points: the phase over the last 30 s, the tempo and the marks as kept.
    const session::Points& p = listening.PictureSoFar();
    const double from = v.Figures.TimeS - kChartS;
    // From the back: a session of hours holds hundreds of thousands of points, the chart 300.
    const auto lastOf = [from](const auto& all, auto& into) {
      auto first = all.end();
      while (first != all.begin() && std::prev(first)->TimeS >= from) --first;
      into.assign(first, all.end());
    };
    lastOf(p.Tempo, v.Points.Tempo);
    lastOf(p.Phase, v.Points.Phase);
    lastOf(p.Marks, v.Points.Marks);
    v.Intervals = histogram;
    views_.Publish();
    const std::uint64_t one = 1;
    (void)!write(publishedFd_, &one, sizeof one);
    keeper.fresh = false;
    points = p.Phase.size();
  };

  // The session's end: its report kept for a save after it (before the last View, which a save
  // may follow at once), and no save asked of it is left waiting.
  const auto ended = [&](const session::Snapshot& summary) {
    std::lock_guard<std::mutex> lock(reportMutex_);
    ended_.emplace(Report{std::move(keeper.jsonl), std::move(keeper.csv), Tail(summary, false), Tail(summary, true)});
    running_ = false;
    if (saveAsked_) {
      keeper.Say(saveAsked_->second ? ended_->Csv.WriteTo(saveAsked_->first, ended_->CsvTail)
                                    : ended_->Jsonl.WriteTo(saveAsked_->first, ended_->JsonlTail));
      saveAsked_.reset();
    }
  };
  const std::int64_t opened = midi::NowNs();
  if (const int failed = listening.Open(opened); failed != session::kExitDone) {
    ended(listening.SummarySoFar(opened));
    publish(opened, false, failed);
    return;
  }
  if (listening.Replaying()) {
    const std::int64_t end = listening.Replay();
    if (end < 0) {
      ended(listening.SummarySoFar(opened));
      publish(opened, false, session::kExitDataErr);
      return;
    }
    const session::Ending e = listening.Finish(end);
    ended(e.Summary);
    publish(end, false, e.RecordingFailed ? session::kExitCantCreate : session::kExitDone);
    return;
  }
  std::int64_t lastPublish = opened - kFrameNs, nextPublish = opened;
  for (;;) {
    const std::int64_t now = midi::NowNs();
    listening.Process(now);
    // A save asked of the window: the lines so far and the summary as it stands.
    std::optional<std::pair<std::string, bool>> ask;
    {
      std::lock_guard<std::mutex> lock(reportMutex_);
      ask.swap(saveAsked_);
    }
    if (ask) {
      const bool csv = ask->second;
      keeper.Say((csv ? keeper.csv : keeper.jsonl).WriteTo(ask->first, Tail(listening.SummarySoFar(now), csv)));
    }
    const bool watched = watched_.load(std::memory_order_relaxed);
    // Something new for the window: at once, unless the last View was less than a frame ago.
    const bool news = keeper.fresh || (watched && listening.PictureSoFar().Phase.size() != points);
    const std::int64_t soonest = news ? std::max(now, lastPublish + kFrameNs) : INT64_MAX;
    if (now >= std::min(nextPublish, soonest)) {
      publish(now, true, session::kExitDone);
      lastPublish = now;
      nextPublish = now + (watched ? kPublishNs : kUnwatchedNs);
    }
    if (listening.Over(now)) break;
    const bool pending = keeper.fresh || (watched && listening.PictureSoFar().Phase.size() != points);
    const std::int64_t due = std::min({listening.NextDueNs(now), nextPublish, pending ? lastPublish + kFrameNs : INT64_MAX});
    const std::int64_t wait = std::max<std::int64_t>(0, due - midi::NowNs());
    pollfd fds[2] = {{listening.WakeFd(), POLLIN, 0}, {stopFd_, POLLIN, 0}};
    const int n = poll(fds, 2, static_cast<int>((wait + 999'999) / 1'000'000));
    if (n > 0 && (fds[1].revents & POLLIN) != 0) break;
  }
  const std::int64_t end = midi::NowNs();
  const session::Ending e = listening.Finish(end);
  ended(e.Summary);
  publish(end, false, e.SystemGone ? session::kExitUnavailable : e.RecordingFailed ? session::kExitCantCreate : session::kExitDone);
}

}  // namespace analyser
