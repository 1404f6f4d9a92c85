// Thread-sanitizer builds only. RtMidi sends to JACK through a jack_ringbuffer: our thread
// writes, JACK's process thread reads, ordered by libjack's own memory barriers, which the
// sanitizer cannot see in the uninstrumented library. Each hand-over would be reported, and
// checking a report costs the process thread so long that it misses its cycle and the cycle's
// MIDI events are lost. These definitions of the ring calls that RtMidi makes take the place of
// libjack's for RtMidi's rings: a single-writer single-reader ring written from the documented
// behaviour of the calls, with atomics the sanitizer follows.

#include <jack/ringbuffer.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

struct Ring {
  jack_ringbuffer_t Public;  // first, so that a Ring* is the jack_ringbuffer_t* handed out
  std::atomic<size_t> Write{0};
  std::atomic<size_t> Read{0};
};

Ring* Of(const jack_ringbuffer_t* rb) { return reinterpret_cast<Ring*>(const_cast<jack_ringbuffer_t*>(rb)); }

size_t ReadSpace(const Ring* r) {
  return (r->Write.load(std::memory_order_acquire) - r->Read.load(std::memory_order_acquire)) & r->Public.size_mask;
}

size_t WriteSpace(const Ring* r) {
  return (r->Read.load(std::memory_order_acquire) - r->Write.load(std::memory_order_acquire) - 1) & r->Public.size_mask;
}

// Copies cnt bytes out of the ring from position at, in one or two pieces.
void CopyOut(const Ring* r, size_t at, char* dest, size_t cnt) {
  const size_t first = std::min(cnt, r->Public.size - at);
  std::memcpy(dest, r->Public.buf + at, first);
  std::memcpy(dest + first, r->Public.buf, cnt - first);
}

}  // namespace

extern "C" {

jack_ringbuffer_t* jack_ringbuffer_create(size_t sz) {
  size_t size = 1;
  while (size < sz) size <<= 1;
  auto* r = new Ring;
  r->Public.buf = static_cast<char*>(std::malloc(size));
  r->Public.write_ptr = 0;
  r->Public.read_ptr = 0;
  r->Public.size = size;
  r->Public.size_mask = size - 1;
  r->Public.mlocked = 0;
  return &r->Public;
}

void jack_ringbuffer_free(jack_ringbuffer_t* rb) {
  if (rb == nullptr) return;
  Ring* r = Of(rb);
  std::free(r->Public.buf);
  delete r;
}

size_t jack_ringbuffer_read_space(const jack_ringbuffer_t* rb) { return ReadSpace(Of(rb)); }

size_t jack_ringbuffer_write_space(const jack_ringbuffer_t* rb) { return WriteSpace(Of(rb)); }

size_t jack_ringbuffer_peek(jack_ringbuffer_t* rb, char* dest, size_t cnt) {
  const Ring* r = Of(rb);
  const size_t n = std::min(cnt, ReadSpace(r));
  CopyOut(r, r->Read.load(std::memory_order_relaxed), dest, n);
  return n;
}

size_t jack_ringbuffer_read(jack_ringbuffer_t* rb, char* dest, size_t cnt) {
  Ring* r = Of(rb);
  const size_t n = jack_ringbuffer_peek(rb, dest, cnt);
  r->Read.store((r->Read.load(std::memory_order_relaxed) + n) & r->Public.size_mask, std::memory_order_release);
  return n;
}

void jack_ringbuffer_read_advance(jack_ringbuffer_t* rb, size_t cnt) {
  Ring* r = Of(rb);
  r->Read.store((r->Read.load(std::memory_order_relaxed) + cnt) & r->Public.size_mask, std::memory_order_release);
}

size_t jack_ringbuffer_write(jack_ringbuffer_t* rb, const char* src, size_t cnt) {
  Ring* r = Of(rb);
  const size_t n = std::min(cnt, WriteSpace(r));
  const size_t at = r->Write.load(std::memory_order_relaxed);
  const size_t first = std::min(n, r->Public.size - at);
  std::memcpy(r->Public.buf + at, src, first);
  std::memcpy(r->Public.buf, src + first, n - first);
  r->Write.store((at + n) & r->Public.size_mask, std::memory_order_release);
  return n;
}

}  // extern "C"
