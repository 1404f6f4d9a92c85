#pragma once
// The base of the class library: basic types, TObject and method closures.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

using Byte = std::uint8_t;
using Word = std::uint16_t;
using Cardinal = std::uint32_t;
using NativeInt = std::intptr_t;
/// The library's 8-bit text. Port names arrive as UTF-8 and are shown as UTF-8.
using AnsiString = std::string;

struct TClassInfo;

class TObject {
 public:
  TObject() = default;
  TObject(const TObject&) = delete;
  TObject& operator=(const TObject&) = delete;
  virtual ~TObject();

  static const TClassInfo StaticClass;
  virtual const TClassInfo& ClassType() const;
  AnsiString ClassName() const;
  bool InheritsFrom(const TClassInfo& Class) const;

  /// Runs while the object is still whole, before any destructor: the place to stop activity
  /// (timers, ports) that could call back into a part that is about to go.
  virtual void BeforeDestruction();
  /// BeforeDestruction, then delete.
  void Free();
};

/// Frees Object if it is assigned and clears the reference.
template <class T>
void FreeAndNil(T*& Object) {
  T* o = Object;
  Object = nullptr;
  if (o != nullptr) o->Free();
}

/// A method closure: an object and one of its member functions. Two pointers, no allocation,
/// compares equal to nullptr while not assigned.
template <class Signature>
class TClosure;

template <class R, class... A>
class TClosure<R(A...)> {
 public:
  using Code = R (*)(void* Data, A... Args);

  constexpr TClosure() noexcept = default;
  constexpr TClosure(std::nullptr_t) noexcept {}
  constexpr TClosure(void* Data, Code Function) noexcept : code_(Function), data_(Data) {}

  /// Binds Member (a member function of C) to Object.
  template <auto Member, class C>
  static constexpr TClosure Bind(C* Object) noexcept {
    return TClosure(static_cast<void*>(Object), &Invoke<C, Member>);
  }

  R operator()(A... Args) const { return code_(data_, static_cast<A>(Args)...); }
  constexpr explicit operator bool() const noexcept { return code_ != nullptr; }
  constexpr void* Data() const noexcept { return data_; }
  constexpr Code Function() const noexcept { return code_; }

  friend constexpr bool operator==(const TClosure&, const TClosure&) = default;
  friend constexpr bool operator==(const TClosure& C, std::nullptr_t) noexcept { return !C; }

 private:
  template <class C, auto Member>
  static R Invoke(void* Data, A... Args) {
    return (static_cast<C*>(Data)->*Member)(static_cast<A>(Args)...);
  }

  Code code_ = nullptr;
  void* data_ = nullptr;
};

/// A closure that its owner's thread may assign while another thread calls it, as an event that
/// a timer or a MIDI delivery thread raises: every Load sees a whole closure, the old one or the
/// new one, never half of each. Loads take no lock and never wait for a Store (a sequence
/// counter tells a Load to read again when a Store came in between); Stores come from one
/// thread at a time.
template <class Signature>
class TSharedClosure {
 public:
  using Closure = TClosure<Signature>;

  TSharedClosure() = default;
  TSharedClosure(const TSharedClosure&) = delete;
  TSharedClosure& operator=(const TSharedClosure&) = delete;

  // The odd count is published by the release stores of the halves: a Load that reads a new
  // half also reads a count that moved, and reads again. No standalone fences, so that the
  // thread sanitizer follows the protocol.
  void Store(Closure C) noexcept {
    const unsigned s = seq_.load(std::memory_order_relaxed);
    seq_.store(s + 1, std::memory_order_relaxed);
    data_.store(C.Data(), std::memory_order_release);
    code_.store(C.Function(), std::memory_order_release);
    seq_.store(s + 2, std::memory_order_release);
  }

  Closure Load() const noexcept {
    for (;;) {
      const unsigned before = seq_.load(std::memory_order_acquire);
      void* data = data_.load(std::memory_order_acquire);
      typename Closure::Code code = code_.load(std::memory_order_acquire);
      if ((before & 1u) == 0 && seq_.load(std::memory_order_relaxed) == before) return Closure(data, code);
    }
  }

  explicit operator bool() const noexcept { return static_cast<bool>(Load()); }

 private:
  std::atomic<unsigned> seq_{0};
  std::atomic<void*> data_{nullptr};
  std::atomic<typename Closure::Code> code_{nullptr};
};
