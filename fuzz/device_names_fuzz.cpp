// Any bytes as a device's name: the census keeps at most 31 bytes, cut without splitting a UTF-8
// character, zero-terminated; and the name shows as plain text, never as markup.

#include <QComboBox>
#include <QLabel>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <vcl/Forms.h>
#include <vcl/StdCtrls.h>
#include <vcl/detail/Widgets.h>
#include <winmm/LoopbackDriver.h>

#include "components/MidiIn.h"

namespace {

bool Continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  Application->Initialize();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string given(reinterpret_cast<const char*>(data), size);
  winmm::LoopbackDriver drivers;
  drivers.AddInput(given);
  TMidiIn in(nullptr);
  if (in.NumDevs() != 1) std::abort();
  const char* name = in.DevCaps[0].szPname;
  const void* end = std::memchr(name, 0, sizeof in.DevCaps[0].szPname);
  if (end == nullptr) std::abort();  // not terminated
  const std::size_t n = static_cast<std::size_t>(static_cast<const char*>(end) - name);
  if (n > 31) std::abort();
  // What is kept is the start of the name as given.
  if (given.compare(0, n, name, n) != 0) std::abort();
  // A cut (a shorter name than given, not at one of its own zero bytes) keeps characters whole:
  // the byte after the cut does not continue a character that starts before it. Only to keep a
  // character whole is the name cut short of 31 bytes, by three bytes at most, before a lead byte.
  if (n < given.size() && given[n] != '\0') {
    if (n < 28) std::abort();
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(given[i]); };
    if (n < 31 && (byte(n) & 0xC0) != 0xC0) std::abort();
    if (Continuation(byte(n))) {
      std::size_t j = n;
      while (j > 0 && n - j < 3 && Continuation(byte(j))) --j;
      if (j < n && (byte(j) & 0xC0) == 0xC0) std::abort();  // a character split by the cut
    }
  }
  // Shown in a label and a list: the text as it is, never taken as markup.
  TLabel label(nullptr);
  label.SetCaption(name);
  auto* shown = static_cast<QLabel*>(vcl::detail::WidgetOf(&label));
  if (shown->textFormat() != Qt::PlainText || shown->text() != QString::fromUtf8(name)) std::abort();
  TComboBox list(nullptr);
  list.Items()->Add(name);
  if (static_cast<QComboBox*>(vcl::detail::WidgetOf(&list))->itemText(0) != QString::fromUtf8(name)) std::abort();
  return 0;
}
