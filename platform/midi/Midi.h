#pragma once
// The MIDI transport: what the MIDI systems of this machine give, in our own terms.
//
// - A census of the ports that can be read (inputs) or written (outputs), each with its full
//   name as its system gives it and the system it is on, and which systems are up at all.
// - An input that hands each complete message to a sink, with the message's own time: when the
//   MIDI system says the event happened, in ns on CLOCK_MONOTONIC, not when our code saw it.
//   For JACK that is the event's frame, mapped onto the clock by a line fitted to the server's
//   cycles over the last 16 s (detail/FrameClock.h), so intervals are true to the frame.
// - An output that sends complete messages.
//
// Systems: JACK (through libjack), the ALSA sequencer (through RtMidi), and a loopback inside
// the process for tests (see Loopback.h), which serves alone while it exists. A system that is
// not there (no JACK server, no sequencer device) has no ports and prints nothing.
//
// Threads: the census and the opens run on any thread, one call at a time per object. A sink
// runs on the input's delivery thread, a thread of normal priority that is never JACK's
// real-time thread; once an Input is destroyed, no sink call runs or will start.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace midi {

enum class System : std::uint8_t { Alsa, Jack, Loopback };
/// "ALSA", "JACK", "loopback".
const char* SystemName(System S);

/// What an open or a send answers.
enum class Result : std::uint8_t {
  Ok,
  NoSuchPort,    ///< the port has gone since the census (or never was)
  Busy,          ///< the device is in use, or still sending (a close must wait)
  Unavailable,   ///< the port's MIDI system is not running
  NoMemory,
  TooLong,       ///< a message longer than the transport carries: refused whole, never cut
  NotReady,      ///< the transport cannot take the message now
  Failed,        ///< any other refusal of the MIDI system
};
const char* ResultText(Result R);

/// The name of our clients on every system, and of our own ports' prefix.
inline constexpr std::string_view kClientName = "ZORVEN";

struct Port {
  System On = System::Jack;
  /// The full name, as the system gives it: "jack_midi_clock:mclk_out" (JACK),
  /// "USB MIDI Interface:USB MIDI Interface MIDI 1 24:0" (ALSA). For an output of our own on
  /// JACK, empty or the name of the client to make it on ("ZORVEN Clock"): a port of a client
  /// named so is not one of ours to the census, so that our other programs can listen to it.
  std::string Name;
  /// Our own port on that system, made at the open for other programs to connect to; it has
  /// no name until then.
  bool Own = false;
  /// The loopback device's number; not used by the other systems, which find a port by name.
  std::uint32_t Device = 0;
  /// JACK: the port's uuid as the census saw it (0: unknown), which finds the port again and
  /// never another: PipeWire gives a second client of one name the first one's name once the
  /// first is gone.
  std::uint64_t Uuid = 0;
  bool operator==(const Port&) const = default;
};

struct Census {
  /// The systems that are up, in census order (ALSA before JACK).
  std::vector<System> Systems;
  /// Their ports, in that order; never our own.
  std::vector<Port> Ports;
};

/// The ports that can be read.
Census InputCensus();
/// The ports that can be written.
Census OutputCensus();

/// Hears that ports came, went or were renamed on a system that tells. Runs on a thread of that
/// system's (JACK's notification thread), as a signal handler would: a flag and a wake-up only,
/// never a census or an open.
class PortsListener {
 public:
  virtual void PortsChanged() = 0;

 protected:
  ~PortsListener() = default;
};

/// Any thread. Tells L of the changes of the ports on the systems that tell (JACK, through its
/// port registration callback, on jackd and on PipeWire; the loopback system) until
/// UnwatchPorts(L). True while a running system tells; false when none does (no JACK server):
/// ask again from time to time, which makes the watch again on a server that has come (back).
/// The ALSA sequencer, through RtMidi, never tells: its ports are known by a census only.
bool WatchPorts(PortsListener& L);
/// Any thread but L's own call. When it returns, no call to L runs or will start.
void UnwatchPorts(PortsListener& L);

class InputSink {
 public:
  virtual ~InputSink() = default;
  /// The input's delivery thread. One complete message (a SysEx whole, from 0xF0 to 0xF7, as
  /// far as the system delivered it), TimeNs its time on CLOCK_MONOTONIC. Data is valid only
  /// during the call.
  virtual void Receive(std::int64_t TimeNs, const std::uint8_t* Data, std::size_t Size) = 0;
  /// Where the system places each message on a frame of its own (JACK), the delivery thread
  /// calls this in Receive's place: Frame is the server's frame of the message, the low 32 bits
  /// of an output's Clock() at it (they wrap every 24.9 h at 48 kHz), exact where TimeNs is a
  /// line fitted to the frames. A sink that has no use for it leaves it to Receive.
  virtual void ReceiveFramed(std::int64_t TimeNs, std::uint32_t Frame, const std::uint8_t* Data, std::size_t Size) {
    (void)Frame;
    Receive(TimeNs, Data, Size);
  }
  /// The delivery thread: the MIDI system went away (the JACK server stopped); nothing more
  /// will arrive.
  virtual void Ended() {}
};

class Input {
 public:
  /// Closes the port: when it returns, no sink call runs or will start.
  virtual ~Input() = default;
  /// Messages the transport had to drop since the open because they came faster than the
  /// delivery thread took them (its ring was full). Any thread.
  virtual std::uint64_t Dropped() const { return 0; }
  /// False once the MIDI system has gone away. Any thread.
  virtual bool Alive() const { return true; }
  /// How far the rate of the times given may be from the system clock's, in ppm (one standard
  /// error): the line a JACK port maps its frames by is fitted, and young it is only so sure.
  /// 0 where the times are the system clock's own. Any thread.
  virtual double RateErrorPpm() const { return 0; }
  /// How often that line started again because the server lost time (an xrun). Any thread.
  virtual std::uint64_t TimeBaseRestarts() const { return 0; }
  /// The frame the times sit on, in ns (a JACK port's events are on its server's frames: 20,833
  /// at 48 kHz), 0 where they are to the ns. Any thread, once open.
  virtual double FrameNs() const { return 0; }
  /// The port's full name on its system (ours, for one of our own: "ZORVEN:ZORVEN In").
  virtual std::string Name() const = 0;
  /// The ports connected to this one now, by their full names, where its system tells (JACK);
  /// nothing where it does not (the ALSA sequencer through RtMidi, the loopback system). Asks
  /// the server: not for a sink's thread.
  virtual std::optional<std::vector<std::string>> Peers() const { return std::nullopt; }
};

/// Told when an output no longer needs the buffer of a long message; any thread.
class LongSink {
 public:
  virtual ~LongSink() = default;
  virtual void LongDone(void* Tag) = 0;
};

/// A message given a time that went out after it: when it was due and where it went, on the
/// output's time line.
struct LateMessage {
  std::int64_t Due = 0, Went = 0;
};

/// An output's own time line, on which messages are given the time they are due (SendAt).
struct OutputClock {
  double Rate = 0;       ///< units a second (JACK: the server's sample rate); 0: no time line
  std::int64_t Now = 0;  ///< where it is now (JACK: the frame the server is at, counted from its start)
};

class Output {
 public:
  virtual ~Output() = default;
  /// One complete message, handed over on the caller's thread.
  virtual Result Send(const std::uint8_t* Data, std::size_t Size) = 0;
  /// The output's time line now; Rate 0 where messages cannot be given a time. Any thread.
  virtual OutputClock Clock() const { return {}; }
  /// One complete message due at At, on Clock()'s line, and not before any message handed over
  /// earlier (they go out in the order given). Never waits: NotReady while the hand-over is full
  /// (it empties as the messages' times come). JACK writes it at its frame of the cycle that
  /// holds At; one whose cycle has begun before it could be written goes at the first frame of
  /// the next cycle and counts as late. Unavailable where the output has no time line.
  virtual Result SendAt(std::int64_t At, const std::uint8_t* Data, std::size_t Size) {
    (void)At, (void)Data, (void)Size;
    return Result::Unavailable;
  }
  /// Messages given a time that went out after it. Any thread.
  virtual std::uint64_t Late() const { return 0; }
  /// Takes the late messages told since the last call, the oldest first, up to Room of them
  /// into Out; how many. The output keeps up to 256 untaken (past that they are only counted in
  /// Late). One caller, any thread.
  virtual std::size_t TakeLate(LateMessage* Out, std::size_t Room) {
    (void)Out, (void)Room;
    return 0;
  }
  /// Connects this output, one of our own ports, to P as well (JACK). Any thread but a sink's.
  virtual Result ConnectTo(const Port& P) {
    (void)P;
    return Result::Failed;
  }
  /// The longest message the transport carries, in bytes; 0 for no limit.
  virtual std::size_t MaxMessage() const { return 0; }
  /// A long message from a buffer the caller lends: Done.LongDone(Tag) comes, now or later and
  /// from any thread, once the output no longer needs Data. Not told when refused.
  virtual Result SendLong(const std::uint8_t* Data, std::size_t Size, LongSink& Done, void* Tag) {
    const Result r = Send(Data, Size);
    if (r == Result::Ok) Done.LongDone(Tag);
    return r;
  }
  /// Whether the device lets itself be closed now: Busy while it still sends.
  virtual Result CanClose() { return Result::Ok; }
  /// The device stops what it is still sending.
  virtual void Reset() {}
  virtual std::string Name() const = 0;
};

/// Opens P for reading, delivering to Sink: makes a port of ours named Ours ("ZORVEN In") and
/// connects P to it, or, when P is one of our own, leaves it for others to connect to. Null,
/// with the reason in Why, when it fails.
std::unique_ptr<Input> OpenInput(const Port& P, std::string_view Ours, InputSink& Sink, Result& Why);
/// Opens P for writing, through a port of ours named Ours ("ZORVEN Out").
std::unique_ptr<Output> OpenOutput(const Port& P, std::string_view Ours, Result& Why);

/// The drivers, in their fixed order: "system" (ALSA and JACK) and "loopback".
std::vector<const char*> DriverNames();
/// Selects the driver named Name for every later census and open; false (and no change) for a
/// name that is not in the table. A Loopback selects "loopback" while it exists.
bool SelectDriver(std::string_view Name);
const char* SelectedDriver();

/// CLOCK_MONOTONIC now, in ns: the time line of every timestamp.
std::int64_t NowNs();

}  // namespace midi
