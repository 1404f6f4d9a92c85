// Any bytes as the names of a census (one name a line): every listed name fits its 31 bytes and
// is zero-terminated, no two read alike, a name that fits and is unique stays as it is, a longer
// one keeps its start and its end around "…" without splitting a UTF-8 character; and each
// shows as plain text, never as markup.

#include <QComboBox>
#include <QLabel>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <vcl/Forms.h>
#include <vcl/StdCtrls.h>
#include <vcl/detail/Widgets.h>
#include <winmm/LoopbackDriver.h>

#include "components/MidiIn.h"

namespace {

bool Continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

bool ValidUtf8(const std::string& s) {
  const QByteArray bytes(s.data(), static_cast<qsizetype>(s.size()));
  const QString decoded = QString::fromUtf8(bytes);
  return decoded.toUtf8() == bytes && !decoded.contains(QChar::ReplacementCharacter);
}

// A cut that keeps characters whole: the byte after it does not continue a character.
bool CutBetweenCharacters(const std::string& s, std::size_t at) {
  return at == 0 || at >= s.size() || !Continuation(static_cast<unsigned char>(s[at])) ||
         !ValidUtf8(s);  // bytes that are no characters are cut where they stand
}

bool Number(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// SHOWN is OWN as it stands, or its start, "…" and its end, each cut between characters.
bool KeepsItsEnds(const std::string& own, const std::string& shown) {
  if (shown == own) return true;
  // The name may hold "…" of its own: any of them in SHOWN may be the one put in.
  for (std::size_t dots = shown.find("\xE2\x80\xA6"); dots != std::string::npos; dots = shown.find("\xE2\x80\xA6", dots + 1)) {
    const std::string head = shown.substr(0, dots), tail = shown.substr(dots + 3);
    if (head.size() + tail.size() < own.size() && own.compare(0, head.size(), head) == 0 &&
        own.compare(own.size() - tail.size(), tail.size(), tail) == 0 &&
        CutBetweenCharacters(own, head.size()) && CutBetweenCharacters(own, own.size() - tail.size())) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  Application->Initialize();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> given;
  const std::string all(reinterpret_cast<const char*>(data), size);
  for (std::size_t at = 0; given.size() < 12;) {
    const std::size_t end = std::min(all.find('\n', at), all.size());
    given.push_back(all.substr(at, end - at));
    if (end == all.size()) break;
    at = end + 1;
  }
  winmm::LoopbackDriver drivers;
  for (const std::string& g : given) drivers.AddInput(g);
  TMidiIn in(nullptr);
  if (in.NumDevs() != static_cast<int>(given.size())) std::abort();
  std::set<std::string> seen;
  std::multiset<std::string> visible;
  for (const std::string& g : given) visible.insert(g.substr(0, g.find('\0')));
  for (std::size_t i = 0; i < given.size(); ++i) {
    const char* name = in.DevCaps[i].szPname;
    const void* end = std::memchr(name, 0, sizeof in.DevCaps[i].szPname);
    if (end == nullptr) std::abort();  // not terminated
    const std::string shown(name, static_cast<std::size_t>(static_cast<const char*>(end) - name));
    if (!seen.insert(shown).second) std::abort();  // two devices read alike
    const std::string own = given[i].substr(0, given[i].find('\0'));
    if (own.size() <= 31 && visible.count(own) == 1 && shown != own) std::abort();
    if (shown != own) {
      // Its start, "…", its end, perhaps a number: the kept parts are the name's own, cut between
      // characters, and a name of valid UTF-8 stays valid. The name may itself end in " #2", so
      // what is shown must read so either with a number taken off or as it stands.
      bool fits = KeepsItsEnds(own, shown);
      if (const std::size_t hash = shown.rfind(" #"); !fits && hash != std::string::npos && Number(shown.substr(hash + 2))) {
        fits = KeepsItsEnds(own, shown.substr(0, hash));
      }
      if (!fits) std::abort();
      if (ValidUtf8(own) && !ValidUtf8(shown)) std::abort();
    }
    // Shown in a label and a list: the text as it is, never taken as markup.
    TLabel label(nullptr);
    label.SetCaption(name);
    auto* shownLabel = static_cast<QLabel*>(vcl::detail::WidgetOf(&label));
    if (shownLabel->textFormat() != Qt::PlainText || shownLabel->text() != QString::fromUtf8(name)) std::abort();
    TComboBox list(nullptr);
    list.Items()->Add(name);
    if (static_cast<QComboBox*>(vcl::detail::WidgetOf(&list))->itemText(0) != QString::fromUtf8(name)) std::abort();
  }
  return 0;
}
