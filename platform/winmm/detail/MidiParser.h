#pragma once
// Splits a MIDI byte stream into messages as a MIDI interface does: running status, real-time
// bytes anywhere (also inside SysEx), SysEx runs passed on as spans of the input, data bytes
// with no status dropped. Runs on the delivery thread: no allocation, no lock.

#include <cstddef>

#include "winmm/mmsystem.h"

namespace winmm::detail {

class MidiParser {
 public:
  /// Sink needs: Short(DWORD packed), SysEx(const BYTE*, std::size_t) for bytes of the current
  /// SysEx (0xF0 and 0xF7 included), SysExEnd() after its 0xF7, SysExAbort() when another status
  /// cut it short.
  template <class Sink>
  void Feed(const BYTE* data, std::size_t size, Sink& sink);

  /// Forgets any message in progress (after a stop or a reset of the port).
  void Reset() {
    status_ = 0;
    need_ = have_ = 0;
    inSysEx_ = false;
  }

 private:
  // Data bytes that follow a status byte; 0 for statuses that stand alone.
  static int DataBytes(BYTE status) {
    switch (status & 0xF0) {
      case 0xC0:
      case 0xD0:
        return 1;
      case 0xF0:
        return status == 0xF1 || status == 0xF3 ? 1 : status == 0xF2 ? 2 : 0;
      default:
        return 2;
    }
  }

  BYTE status_ = 0;  // status of the message being collected; kept as running status for channel messages
  BYTE first_ = 0;
  int need_ = 0;
  int have_ = 0;
  bool inSysEx_ = false;
};

template <class Sink>
void MidiParser::Feed(const BYTE* data, std::size_t size, Sink& sink) {
  std::size_t run = 0;  // start of the SysEx bytes not yet passed on
  for (std::size_t i = 0; i < size; ++i) {
    const BYTE b = data[i];
    if (b >= 0xF8) {
      // Real time: on its own, at once, without disturbing what it interrupts.
      if (inSysEx_ && i > run) sink.SysEx(data + run, i - run);
      run = i + 1;
      sink.Short(b);
      continue;
    }
    if (inSysEx_) {
      if (b < 0x80) continue;
      if (b == 0xF7) {
        sink.SysEx(data + run, i + 1 - run);
        inSysEx_ = false;
        sink.SysExEnd();
        continue;
      }
      if (i > run) sink.SysEx(data + run, i - run);
      inSysEx_ = false;
      sink.SysExAbort();
      // and the status byte is read below
    }
    if (b < 0x80) {
      if (status_ == 0) continue;  // no status to belong to
      if (have_ == 0) {
        first_ = b;
        have_ = 1;
      } else {
        have_ = 2;
      }
      if (have_ == need_) {
        const DWORD packed = status_ | (static_cast<DWORD>(first_) << 8) | (need_ == 2 ? static_cast<DWORD>(b) << 16 : 0);
        have_ = 0;
        if (status_ >= 0xF0) status_ = 0;  // system common messages leave no running status
        sink.Short(packed);
      }
      continue;
    }
    if (b == 0xF0) {
      status_ = 0;
      inSysEx_ = true;
      run = i;
      continue;
    }
    if (b == 0xF7) {
      status_ = 0;  // an end of SysEx with no SysEx
      continue;
    }
    status_ = b;
    need_ = DataBytes(b);
    have_ = 0;
    if (need_ == 0) {
      status_ = 0;
      sink.Short(b);
    }
  }
  if (inSysEx_ && size > run) sink.SysEx(data + run, size - run);
}

}  // namespace winmm::detail
