/*
 * Locale-independent text helpers: case folding touches only ASCII letters, so the bytes of
 * multi-byte UTF-8 characters pass through unchanged.
 */
#include "vcl/SysUtils.h"

#include <charconv>

Exception::Exception(AnsiString Msg) : message_(std::move(Msg)) {}

AnsiString IntToStr(long long Value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, Value);
  (void)ec;  // 24 bytes hold any 64-bit value
  return AnsiString(buf, end);
}

namespace {
// For 'b', 98 - 97 + 65 gives 66, which is 'B'.
constexpr char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
}  // namespace

AnsiString UpperCase(std::string_view S) {
  AnsiString r(S);
  for (char& c : r) c = Upper(c);
  return r;
}

// Folds both sides while comparing, so no copy is allocated.
bool SameText(std::string_view A, std::string_view B) {
  if (A.size() != B.size()) return false;
  for (std::size_t i = 0; i < A.size(); ++i) {
    if (Upper(A[i]) != Upper(B[i])) return false;
  }
  return true;
}
