#pragma once
// Exceptions and text helpers.

#include <exception>
#include <string_view>

#include "vcl/System.h"

/// The library's base exception: what the start-up guard catches and the message dispatch shows.
/// A value type (it is thrown and may be copied), so not a TObject.
class Exception : public std::exception {
 public:
  explicit Exception(AnsiString Msg);
  const AnsiString& Message() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  AnsiString message_;
};

/// A form description or stored value that cannot be read.
class EReadError : public Exception {
 public:
  using Exception::Exception;
};

/// A named resource that the binary does not hold.
class EResNotFound : public Exception {
 public:
  using Exception::Exception;
};

/// A class name that no registered or published class carries.
class EClassNotFound : public Exception {
 public:
  using Exception::Exception;
};

AnsiString IntToStr(long long Value);
AnsiString UpperCase(std::string_view S);
/// Case-insensitive comparison of identifiers, as Pascal compares them (ASCII letters only).
bool SameText(std::string_view A, std::string_view B);
