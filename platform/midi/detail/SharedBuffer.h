#pragma once
// A JACK port buffer lives in the server's shared memory. The server runs the clients that share
// one (a source and the inputs it feeds) one after another, ordered through futexes in that same
// memory, which ThreadSanitizer cannot see. When one process hosts both ends of a connection
// (the tests do, and an output and an input of ours can meet so), these marks tell it that order;
// in every other build they are nothing.

#if defined(__SANITIZE_THREAD__)
#define ZORVEN_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZORVEN_TSAN 1
#endif
#endif

#if defined(ZORVEN_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

namespace midi::detail {

// Held for the whole of a process callback's work on one port buffer (JACK's process thread).
class SharedBuffer {
 public:
  explicit SharedBuffer(void* buffer) : buffer_(buffer) {
#if defined(ZORVEN_TSAN)
    if (buffer_ != nullptr) __tsan_acquire(buffer_);
#endif
  }
  ~SharedBuffer() {
#if defined(ZORVEN_TSAN)
    if (buffer_ != nullptr) __tsan_release(buffer_);
#endif
  }
  SharedBuffer(const SharedBuffer&) = delete;
  SharedBuffer& operator=(const SharedBuffer&) = delete;

 private:
  [[maybe_unused]] void* buffer_;
};

}  // namespace midi::detail
