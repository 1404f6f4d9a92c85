// The MIDI transport on a real server (jackd's dummy driver, or PipeWire): each message's own
// time against an independent monitor's frame times, the steadiness of a clock's intervals,
// nothing allocated on the way, a full ring that counts what it drops, closing under a flood,
// a server that goes away, and the output.

#include <gtest/gtest.h>
#include <jack/jack.h>
#include <jack/midiport.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <midi/Midi.h>

#include "support/AllocationCounter.h"
#include "support/JackClients.h"
#include "support/Artifacts.h"
#include "support/JackServer.h"

namespace {

using namespace std::chrono_literals;
using zorven::test::FloodSource;
using zorven::test::JackServer;
using zorven::test::WaitFor;


// Keeps what arrives in room made beforehand: its Receive allocates nothing and takes no lock
// that the test holds for long.
class Recorder final : public midi::InputSink {
 public:
  struct Event {
    std::int64_t TimeNs;
    std::int64_t SeenNs;  // when the sink was called
    std::uint8_t Status;
    std::uint32_t Size;
    std::uint16_t Sequence;  // the running number a flood source's note carries
  };
  explicit Recorder(std::size_t room = 200000) : events_(room) {}

  void Receive(std::int64_t timeNs, const std::uint8_t* data, std::size_t size) override {
    if (stallNs_.load() > 0) {
      std::this_thread::sleep_for(std::chrono::nanoseconds(stallNs_.exchange(0)));
    }
    const std::size_t n = count_.load(std::memory_order_relaxed);
    if (n >= events_.size()) return;
    const std::uint16_t seq = size >= 3 ? static_cast<std::uint16_t>(data[1] | ((data[2] & 0x3F) << 7)) : 0;
    events_[n] = {timeNs, midi::NowNs(), data[0], static_cast<std::uint32_t>(size), seq};
    count_.store(n + 1, std::memory_order_release);
  }
  void Ended() override { ended_ = true; }

  std::size_t Count() const { return count_.load(std::memory_order_acquire); }
  const Event& At(std::size_t i) const { return events_[i]; }
  std::size_t CountOf(std::uint8_t status) const {
    std::size_t n = 0;
    for (std::size_t i = 0; i < Count(); ++i) n += events_[i].Status == status;
    return n;
  }
  bool HasEnded() const { return ended_.load(); }
  /// The delivery thread sleeps this long at the next message.
  void StallOnce(std::chrono::milliseconds d) { stallNs_ = std::chrono::nanoseconds(d).count(); }

 private:
  std::vector<Event> events_;
  std::atomic<std::size_t> count_{0};
  std::atomic<bool> ended_{false};
  std::atomic<std::int64_t> stallNs_{0};
};

midi::Port JackPort(const std::string& name) { return {midi::System::Jack, name, false, 0}; }

std::unique_ptr<midi::Input> Open(const std::string& port, midi::InputSink& sink) {
  midi::Result why = midi::Result::Failed;
  auto in = midi::OpenInput(JackPort(port), "ZORVEN In", sink, why);
  EXPECT_EQ(why, midi::Result::Ok) << midi::ResultText(why);
  return in;
}

struct Spread {
  double Mean = 0, Sd = 0;
};
Spread SpreadOf(const std::vector<double>& v) {
  Spread s;
  if (v.size() < 2) return s;
  for (double x : v) s.Mean += x;
  s.Mean /= static_cast<double>(v.size());
  for (double x : v) s.Sd += (x - s.Mean) * (x - s.Mean);
  s.Sd = std::sqrt(s.Sd / static_cast<double>(v.size() - 1));
  return s;
}

class Transport : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(jack_.Up()); }
  JackServer jack_;
};

struct ClockCase {
  const char* Name;
  const char* Bpm;
  const char* Jitter;  // jack_midi_clock -J percent, or nullptr
  friend void PrintTo(const ClockCase& c, std::ostream* os) { *os << c.Name; }
};

class TransportClock : public Transport, public ::testing::WithParamInterface<ClockCase> {};

// The monitor (jack_midi_dump -a) shows each event's frame; our input's intervals, clock by
// clock from the Start on, must match the monitor's frame differences to within one frame
// (21 us at 48 kHz) at the 99th percentile.
TEST_P(TransportClock, EachClocksTimeMatchesTheMonitorsFrame) {
  std::vector<std::string> args{"-b", GetParam().Bpm, "-B"};
  if (GetParam().Jitter != nullptr) args.insert(args.end(), {"-J", GetParam().Jitter});
  const std::string clock = jack_.StartClock(args);
  jack_.StartDump("jack_midi_dump.log", true);
  ASSERT_TRUE(jack_.Connect(clock, "midi-monitor:input"));
  Recorder ours;
  auto in = Open(clock, ours);
  ASSERT_NE(in, nullptr);
  std::this_thread::sleep_for(300ms);
  const std::size_t mark = jack_.LogMark();
  jack_.Transport("play");
  std::this_thread::sleep_for(8s);
  jack_.Transport("stop");
  EXPECT_TRUE(WaitFor([&] { return ours.CountOf(0xFC) == 1; }, 5s))
      << "no Stop came; " << ours.CountOf(0xF8) << " clocks did; cycles the server logged as missed: "
      << jack_.MissedCycles("ZORVEN", mark) << (jack_.Faulted() ? "; jackd has broken itself" : "");
  std::this_thread::sleep_for(300ms);
  in.reset();

  std::vector<std::int64_t> times, seen;
  bool started = false;
  for (std::size_t i = 0; i < ours.Count(); ++i) {
    const auto& e = ours.At(i);
    // On JACK's time line a frame of the cycle being processed passes during that cycle: a
    // message's time may lie up to a period (21.3 ms at most, on PipeWire) after its delivery.
    ASSERT_LT(e.TimeNs - e.SeenNs, 50'000'000) << "a time long after the message was seen";
    ASSERT_LT(e.SeenNs - e.TimeNs, 200'000'000) << "a time long before the message was seen";
    started = started || e.Status == 0xFA;
    if (started && e.Status == 0xF8) {
      times.push_back(e.TimeNs);
      seen.push_back(e.SeenNs);
    }
  }
  std::vector<unsigned long long> frames;
  started = false;
  for (const auto& e : jack_.DumpedWithFrames()) {
    started = started || e.Bytes == std::vector<unsigned char>{0xFA};
    if (started && e.Bytes == std::vector<unsigned char>{0xF8}) frames.push_back(e.Frame);
  }
  ASSERT_GT(times.size(), 300u);
  ASSERT_GT(frames.size(), 300u);
  // Each of the monitor's clocks is paired with ours by time, from the first one on, and an
  // interval is compared where both of its clocks are paired on both sides. What only one of
  // the two saw is told apart and left out: a clock that a client not run in time lost (jackd
  // logs a missed cycle; PipeWire says nothing), an event the monitor shows a cycle off, and the
  // few clocks around a moment when the two time lines part: time that jackd lost in an xrun is
  // in our times (once the line our input maps frames by has seen it) and not in the frames,
  // and PipeWire now and then shows its clients different frames for a few clocks (seen in an
  // ASan run: one of our clocks a cycle late while the monitor's was 127 frames early, the two
  // lines 127 frames apart from then on). After such a moment, the pairing starts again where
  // three intervals in a row agree. All that is left out may be 2 % of the clocks.
  const auto us = [](std::int64_t ns) { return static_cast<double>(ns) / 1000.0; };
  const auto frameUs = [](unsigned long long f) { return static_cast<double>(f) * 1e6 / JackServer::kRate; };
  const std::size_t none = static_cast<std::size_t>(-1);
  std::vector<std::size_t> pairOf(frames.size(), none);  // our clock paired with each of the monitor's
  std::vector<bool> restarted(frames.size(), false);
  double offsetUs = us(times[0]) - frameUs(frames[0]);  // ours against the monitor's
  const auto agreeFrom = [&](std::size_t k, std::size_t p) {
    for (std::size_t n = 0; n < 3; ++n) {
      if (k + n + 1 >= frames.size() || p + n + 1 >= times.size()) return false;
      if (std::abs(us(times[p + n + 1] - times[p + n]) - frameUs(frames[k + n + 1] - frames[k + n])) > 50) return false;
    }
    return true;
  };
  // Ours nearest in time to the monitor's clock k on the current offset, within 2 ms, if any.
  const auto byTime = [&](std::size_t k, std::size_t from) {
    const double at = frameUs(frames[k]) + offsetUs;
    std::size_t p = from;
    while (p < times.size() && us(times[p]) < at - 2000) ++p;
    return p < times.size() && std::abs(us(times[p]) - at) <= 2000 ? p : none;
  };
  std::size_t next = 0;  // ours not yet paired, from here on
  // Whether one of the 8 clocks after k pairs by time (a client misses 8 clocks in 150 ms).
  const auto lostByUs = [&](std::size_t k) {
    for (std::size_t j = k + 1; j < std::min(frames.size(), k + 9); ++j) {
      if (byTime(j, next) != none) return true;
    }
    return false;
  };
  for (std::size_t k = 0; k < frames.size() && next < times.size(); ++k) {
    if (const std::size_t p = byTime(k, next); p != none) {
      pairOf[k] = p;
    } else if (lostByUs(k)) {
      // Only the monitor saw this one (ours lost it in cycles our client missed), and one of the
      // next pairs on the same offset: the lines have not parted. A search for intervals that
      // agree would pair one off here, since a steady clock's intervals differ by a frame at
      // most (seen: 897 and 898 frames, paired so for the rest of a run, failed it).
    } else {
      for (std::size_t q = next; q < std::min(times.size(), next + 10); ++q) {
        if (agreeFrom(k, q)) {
          pairOf[k] = q;
          restarted[k] = true;
          break;
        }
      }
    }
    if (pairOf[k] != none) {
      offsetUs = us(times[pairOf[k]]) - frameUs(frames[k]);
      next = pairOf[k] + 1;
    }
  }
  // Every clock of the monitor's beside the one of ours paired with it, for a failure to be read
  // after the fact: frame, our time (ns) and when we saw it (ns), and whether pairing restarted.
  if (std::FILE* f = std::fopen(zorven::test::Artifact("pairs.tsv").c_str(), "w")) {
    std::fprintf(f, "k\tframe\tp\ttime_ns\tseen_ns\trestarted\n");
    for (std::size_t k = 0; k < frames.size(); ++k) {
      if (pairOf[k] == none) {
        std::fprintf(f, "%zu\t%llu\t-\t-\t-\t0\n", k, frames[k]);
      } else {
        std::fprintf(f, "%zu\t%llu\t%zu\t%lld\t%lld\t%d\n", k, frames[k], pairOf[k], static_cast<long long>(times[pairOf[k]]),
                     static_cast<long long>(seen[pairOf[k]]), restarted[k] ? 1 : 0);
      }
    }
    std::fclose(f);
  }
  std::vector<double> oursUs, monitorUs, diffUs;
  for (std::size_t k = 1; k < frames.size(); ++k) {
    const std::size_t p = pairOf[k];
    if (p == none || p == 0 || pairOf[k - 1] != p - 1 || restarted[k]) continue;
    const double ours = us(times[p] - times[p - 1]), monitor = frameUs(frames[k] - frames[k - 1]);
    oursUs.push_back(ours);
    monitorUs.push_back(monitor);
    diffUs.push_back(std::abs(ours - monitor));
    if (diffUs.back() > 1e6 / JackServer::kRate + 0.01) {
      std::printf("  interval %zu: ours %.2f us, the monitor's %.2f us\n", k, ours, monitor);
    }
  }
  const std::size_t leftOut = frames.size() - 1 - diffUs.size();
  const int missed = jack_.MissedCycles("ZORVEN", mark) + jack_.MissedCycles("midi-monitor", mark);
  // jack_midi_dump -a gives the events of a cycle it missed 127 frames early and shifts every
  // frame after it (see Probe_test's ProbeClock): its frames are no ground truth then.
  if (const int monitorMissed = jack_.MissedCycles("midi-monitor", mark); monitorMissed > 0) {
    GTEST_SKIP() << "the monitor missed " << monitorMissed << " cycle(s) (jackd's log): its frame times are not the clock's";
  }
  std::string lostUs;
  for (long l : jack_.LostTimeUs(mark)) lostUs.append(" ").append(std::to_string(l));
  // A cycle our client was not run in (jackd logs it as missed: the machine did not schedule
  // the client's thread for a whole period) loses that cycle's events to us: up to 2 clocks here,
  // each leaving out the intervals either side of it. Measured with the client's process thread
  // held up by ptrace for 60-150 ms once a second: 8, 16 and 23 missed cycles left out 19, 32 and
  // 49 intervals. Those are excused, 3 a missed cycle; the 2 % are for all else.
  const int oursMissed = missed - jack_.MissedCycles("midi-monitor", mark);
  if (oursMissed > 0) std::printf("  our client missed %d cycle(s) (jackd's log): their clocks never reached it\n", oursMissed);
  EXPECT_LE(leftOut, frames.size() / 50 + 3 * static_cast<std::size_t>(oursMissed))
      << "more than 2 % of the intervals could not be compared; cycles the server logged as missed: " << missed
      << ", time it lost (us):" << lostUs;
  std::vector<double> sorted = diffUs;
  std::sort(sorted.begin(), sorted.end());
  const double p99 = sorted[sorted.size() * 99 / 100];
  const Spread o = SpreadOf(oursUs), m = SpreadOf(monitorUs);
  std::printf("%s: %zu intervals compared, %zu left out (ours %zu clocks, the monitor %zu; missed cycles %d, time lost (us):%s), "
              "|ours - monitor| p50 %.2f p99 %.2f max %.2f us; s.d. ours %.2f monitor %.2f us\n",
              GetParam().Name, diffUs.size(), leftOut, times.size(), frames.size(), missed, lostUs.c_str(), sorted[sorted.size() / 2],
              p99, sorted.back(), o.Sd, m.Sd);
  // One frame exactly is within the goal: PipeWire now and then shows two clients the same
  // clock a frame apart (ours 898 frames after the last, the monitor's 897), which, in us
  // computed two ways, comes out a few ns over 1e6 / 48000.
  EXPECT_LE(p99, 1e6 / JackServer::kRate + 0.01) << "the 99th percentile is more than one frame off";
  // The mean interval over these 8 s is the line's rate, fitted over the client's first
  // seconds: within the 40 ppm the simulated servers hold a young line to at 1,024 frames
  // (FrameClock_test). Measured under ThreadSanitizer here: 27 and 30 ppm off (0.56 and 0.63 us
  // on a 20.8 ms interval), with no cycle missed.
  EXPECT_NEAR(o.Mean, m.Mean, 40e-6 * m.Mean) << "the mean interval";
  if (GetParam().Jitter == nullptr) {
    // A tempo whose interval is no whole number of frames alternates between two (897 and 898
    // frames at 133.7 BPM): the source's own spread, to which ours may add at most 5 us.
    EXPECT_LE(o.Sd, m.Sd + 5.0) << "a steady clock's intervals";
  } else {
    EXPECT_NEAR(o.Sd, m.Sd, 0.02 * m.Sd) << "the jitter ours shows against the monitor's";
  }
}

INSTANTIATE_TEST_SUITE_P(Clocks, TransportClock,
                         ::testing::Values(ClockCase{"Steady120", "120", nullptr}, ClockCase{"Steady133_7", "133.7", nullptr},
                                           ClockCase{"Jitter10", "120", "10"}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(Transport, NothingAllocatesBetweenThePortAndTheSink) {
  const std::string clock = jack_.StartClock({"-b", "300", "-B"});
  Recorder ours;
  auto in = Open(clock, ours);
  ASSERT_NE(in, nullptr);
  jack_.Transport("play");
  ASSERT_TRUE(WaitFor([&] { return ours.CountOf(0xF8) > 20; }, 5s));
  std::size_t before = 0, allocations = 0;
  {
    zorven::test::AllocationCounter counter;
    before = ours.Count();
    std::this_thread::sleep_for(2s);
    allocations = counter.Count();
  }
  EXPECT_GT(ours.Count() - before, 200u) << "clocks arrived meanwhile";
  EXPECT_EQ(allocations, 0u) << "the process callback or the delivery thread allocated";
  jack_.Transport("stop");
}

TEST_F(Transport, AFullRingDropsTheNewestAndCountsEachOne) {
  FloodSource flood(500);
  ASSERT_TRUE(flood.Up());
  Recorder ours(400000);
  auto in = Open(flood.Port(), ours);
  ASSERT_NE(in, nullptr);
  std::this_thread::sleep_for(100ms);
  ours.StallOnce(1500ms);  // the delivery thread is held up while the ring fills
  flood.Flood(true);
  std::this_thread::sleep_for(1000ms);
  flood.Flood(false);
  ASSERT_TRUE(WaitFor([&] { return ours.Count() + in->Dropped() >= static_cast<std::size_t>(flood.Sent()); }, 10s));
  std::this_thread::sleep_for(200ms);
  const long long sent = flood.Sent();
  EXPECT_GT(in->Dropped(), 0u) << "the ring never filled: the test did not test it";
  EXPECT_EQ(static_cast<long long>(ours.Count() + in->Dropped()), sent) << "every message arrived or was counted";
  // What arrived came in order; and while the delivery thread was held up, the ring kept the
  // oldest messages whole (the one in hand and a ringful after it) and dropped the newest.
  for (std::size_t i = 1; i < ours.Count(); ++i) {
    ASSERT_GE(ours.At(i).TimeNs, ours.At(i - 1).TimeNs) << "message " << i << " out of order";
  }
  for (std::size_t i = 0; i < std::min<std::size_t>(ours.Count(), 16000); ++i) {
    ASSERT_EQ(ours.At(i).Sequence, i & 0x1FFF) << "message " << i << " is not the oldest left";
  }
}

TEST_F(Transport, AThousandClosesUnderAFloodNeverCrash) {
  // Each open and close waits for a cycle or two of the server: with 256-frame cycles the
  // thousand take a quarter of the time.
  jack_.Restart(256);
  ASSERT_TRUE(jack_.Up());
  // On PipeWire the source floods from a process of its own: PipeWire's JACK library (0.3.65)
  // crashed in the source's data thread while its links came and went (seen: SIGSEGV in 2 runs
  // of 9 of a soak, with none of our code on that thread's stack). A source that died so is
  // said, and started again, three times at most. On jackd it floods from this process, as a
  // source in a process of its own made the thousand closes three times as long there (70 s
  // against 24 s).
  zorven::test::Process flood;
  std::unique_ptr<FloodSource> here;
  const std::string port = "flood:out";
  const auto startFlood = [&] {
    if (!JackServer::PipeWire()) {
      here.reset();
      here = std::make_unique<FloodSource>(200);
      here->Flood(true);
      return here->Up();
    }
    flood = zorven::test::Process(JackServer::Client({ZORVEN_FLOOD_BINARY, "200"}), zorven::test::Artifact("flood.log"));
    return WaitFor([&] { return jack_.HasPort(port); }, 10s);
  };
  ASSERT_TRUE(startFlood()) << "the flood source did not register its port";
  int restarts = 0, sourceRestarts = 0;
  for (int i = 0; i < 1000; ++i) {
    midi::Result why = midi::Result::Failed;
    {
      Recorder ours(64);
      auto in = midi::OpenInput(JackPort(port), "ZORVEN In", ours, why);
      if (i % 10 == 0) std::this_thread::sleep_for(6ms);  // now and then, let a cycle or two deliver
    }
    if (JackServer::PipeWire() && !flood.Running()) {
      const int status = flood.Stop();  // the raw status of a process that has ended
      std::cout << "the flood source died after close " << i << " ("
                << (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status)) : "exit " + std::to_string(WEXITSTATUS(status)))
                << ": the server's JACK library failed in it; see " << zorven::test::Artifact("flood.log")
                << "); a new one is started\n";
      ASSERT_LT(++sourceRestarts, 4) << "the flood source died " << sourceRestarts << " times";
      ASSERT_TRUE(startFlood()) << "the flood source did not register its port again";
      continue;
    }
    ASSERT_EQ(why, midi::Result::Ok) << "open " << i << ": " << midi::ResultText(why);
    // A server that has broken itself (see Faulted) would make each of the closes still to
    // come wait a second or more; they go on against a fresh one. Seen here: up to two such
    // breaks in a ThreadSanitizer run (six runs in ten broke once or more), none in five Debug
    // runs; more than ten would say something has changed, and fail the test.
    if (jack_.Faulted()) {
      ++restarts;
      std::cout << "jackd broke itself after close " << i << " (see " << jack_.Log()
                << ".before-restart); the closes go on against a fresh server\n";
      ASSERT_LE(restarts, 10) << "jackd broke itself " << restarts << " times";
      flood.Stop();
      here.reset();
      jack_.Restart();
      ASSERT_TRUE(jack_.Up());
      ASSERT_TRUE(startFlood()) << "the flood source did not register its port";
    }
  }
  flood.Stop();
  here.reset();
  RecordProperty("server_restarts", restarts);
  RecordProperty("source_restarts", sourceRestarts);
  for (const std::string& p : jack_.Ports()) EXPECT_NE(p.rfind("ZORVEN", 0), 0u) << p << " is still there";
}

TEST_F(Transport, TheServerGoingAwayEndsTheInputWithoutAHang) {
  const std::string clock = jack_.StartClock({"-b", "120", "-B"});
  Recorder ours;
  auto in = Open(clock, ours);
  ASSERT_NE(in, nullptr);
  jack_.Transport("play");
  ASSERT_TRUE(WaitFor([&] { return ours.CountOf(0xF8) > 10; }, 5s));
  jack_.Crash();
  EXPECT_TRUE(WaitFor([&] { return !in->Alive(); }, 10s)) << "the input did not learn that the server went";
  EXPECT_TRUE(WaitFor([&] { return ours.HasEnded(); }, 5s)) << "the sink was not told";
  const auto start = std::chrono::steady_clock::now();
  in.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "closing waited for the dead server";
  const midi::Census census = midi::InputCensus();
  EXPECT_EQ(std::count(census.Systems.begin(), census.Systems.end(), midi::System::Jack), 0);
  for (const midi::Port& p : census.Ports) EXPECT_NE(p.On, midi::System::Jack) << p.Name;
}

TEST_F(Transport, TheCensusListsOthersPortsByFullNameAndOurOwnPortTakesItsName) {
  const std::string clock = jack_.StartClock({"-b", "120", "-B"});
  Recorder ours;
  midi::Result why = midi::Result::Failed;
  auto own = midi::OpenInput(midi::Port{midi::System::Jack, "", true, 0}, "ZORVEN Probe", ours, why);
  ASSERT_EQ(why, midi::Result::Ok);
  EXPECT_EQ(own->Name().substr(own->Name().find(':')), ":ZORVEN Probe");
  // (Another client sees a new port once the server has told it: on PipeWire a moment later.)
  EXPECT_TRUE(WaitFor([&] { return jack_.HasPort(own->Name()); }, 2s));
  const midi::Census census = midi::InputCensus();
  EXPECT_NE(std::find(census.Systems.begin(), census.Systems.end(), midi::System::Jack), census.Systems.end());
  EXPECT_NE(std::find_if(census.Ports.begin(), census.Ports.end(),
                         [&](const midi::Port& p) { return p.On == midi::System::Jack && p.Name == clock && p.Uuid != 0; }),
            census.Ports.end())
      << "the clock's port, by its full name and with its uuid";
  for (const midi::Port& p : census.Ports) EXPECT_NE(p.Name.rfind("ZORVEN", 0), 0u) << "our own port is listed";
  // Connected by another program, it receives.
  ASSERT_TRUE(jack_.Connect(clock, own->Name()));
  jack_.Transport("play");
  EXPECT_TRUE(WaitFor([&] { return ours.CountOf(0xF8) > 10; }, 5s));
  jack_.Transport("stop");
  // A port that has gone is reported as such.
  midi::Result gone = midi::Result::Ok;
  EXPECT_EQ(midi::OpenInput(JackPort("nobody:nothing"), "ZORVEN In", ours, gone), nullptr);
  EXPECT_EQ(gone, midi::Result::NoSuchPort);
}

// On jackd a census asks one client that stays open: a client opened and closed at every census
// can hang in its close (jackd's libjack), and each such coming and going disturbs every other
// client. A server that dies takes that client with it, and the census finds the next server's
// ports through a new one, never the dead server's stale graph. (PipeWire's JACK library opens
// one per census: the same census must come of it.)
TEST_F(Transport, TheCensusKeepsOneClientOpenAndFollowsTheServerThatIsUp) {
  const auto listsClock = [](const std::string& clock) {
    const midi::Census c = midi::InputCensus();
    return std::find_if(c.Ports.begin(), c.Ports.end(), [&](const midi::Port& p) { return p.Name == clock; }) != c.Ports.end();
  };
  const bool kept = !JackServer::PipeWire();
  std::string clock = jack_.StartClock({"-b", "120", "-B"});
  ASSERT_TRUE(listsClock(clock));
  const std::string first = jack_.ClientUuid("ZORVEN census");
  if (kept) {
    ASSERT_FALSE(first.empty()) << "no census client stays open";
  }
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(listsClock(clock)) << "census " << i;
  if (kept) {
    EXPECT_EQ(jack_.ClientUuid("ZORVEN census"), first) << "the census opened another client";
  }
  jack_.Crash();
  const midi::Census none = midi::InputCensus();
  EXPECT_TRUE(none.Ports.empty()) << "ports of a dead server are listed, the first: " << none.Ports.front().Name;
  EXPECT_EQ(std::find(none.Systems.begin(), none.Systems.end(), midi::System::Jack), none.Systems.end());
  jack_.Restart();
  ASSERT_TRUE(jack_.Up());
  clock = jack_.StartClock({"-b", "90", "-B"});
  EXPECT_TRUE(listsClock(clock)) << "the census does not find the new server's clock";
  if (kept) {
    EXPECT_FALSE(jack_.ClientUuid("ZORVEN census").empty());
  }
}

// The watch tells of a port that comes and one that goes at once (no census needed to see it),
// of the server going away, and again of the ports of a server that came after it; unwatched,
// nothing more.
TEST_F(Transport, TheWatchTellsOfPortsThatComeAndGoAndOfTheServerGoing) {
  struct Counter final : midi::PortsListener {
    void PortsChanged() override { ++Told; }
    std::atomic<int> Told{0};
  } counter;
  ASSERT_TRUE(midi::WatchPorts(counter));
  struct Step {
    const char* What;
    std::function<void()> Do;
    std::chrono::seconds Within;
  };
  const Step steps[] = {
      {"a clock that comes", [&] { jack_.StartClock({"-b", "120"}); }, 2s},
      {"a clock that goes", [&] { jack_.StopClock(0); }, 2s},
      {"the server going away", [&] { jack_.Crash(); }, 10s},
  };
  for (const Step& step : steps) {
    const int before = counter.Told.load();
    const auto start = std::chrono::steady_clock::now();
    step.Do();
    EXPECT_TRUE(WaitFor([&] { return counter.Told.load() > before; }, step.Within)) << step.What << ": not told";
    std::printf("%s: told after %.0f ms\n", step.What,
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  EXPECT_FALSE(midi::WatchPorts(counter)) << "a watch without a server";
  jack_.Restart();
  ASSERT_TRUE(jack_.Up());
  EXPECT_TRUE(midi::WatchPorts(counter)) << "the watch is not made again on the new server";
  int before = counter.Told.load();
  jack_.StartClock({"-b", "90"});
  EXPECT_TRUE(WaitFor([&] { return counter.Told.load() > before; }, 2s)) << "the new server's clock was not told";
  midi::UnwatchPorts(counter);
  before = counter.Told.load();
  jack_.StartClock({"-b", "100"});
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(counter.Told.load(), before) << "told after the unwatch";
}

// On jackd a port's client is never closed (its close can hang in jackd's libjack, and then no
// port of the process opens again): once the port has closed it waits for the next open, which
// gets it back, with a port that works. (PipeWire's JACK library closes each one.)
TEST_F(Transport, AClosedPortsClientServesTheNextOpen) {
  const std::string clock = jack_.StartClock({"-b", "120", "-B"});
  const auto clientOf = [](const std::string& port) { return port.substr(0, port.find(':')); };
  Recorder first;
  midi::Result why = midi::Result::Failed;
  auto in = midi::OpenInput(JackPort(clock), "ZORVEN In", first, why);
  ASSERT_EQ(why, midi::Result::Ok);
  const std::string client = clientOf(in->Name());
  const std::string uuid = jack_.ClientUuid(client);
  ASSERT_FALSE(uuid.empty());
  in.reset();
  EXPECT_TRUE(WaitFor([&] { return !jack_.HasPort(client + ":ZORVEN In"); }, 5s)) << "the closed port is still there";
  if (!JackServer::PipeWire()) {
    EXPECT_EQ(jack_.ClientUuid(client), uuid) << "the client was closed";
  }
  Recorder second;
  auto again = midi::OpenInput(JackPort(clock), "ZORVEN In", second, why);
  ASSERT_EQ(why, midi::Result::Ok);
  if (!JackServer::PipeWire()) {
    EXPECT_EQ(jack_.ClientUuid(clientOf(again->Name())), uuid) << "the next open took a new client";
  }
  jack_.Transport("play");
  EXPECT_TRUE(WaitFor([&] { return second.CountOf(0xF8) > 10; }, 5s)) << "the port of the client given back receives nothing";
  jack_.Transport("stop");
  EXPECT_EQ(first.CountOf(0xF8), 0u) << "the closed input's sink was called";
}

// Keeps the bytes of the messages it receives (not on a path that must not allocate).
class Collector final : public midi::InputSink {
 public:
  void Receive(std::int64_t, const std::uint8_t* data, std::size_t size) override {
    std::lock_guard lock(lock_);
    messages_.emplace_back(data, data + size);
  }
  std::vector<std::vector<std::uint8_t>> Messages() {
    std::lock_guard lock(lock_);
    return messages_;
  }

 private:
  std::mutex lock_;
  std::vector<std::vector<std::uint8_t>> messages_;
};

TEST_F(Transport, AnOutputDeliversEveryMessageAndRefusesWhatItCannotCarry) {
  // The monitor takes messages of up to 4,096 bytes and a few dozen a cycle; our own input
  // takes the longest one the port carries.
  jack_.StartDump("jack_midi_dump.log");
  Collector got;
  midi::Result why = midi::Result::Failed;
  auto in = midi::OpenInput(midi::Port{midi::System::Jack, "", true, 0}, "ZORVEN In", got, why);
  ASSERT_EQ(why, midi::Result::Ok);
  auto out = midi::OpenOutput(midi::Port{midi::System::Jack, "midi-monitor:input", false, 0}, "ZORVEN Out", why);
  ASSERT_EQ(why, midi::Result::Ok) << midi::ResultText(why);
  ASSERT_TRUE(jack_.Connect(out->Name(), in->Name()));
  const std::size_t max = out->MaxMessage();
  ASSERT_GT(max, 4096u);
  auto sysex = [](std::size_t n) {
    std::vector<std::uint8_t> m(n, 0x11);
    m.front() = 0xF0;
    m.back() = 0xF7;
    for (std::size_t i = 1; i + 1 < n; ++i) m[i] = static_cast<std::uint8_t>(i % 127);
    return m;
  };
  const auto tooLong = sysex(max + 1), longest = sysex(max), shown = sysex(4000);
  EXPECT_EQ(out->Send(tooLong.data(), tooLong.size()), midi::Result::TooLong) << "refused whole";
  EXPECT_EQ(out->Send(longest.data(), longest.size()), midi::Result::Ok);
  ASSERT_TRUE(WaitFor([&] { return !got.Messages().empty(); }, 5s));
  EXPECT_EQ(got.Messages().front(), longest) << "the longest message arrives whole";
  EXPECT_EQ(out->Send(shown.data(), shown.size()), midi::Result::Ok);
  const std::uint8_t clock = 0xF8;
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(out->Send(&clock, 1), midi::Result::Ok);
    std::this_thread::sleep_for(1ms);
  }
  for (int i = 0; i < 20; ++i) ASSERT_EQ(out->Send(&clock, 1), midi::Result::Ok);
  out.reset();  // at once: what was sent still goes out
  // The monitor skips the longest message (it says so on its own line) and shows the rest.
  ASSERT_TRUE(WaitFor([&] { return jack_.Dumped().size() >= 221; }, 5s)) << jack_.Dumped().size();
  const auto events = jack_.Dumped();
  ASSERT_EQ(events.size(), 221u);
  EXPECT_EQ(events[0], std::vector<unsigned char>(shown.begin(), shown.end()));
  for (std::size_t i = 1; i < events.size(); ++i) ASSERT_EQ(events[i], std::vector<unsigned char>{0xF8}) << i;
}

}  // namespace
