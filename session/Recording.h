#pragma once
// A recording of a port: every real-time and Song Position message with its own time, one a
// line, "<ns> <hex bytes>" ("123456789012 f8"), and after an "@" the moment it was delivered
// where the session knew it (the detector window counts a clock then, and a JACK port delivers
// a cycle's messages as the cycle begins, before their own times). Lines that begin with '#'
// are comments; a few of them say what a replay needs to give the figures the live session
// gave: the port's name, the session's start and end, when its ports were open (the detector
// window's windows begin 5 ms after that), and the transport's time base as it went (its rate
// error, restarts and dropped messages):
//
//   # zorven-probe recording: <ns> <hex bytes> [@<ns delivered>], times in ns of CLOCK_MONOTONIC
//   # port: jack_midi_clock:mclk_out (JACK)
//   # zorven start 1000000000
//   # zorven listening 1000400000
//   # zorven host synchronised 1 error_us 16
//   # zorven frame 20833.333333333332
//   # zorven timebase 1500000000 ppm 0.52 restarts 0 dropped 0
//   1002000000 fa @991333000
//   1002000000 f8 @991333000
//   # zorven end 9000000000
//
// The reader also takes what `jack_midi_dump -a` prints ("  27648: f8", a frame since the
// monitor started, then the bytes and perhaps their description), as frames at a rate given.
// A line that is neither is an error naming its line number: a recording is evidence, and a
// replay that skipped what it could not read would tell less than the truth.

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace session {

struct Recorded {
  enum class What : std::uint8_t { Message, TimeBase };
  What Kind = What::Message;
  std::uint8_t Size = 0;  ///< Message: 1 or 3
  std::uint8_t Bytes[3] = {};
  std::int64_t TimeNs = 0;
  std::int64_t DeliveredNs = 0;  ///< Message: when it was delivered; its own time where the line does not say
  // TimeBase: the transport's figures from then on.
  double Ppm = 0;
  std::uint64_t Restarts = 0, Dropped = 0;
};

struct Recording {
  bool FromMonitor = false;  ///< jack_midi_dump's frames, not our own lines
  std::string Port;          ///< "" when the file does not say
  bool HasStart = false, HasEnd = false, HasListening = false;
  std::int64_t StartNs = 0, EndNs = 0;
  std::int64_t ListeningNs = 0;  ///< when the ports were open
  std::int64_t ItemCount = 0;    ///< how many items there are (kept or not)
  std::int64_t FirstNs = 0;   ///< the first item's time
  int HostSynchronised = -1;  ///< -1: not said
  double HostErrorUs = -1;
  /// The frame the times sit on (ns; a JACK port's are its frames), 0 where not said (to the ns);
  /// a monitor's recording, one frame at its rate.
  double FrameNs = 0;
  /// The messages a clock analysis looks at (real-time, Song Position) and the time-base lines,
  /// in the file's order; other messages are read and left out.
  std::vector<Recorded> Items;
};

/// Reads Path (frames of a monitor's lines at RateHz). False, with Error "PATH:LINE: why" (or
/// "cannot read PATH: why") and NoInput set when the file could not be opened at all.
bool ReadRecording(const std::string& Path, double RateHz, Recording& Out, std::string& Error, bool& NoInput);

/// The same from text in memory; Name stands for the path in an error.
bool ParseRecording(std::string_view Text, const std::string& Name, double RateHz, Recording& Out, std::string& Error);

/// The same without keeping the items: each goes to Take(Context, item) as it is read, in the
/// file's order (Take may be null: the file is only checked); Out.Items stays empty. For a
/// replay of hours of clocks, which needs no copy of them.
using TakeRecorded = void (*)(void* Context, const Recorded& Item);
bool ScanRecording(std::string_view Text, const std::string& Name, double RateHz, Recording& Out, std::string& Error,
                   TakeRecorded Take, void* Context);

/// A file's text, mapped into memory where it can be (a pipe's is read).
class RecordingText {
 public:
  RecordingText() = default;
  ~RecordingText();
  RecordingText(const RecordingText&) = delete;
  RecordingText& operator=(const RecordingText&) = delete;
  /// False, with Error "cannot read PATH: why", when it cannot be read.
  bool Open(const std::string& Path, std::string& Error);
  std::string_view Text() const { return text_; }

 private:
  void* map_ = nullptr;
  std::size_t mapped_ = 0;
  std::string read_;
  std::string_view text_;
};

/// Writes a recording as the session goes. Runs on the session's thread; a failed write is kept
/// (Failed, Error) and said once by the caller, and nothing more is written after it.
class RecordingWriter {
 public:
  RecordingWriter() = default;
  ~RecordingWriter();
  RecordingWriter(const RecordingWriter&) = delete;
  RecordingWriter& operator=(const RecordingWriter&) = delete;

  bool Open(const std::string& Path, std::string& Error);
  bool IsOpen() const { return file_ != nullptr; }
  /// The first lines: the program that made it ("zorven-probe"), the port, the start, when the
  /// ports were open (none below 0), the host.
  void Header(const std::string& Program, const std::string& PortName, std::int64_t StartNs, int HostSynchronised, double HostErrorUs,
              std::int64_t ListeningNs = -1);
  /// The port's name again, as it now stands (our own port's peers changed): a replay takes
  /// the last.
  void Port(const std::string& Name);
  void Message(std::int64_t TimeNs, const std::uint8_t* Bytes, std::size_t Size);
  /// The same, delivered at DeliveredNs.
  void Message(std::int64_t TimeNs, const std::uint8_t* Bytes, std::size_t Size, std::int64_t DeliveredNs);
  void TimeBase(std::int64_t TimeNs, double Ppm, std::uint64_t Restarts, std::uint64_t Dropped);
  /// The frame the times sit on, in ns (a header line; nothing for 0).
  void Frame(double Ns);
  /// Writes out what is buffered (once a batch of messages is in).
  void Flush();
  /// The end line, and closes: false when any write failed.
  bool Close(std::int64_t EndNs);
  bool Failed() const { return failed_; }
  const std::string& Error() const { return error_; }

 private:
  void Put(const char* Text, std::size_t Size);
  void Fail(int Errno);

  std::FILE* file_ = nullptr;
  std::string path_;
  bool failed_ = false;
  std::string error_;
  std::vector<char> buffer_;
};

}  // namespace session
