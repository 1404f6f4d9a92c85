#pragma once
// The multimedia API: periodic timers and the millisecond clock; MIDI input and output.
//
// Types, constants and calls carry the platform's names. This is a 64-bit build: fields and
// parameters that carry addresses (DWORD_PTR, the MIDIHDR links) are pointer-sized.

#include <cstdint>

using UINT = unsigned int;
using DWORD = std::uint32_t;
using WORD = std::uint16_t;
using BYTE = std::uint8_t;
using DWORD_PTR = std::uintptr_t;
using MMRESULT = UINT;
using MMVERSION = UINT;
using LPSTR = char*;

// Result codes.
inline constexpr MMRESULT MMSYSERR_NOERROR = 0;
inline constexpr MMRESULT MMSYSERR_ERROR = 1;
inline constexpr MMRESULT MMSYSERR_BADDEVICEID = 2;
inline constexpr MMRESULT MMSYSERR_NOTENABLED = 3;
inline constexpr MMRESULT MMSYSERR_ALLOCATED = 4;
inline constexpr MMRESULT MMSYSERR_INVALHANDLE = 5;
inline constexpr MMRESULT MMSYSERR_NODRIVER = 6;
inline constexpr MMRESULT MMSYSERR_NOMEM = 7;
inline constexpr MMRESULT MMSYSERR_NOTSUPPORTED = 8;
inline constexpr MMRESULT MMSYSERR_INVALFLAG = 10;
inline constexpr MMRESULT MMSYSERR_INVALPARAM = 11;
inline constexpr MMRESULT MMSYSERR_HANDLEBUSY = 12;
inline constexpr MMRESULT TIMERR_NOERROR = 0;
inline constexpr MMRESULT TIMERR_NOCANDO = 97;
inline constexpr MMRESULT TIMERR_STRUCT = 129;

// Timers.
inline constexpr UINT TIME_ONESHOT = 0x0000;
inline constexpr UINT TIME_PERIODIC = 0x0001;
inline constexpr UINT TIME_CALLBACK_FUNCTION = 0x0000;

/// A timer callback. It runs on the timer thread: it must not block for long, and it may call
/// timeKillEvent on its own timer.
using LPTIMECALLBACK = void (*)(UINT uTimerID, UINT uMsg, DWORD_PTR dwUser, DWORD_PTR dw1, DWORD_PTR dw2);

/// Starts a timer that calls lpTimeProc every uDelay ms (TIME_PERIODIC) or once (TIME_ONESHOT).
/// Periodic callbacks keep an absolute schedule: callback k is due at the start plus k times
/// uDelay, so lateness never accumulates, and callbacks that were held up are delivered back to
/// back, none skipped. Returns the timer's id, or 0 when the timer cannot work (uDelay 0, no
/// callback, unknown flags). uResolution is accepted and not needed: the schedule is exact.
MMRESULT timeSetEvent(UINT uDelay, UINT uResolution, LPTIMECALLBACK lpTimeProc, DWORD_PTR dwUser, UINT fuEvent);
/// Stops a timer. When it returns, no callback of that timer is running or will start; called
/// from inside that timer's own callback it returns at once and the callback never runs again.
/// MMSYSERR_INVALPARAM for an id that is not a running timer.
MMRESULT timeKillEvent(UINT uTimerID);
/// Requests a finer timer resolution of uPeriod ms (1 to 1000000) until the matching
/// timeEndPeriod; requests are counted per period.
MMRESULT timeBeginPeriod(UINT uPeriod);
/// Releases one request of timeBeginPeriod. A release without a request returns TIMERR_NOCANDO
/// and changes nothing.
MMRESULT timeEndPeriod(UINT uPeriod);
/// Milliseconds of the monotonic clock, as 32 bits that wrap every 2^32 ms.
DWORD timeGetTime();
