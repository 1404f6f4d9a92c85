// Any text as a recording to replay: it is read whole or refused with the number of a line that
// is there; what is read holds only whole clock messages with times (their own and their
// delivery) that are not negative, and reading it again gives the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "session/Recording.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  session::Recording r;
  std::string error;
  const bool read = session::ParseRecording(text, "f", 48000, r, error);
  if (!read) {
    Check(error.rfind("f:", 0) == 0);
    const long line = std::strtol(error.c_str() + 2, nullptr, 10);
    std::size_t lines = 1;
    for (const char c : text) lines += c == '\n';
    Check(line >= 1 && static_cast<std::size_t>(line) <= lines);
    return 0;
  }
  for (const session::Recorded& m : r.Items) {
    Check(m.TimeNs >= 0);
    if (m.Kind == session::Recorded::What::Message) {
      Check(m.DeliveredNs >= 0);
      Check((m.Size == 1 && m.Bytes[0] >= 0xF8) || (m.Size == 3 && m.Bytes[0] == 0xF2 && m.Bytes[1] < 0x80 && m.Bytes[2] < 0x80));
    } else {
      Check(m.Ppm >= 0);
    }
  }
  session::Recording again;
  Check(session::ParseRecording(text, "f", 48000, again, error) && again.Items.size() == r.Items.size());
  return 0;
}
