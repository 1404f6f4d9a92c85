#include "winmm/detail/DeviceNames.h"

#include <set>

namespace winmm::detail {
namespace {

constexpr char kEllipsis[] = "\xE2\x80\xA6";  // U+2026 in UTF-8
constexpr std::size_t kEllipsisBytes = sizeof kEllipsis - 1;

bool Continues(const std::string& s, std::size_t i) { return (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; }
bool Leads(const std::string& s, std::size_t i) { return (static_cast<unsigned char>(s[i]) & 0xC0) == 0xC0; }

// The longest start of S of at most N bytes that ends between two characters. Bytes that are
// not UTF-8 at all are cut where they stand.
std::size_t HeadLength(const std::string& s, std::size_t n) {
  std::size_t j = n;
  while (j > 0 && n - j < 3 && Continues(s, j)) --j;
  return j < n && Leads(s, j) ? j : n;
}

// The first position at or after P where a character of S begins (at most three bytes on: a
// character has at most three continuation bytes).
std::size_t TailStart(const std::string& s, std::size_t p) {
  std::size_t j = p;
  while (j < s.size() && j - p < 3 && Continues(s, j)) ++j;
  return j < s.size() && Continues(s, j) ? p : j;
}

}  // namespace

std::string ShortenInTheMiddle(const std::string& Name, std::size_t Max) {
  if (Name.size() <= Max) return Name;
  if (Max < kEllipsisBytes + 2) return Name.substr(0, HeadLength(Name, Max));
  const std::size_t room = Max - kEllipsisBytes;
  // The end is where ports of one device differ ("MIDI 1 24:0", "capture_2"): it gets the
  // larger half, and whatever a character at the head's cut leaves over.
  const std::size_t head = HeadLength(Name, room / 2);
  const std::size_t tail = TailStart(Name, Name.size() - (room - head));
  return Name.substr(0, head) + kEllipsis + Name.substr(tail);
}

std::vector<std::string> ListedNames(const std::vector<std::string>& Names) {
  std::vector<std::string> shortened;
  shortened.reserve(Names.size());
  for (const std::string& n : Names) shortened.push_back(ShortenInTheMiddle(n.substr(0, n.find('\0'))));
  // A number is never given that another device's own name already reads.
  const std::set<std::string> own(shortened.begin(), shortened.end());
  std::set<std::string> listed;
  std::vector<std::string> names;
  names.reserve(Names.size());
  for (std::size_t i = 0; i < Names.size(); ++i) {
    std::string name = shortened[i];
    if (listed.count(name) != 0) {
      const std::string full = Names[i].substr(0, Names[i].find('\0'));
      for (int k = 2;; ++k) {
        const std::string suffix = " #" + std::to_string(k);
        std::string numbered = ShortenInTheMiddle(full, kMaxDeviceName - suffix.size());
        numbered += suffix;
        if (listed.count(numbered) == 0 && own.count(numbered) == 0) {
          name = std::move(numbered);
          break;
        }
      }
    }
    listed.insert(name);
    names.push_back(std::move(name));
  }
  return names;
}

}  // namespace winmm::detail
