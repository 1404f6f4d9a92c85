/*
 * Turns the text of a recording into messages and time-base records, and writes such text.
 * RecordingText supplies a file's characters, mapped or read; ScanRecording cuts them into lines,
 * and one Parser checks each line, fills the Recording's figures and hands each record to a
 * callback in file order. ParseRecording is that scan with a callback that collects the records,
 * and ReadRecording adds the file. A RecordingWriter is opened first, then given the header, the
 * records and the closing end line; its first failure sticks, silences later writes and is what
 * Close returns.
 */
#include "session/Recording.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

namespace session {
namespace {

// A carriage return counts as space, so lines ending in CR LF read like those ending in LF alone.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The result is a view into the same characters, so it lives only as long as they do; a line of
// spaces gives an empty view.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A word of exactly two hex digits at p (followed by a space or the end): its value, or -1.
int HexByte(std::string_view s, std::size_t p) {
  // Reaching past the end gives -1 instead of reading there, so callers may ask at the end of a
  // line. The check of the third character refuses "f80", which would otherwise pass as f8.
  if (p + 2 > s.size() || (p + 2 < s.size() && !IsSpace(s[p + 2]))) return -1;
  const int hi = HexDigit(s[p]), lo = HexDigit(s[p + 1]);
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

// How many bytes the message that Status begins has (0: a System Exclusive, up to its end).
std::size_t MessageLength(int Status) {
  // The mask keeps the top three bits, so c0 to df all give c0 and have 2 bytes; 90 gives 80 and
  // has 3.
  if (Status < 0xF0) return (Status & 0xE0) == 0xC0 ? 2 : 3;  // program change and channel pressure: 2
  switch (Status) {
    case 0xF0: return 0;
    case 0xF1:
    case 0xF3: return 2;
    case 0xF2: return 3;
    default: return 1;
  }
}

// The whole trimmed word must be the number: "12x" is refused, though out already holds 12 by
// then, so out counts only when the result is true. An unsigned T refuses a minus sign.
template <typename T>
bool Integer(std::string_view s, T& out) {
  s = Trim(s);
  if (s.empty()) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// strtod needs a terminated string, hence the copy. It leaves errno alone on success, so errno is
// cleared first, and isfinite refuses the "inf" and "nan" that strtod accepts.
bool Real(std::string_view s, double& out) {
  const std::string text(Trim(s));
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  out = std::strtod(text.c_str(), &end);
  return errno == 0 && end == text.c_str() + text.size() && std::isfinite(out);
}

// The words of a directive's value: "KEY VALUE KEY VALUE ..." with the keys as given.
bool Pairs(std::string_view s, std::initializer_list<const char*> keys, std::vector<std::string_view>& values) {
  // The keys must come in the order given and nothing may follow the last value: "ppm 1.5 restarts
  // 0 dropped 2" gives "1.5", "0", "2". The values are views into s, and there is one for each key
  // only when the result is true.
  values.clear();
  for (const char* key : keys) {
    s = Trim(s);
    const std::size_t n = std::strlen(key);
    // The length is compared before s[n] is read; a key that ends the text has no value and is
    // refused.
    if (s.substr(0, n) != key || s.size() == n || !IsSpace(s[n])) return false;
    s = Trim(s.substr(n));
    const std::size_t end = std::min(s.find_first_of(" \t"), s.size());
    values.push_back(s.substr(0, end));
    s = s.substr(end);
  }
  return Trim(s).empty();
}

// Serves one text only, because the line number and the form of the data lines carry over from
// line to line. The name, the Recording and the error text are held by reference and must outlive
// it.
class Parser {
 public:
  Parser(const std::string& name, double rate, Recording& out, std::string& error, TakeRecorded take, void* context)
      : name_(name), rate_(rate), out_(out), error_(error), take_(take), context_(context) {}

  bool Line(std::string_view line) {
    // Blank lines and comments count too, so the number in an error is the one an editor shows.
    ++number_;
    line = Trim(line);
    if (line.empty()) return true;
    if (line[0] == '#') return Comment(line);
    return Data(line);
  }

 private:
  // Gives false so that a check can report and stop the scan in one return statement.
  bool Fail(const std::string& why) {
    error_ = name_ + ":" + std::to_string(number_) + ": " + why;
    return false;
  }

  bool Comment(std::string_view line) {
    std::string_view body = Trim(line.substr(1));
    if (body.substr(0, 5) == "port:") {
      out_.Port = std::string(Trim(body.substr(5)));
      return true;
    }
    // Other comments are skipped, but a line that begins with the word zorven has to be a known
    // directive, so a misspelt one stops the scan instead of being lost. The bare word goes on
    // with an empty name and fails at the end.
    if (body.substr(0, 7) != "zorven " && body != "zorven") return true;  // a comment of anybody's
    body = Trim(body.substr(6));
    std::vector<std::string_view> v;
    const std::size_t space = std::min(body.find_first_of(" \t"), body.size());
    const std::string_view what = body.substr(0, space), rest = body.substr(space);
    if (what == "start" || what == "end" || what == "listening") {
      std::int64_t t = 0;
      if (!Integer(rest, t) || t < 0) return Fail("'# zorven " + std::string(what) + "' takes a time in ns");
      (what == "start" ? out_.StartNs : what == "end" ? out_.EndNs : out_.ListeningNs) = t;
      (what == "start" ? out_.HasStart : what == "end" ? out_.HasEnd : out_.HasListening) = true;
      return true;
    }
    if (what == "host") {
      int synchronised = 0;
      double error = 0;
      // Pairs stands first so that v[0] and v[1] exist when they are read. The Recording is
      // changed only after every check has passed.
      if (!Pairs(rest, {"synchronised", "error_us"}, v) || !Integer(v[0], synchronised) || synchronised < -1 ||
          synchronised > 1 || !Real(v[1], error)) {
        return Fail("'# zorven host' takes 'synchronised -1|0|1 error_us US'");
      }
      out_.HostSynchronised = synchronised;
      out_.HostErrorUs = error;
      return true;
    }
    if (what == "frame") {
      double frame = 0;
      // Up to a millisecond: the frame of an audio rate of 1 kHz at least (0: none).
      if (!Real(rest, frame) || frame < 0 || frame > 1e6) {
        return Fail("'# zorven frame' takes 'NS' (the frame the times sit on, in ns, up to 1 ms)");
      }
      out_.FrameNs = frame;
      return true;
    }
    // A time base is handed on as a record, not kept as a figure of the Recording, so the callback
    // meets it at its place among the messages.
    if (what == "timebase") {
      Recorded r;
      r.Kind = Recorded::What::TimeBase;
      std::string_view s = Trim(rest);
      const std::size_t end = std::min(s.find_first_of(" \t"), s.size());
      if (!Integer(s.substr(0, end), r.TimeNs) || r.TimeNs < 0 || !Pairs(s.substr(end), {"ppm", "restarts", "dropped"}, v) ||
          !Real(v[0], r.Ppm) || r.Ppm < 0 || !Integer(v[1], r.Restarts) || !Integer(v[2], r.Dropped)) {
        return Fail("'# zorven timebase' takes 'NS ppm PPM restarts N dropped N'");
      }
      Take(r);
      return true;
    }
    return Fail("no such line as '# zorven " + std::string(what) + "' (start, end, listening, host, frame, timebase)");
  }

  bool Data(std::string_view line) {
    std::size_t p = 0;
    std::uint64_t when = 0;
    // The time is read as unsigned, so a line beginning with a minus sign fails here.
    const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), when);
    p = static_cast<std::size_t>(end - line.data());
    if (ec != std::errc() || p == 0) {
      return Fail(ec == std::errc::result_out_of_range ? "the time is out of range" : "a line begins with its time: '<ns> <hex bytes>'");
    }
    // A colon straight after the number marks a monitor's line, "48000: f8", where the number is a
    // frame; ours, "1000 f8", has nanoseconds.
    const bool monitor = p < line.size() && line[p] == ':';
    if (!monitor && (p == line.size() || !IsSpace(line[p]))) return Fail("the time is followed by the bytes, after a space");
    // The first data line settles the form for the whole text, since frames and nanoseconds cannot
    // share one time line. For a monitor it also sets the frame length, 1e9 / 48000 = 20833.33 ns
    // at 48 kHz, and a start of 0 unless a start line came before.
    if (!seenData_) {
      seenData_ = true;
      out_.FromMonitor = monitor;
      if (monitor) out_.FrameNs = 1e9 / rate_;  // its times are its frames
      if (monitor && !out_.HasStart) {
        out_.HasStart = true;  // the monitor counts its frames from its own start
        out_.StartNs = 0;
      }
    } else if (monitor != out_.FromMonitor) {
      return Fail(monitor ? "a monitor's line ('FRAME: bytes') in a recording of ours" : "a line of ours ('NS bytes') among a monitor's");
    }
    std::int64_t timeNs = 0;
    if (monitor) {
      ++p;
      // At 48 kHz frame 1 becomes 20833 ns and frame 48000 exactly 1000000000. Each time is worked
      // out from its own frame number, so rounding does not add up along the recording.
      const double ns = std::round(static_cast<double>(when) / rate_ * 1e9);
      // The limit lies below the largest 64-bit integer, about 9.22e18, so the cast is defined.
      // Written with a negation, it refuses a NaN as well.
      if (!(ns < 9.0e18)) return Fail("the frame is out of range");
      timeNs = static_cast<std::int64_t>(ns);
    } else {
      if (when > static_cast<std::uint64_t>(INT64_MAX)) return Fail("the time is out of range");
      timeNs = static_cast<std::int64_t>(when);
    }
    while (p < line.size() && IsSpace(line[p])) ++p;
    const int status = HexByte(line, p);
    if (status < 0x80) return Fail(status < 0 ? "no message: the bytes are two hex digits each, such as f8" : "a message begins with a status byte (80 to ff)");
    std::uint8_t bytes[3] = {static_cast<std::uint8_t>(status), 0, 0};
    std::size_t size = 1;
    p += 2;
    const std::size_t length = MessageLength(status);
    // For 90 3c 40 the length is 3: size becomes 2 after 3c and the loop goes on, then 3 after 40
    // and it ends. A one-byte message never enters.
    for (bool more = length != 1; more;) {
      while (p < line.size() && IsSpace(line[p])) ++p;
      const int b = HexByte(line, p);
      // The contents are only stepped over. The loop ends after f7 or at the first word that is
      // not two hex digits, the end of the line included; in a line of ours, whatever stands there
      // must still be an '@' time or it is refused below.
      if (length == 0) {  // System Exclusive: up to its end byte (a monitor may cut it short)
        if (b < 0) break;
        p += 2;
        ++size;
        more = b != 0xF7;
        continue;
      }
      if (b < 0 || b >= 0x80) return Fail("the message is cut short (a data byte, 00 to 7f, is missing)");
      if (size < 3) bytes[size] = static_cast<std::uint8_t>(b);
      p += 2;
      more = ++size < length;
    }
    // Ours hold the message alone, and perhaps when it was delivered; a monitor's line may go on
    // with what the message means.
    std::int64_t deliveredNs = timeNs;
    if (!monitor) {
      std::string_view rest = Trim(line.substr(std::min(p, line.size())));
      if (!rest.empty() && rest[0] == '@') {
        if (!Integer(rest.substr(1), deliveredNs) || deliveredNs < 0) return Fail("'@' is followed by the time it was delivered, in ns");
        rest = {};
      }
      if (!rest.empty()) return Fail("a line holds one message and nothing after it");
    }
    // Only real-time messages (f8 to ff) and the song position (f2) are handed on. Others, such as
    // notes, are checked for form but neither reach the callback nor count as items.
    if (status >= 0xF8 || status == 0xF2) {
      Recorded r;
      r.TimeNs = timeNs;
      r.DeliveredNs = deliveredNs;
      r.Size = static_cast<std::uint8_t>(status == 0xF2 ? 3 : 1);
      std::memcpy(r.Bytes, bytes, sizeof bytes);
      Take(r);
    }
    return true;
  }

  // FirstNs is the time of the first record in file order, which need not be the earliest. Without
  // a callback the records are still counted.
  void Take(const Recorded& r) {
    if (out_.ItemCount++ == 0) out_.FirstNs = r.TimeNs;
    if (take_ != nullptr) take_(context_, r);
  }

  const std::string& name_;
  double rate_;
  Recording& out_;
  std::string& error_;
  TakeRecorded take_;
  void* context_;
  std::size_t number_ = 0;
  bool seenData_ = false;
};

}  // namespace

// Out is cleared first. When a line fails, the figures and callbacks of the lines before it have
// already happened, so a caller must be ready to discard them. The record passed to Take lives
// only for that call and has to be copied to be kept.
bool ScanRecording(std::string_view Text, const std::string& Name, double RateHz, Recording& Out, std::string& Error,
                   TakeRecorded Take, void* Context) {
  Out = Recording{};
  Parser parser(Name, RateHz, Out, Error, Take, Context);
  for (std::size_t at = 0; at < Text.size();) {
    const void* newline = std::memchr(Text.data() + at, '\n', Text.size() - at);
    // A last line without a newline runs to the end of the text; at then becomes one more than the
    // size and the loop ends.
    const std::size_t end = newline != nullptr ? static_cast<std::size_t>(static_cast<const char*>(newline) - Text.data()) : Text.size();
    if (!parser.Line(Text.substr(at, end - at))) return false;
    at = end + 1;
  }
  return true;
}

bool ParseRecording(std::string_view Text, const std::string& Name, double RateHz, Recording& Out, std::string& Error) {
  std::vector<Recorded> items;
  // The lambda captures nothing, so that it converts to a plain function pointer; the vector
  // reaches it through the context.
  const TakeRecorded keep = [](void* context, const Recorded& item) { static_cast<std::vector<Recorded>*>(context)->push_back(item); };
  if (!ScanRecording(Text, Name, RateHz, Out, Error, keep, &items)) return false;
  Out.Items = std::move(items);
  return true;
}

// Unmapping leaves views of a mapped text dangling, so none may be used after this object is gone.
RecordingText::~RecordingText() {
  if (map_ != nullptr) munmap(map_, mapped_);
}

bool RecordingText::Open(const std::string& Path, std::string& Error) {
  const int fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Error = "cannot read " + Path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  // Only a regular file with something in it is mapped, as a mapping of length 0 fails. Pipes,
  // empty files and a failed mapping go on to the reading loop.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    void* p = mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (p != MAP_FAILED) {
      map_ = p;
      mapped_ = static_cast<std::size_t>(st.st_size);
      madvise(map_, mapped_, MADV_SEQUENTIAL);
      // The mapping stays valid after its descriptor is closed.
      close(fd);
      text_ = std::string_view(static_cast<const char*>(map_), mapped_);
      return true;
    }
  }
  char chunk[1 << 16];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      Error = "cannot read " + Path + ": " + std::strerror(errno);
      close(fd);
      return false;
    }
    read_.append(chunk, static_cast<std::size_t>(n));
  }
  close(fd);
  // The view is taken only after the last append, since a growing string may move its characters.
  text_ = read_;
  return true;
}

// NoInput tells a file that could not be read, with Out left untouched, from one whose text was
// refused. The text is released on return; the port's name was copied out of it.
bool ReadRecording(const std::string& Path, double RateHz, Recording& Out, std::string& Error, bool& NoInput) {
  RecordingText text;
  NoInput = !text.Open(Path, Error);
  return !NoInput && ParseRecording(text.Text(), Path, RateHz, Out, Error);
}

// Closes a file that Close was not called for: no end line is written and a failure goes
// unreported.
RecordingWriter::~RecordingWriter() {
  if (file_ != nullptr) std::fclose(file_);
}

bool RecordingWriter::Open(const std::string& Path, std::string& Error) {
  path_ = Path;
  file_ = std::fopen(Path.c_str(), "w");
  if (file_ == nullptr) {
    Error = "cannot write the recording " + Path + ": " + std::strerror(errno);
    return false;
  }
  // A large buffer: a batch of messages is one write.
  buffer_.resize(1 << 16);
  // The stream must get its buffer before anything is written. It uses these bytes until fclose,
  // so buffer_ must not be resized or freed while the file is open.
  std::setvbuf(file_, buffer_.data(), _IOFBF, buffer_.size());
  return true;
}

// Only the first failure is kept, as it names the cause. An errno of 0 is told as an input/output
// error so that the text never reads as success.
void RecordingWriter::Fail(int Errno) {
  if (failed_) return;
  failed_ = true;
  error_ = "cannot write the recording " + path_ + ": " + std::strerror(Errno != 0 ? Errno : EIO);
}

// Does nothing without an open file or after a failure. Because the stream is buffered, a full
// disk may show only at a later Put, at Flush or at Close.
void RecordingWriter::Put(const char* Text, std::size_t Size) {
  if (file_ == nullptr || failed_) return;
  if (std::fwrite(Text, 1, Size, file_) != Size) Fail(errno);
}

void RecordingWriter::Port(const std::string& Name) {
  // A port's name is the system's: a line break in it would end the comment.
  std::string line = "# port: " + Name;
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  line += '\n';
  Put(line.data(), line.size());
}

// A negative ListeningNs leaves its line out, so HasListening stays false when read back. The
// host's error is written in whole microseconds: 12.6 becomes 13.
void RecordingWriter::Header(const std::string& Program, const std::string& PortName, std::int64_t StartNs, int HostSynchronised, double HostErrorUs,
                             std::int64_t ListeningNs) {
  char line[256];
  const std::string head = "# " + Program + " recording: <ns> <hex bytes> [@<ns delivered>], times in ns of CLOCK_MONOTONIC\n";
  Put(head.data(), head.size());
  Port(PortName);
  int n = std::snprintf(line, sizeof line, "# zorven start %lld\n", static_cast<long long>(StartNs));
  Put(line, static_cast<std::size_t>(n));
  if (ListeningNs >= 0) {
    n = std::snprintf(line, sizeof line, "# zorven listening %lld\n", static_cast<long long>(ListeningNs));
    Put(line, static_cast<std::size_t>(n));
  }
  n = std::snprintf(line, sizeof line, "# zorven host synchronised %d error_us %.0f\n", HostSynchronised, HostErrorUs);
  Put(line, static_cast<std::size_t>(n));
}

void RecordingWriter::Frame(double Ns) {
  // A frame of 0, a negative one or a NaN writes no line.
  if (!(Ns > 0)) return;
  char line[64];
  // %.17g: the frame read back is the one the session used.
  const int n = std::snprintf(line, sizeof line, "# zorven frame %.17g\n", Ns);
  Put(line, static_cast<std::size_t>(n));
}

namespace {

// "<ns> <hex bytes>" into Line: where it ends.
char* MessageText(char* Line, std::int64_t TimeNs, const std::uint8_t* Bytes, std::size_t Size) {
  static constexpr char kHex[] = "0123456789abcdef";
  // A 64-bit time takes at most 20 characters, so it fits the 24 allowed; with up to three bytes
  // at 3 characters each the text stays within 29, which both callers' buffers hold with their
  // endings.
  char* p = std::to_chars(Line, Line + 24, TimeNs).ptr;
  for (std::size_t i = 0; i < Size && i < 3; ++i) {
    *p++ = ' ';
    *p++ = kHex[Bytes[i] >> 4];
    *p++ = kHex[Bytes[i] & 15];
  }
  return p;
}

}  // namespace

// Gives lines such as "1000 f8"; read back, the delivery time equals the message's time. Size has
// to fit the status byte, since the parser refuses an f2 with too few bytes or an f8 with more
// than one.
void RecordingWriter::Message(std::int64_t TimeNs, const std::uint8_t* Bytes, std::size_t Size) {
  char line[64];
  char* p = MessageText(line, TimeNs, Bytes, Size);
  *p++ = '\n';
  Put(line, static_cast<std::size_t>(p - line));
}

// Gives lines such as "1000 f2 10 20 @1500", where 1500 is the delivery time.
void RecordingWriter::Message(std::int64_t TimeNs, const std::uint8_t* Bytes, std::size_t Size, std::int64_t DeliveredNs) {
  char line[96];
  char* p = MessageText(line, TimeNs, Bytes, Size);
  *p++ = ' ';
  *p++ = '@';
  p = std::to_chars(p, p + 24, DeliveredNs).ptr;
  *p++ = '\n';
  Put(line, static_cast<std::size_t>(p - line));
}

void RecordingWriter::TimeBase(std::int64_t TimeNs, double Ppm, std::uint64_t Restarts, std::uint64_t Dropped) {
  char line[160];
  // %.17g: the rate error read back is the one the session used.
  const int n = std::snprintf(line, sizeof line, "# zorven timebase %lld ppm %.17g restarts %llu dropped %llu\n",
                              static_cast<long long>(TimeNs), Ppm, static_cast<unsigned long long>(Restarts),
                              static_cast<unsigned long long>(Dropped));
  Put(line, static_cast<std::size_t>(n));
}

// Hands the buffered lines to the system, so that a write error held back by the buffer is found
// now.
void RecordingWriter::Flush() {
  if (file_ == nullptr || failed_) return;
  if (std::fflush(file_) != 0) Fail(errno);
}

// With no file open it only repeats the outcome so far, so a second call adds no second end line.
bool RecordingWriter::Close(std::int64_t EndNs) {
  if (file_ == nullptr) return !failed_;
  char line[64];
  const int n = std::snprintf(line, sizeof line, "# zorven end %lld\n", static_cast<long long>(EndNs));
  Put(line, static_cast<std::size_t>(n));
  // Flushed before closing, so that a failed last write is recorded with its own errno.
  Flush();
  if (std::fclose(file_) != 0 && !failed_) Fail(errno);
  // fclose gives up the stream even when it fails, so the pointer is cleared either way and the
  // destructor does not close it again.
  file_ = nullptr;
  return !failed_;
}

}  // namespace session
