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

// MIDI.

/// A MIDI port handle. Opaque; 0 after a failed open.
struct HMIDIIN__;
using HMIDIIN = HMIDIIN__*;
using LPHMIDIIN = HMIDIIN*;
struct HMIDIOUT__;
using HMIDIOUT = HMIDIOUT__*;
using LPHMIDIOUT = HMIDIOUT*;

inline constexpr UINT MIDI_MAPPER = static_cast<UINT>(-1);

// Callback kinds of the open calls.
inline constexpr DWORD CALLBACK_TYPEMASK = 0x00070000;
inline constexpr DWORD CALLBACK_NULL = 0x00000000;
inline constexpr DWORD CALLBACK_WINDOW = 0x00010000;
inline constexpr DWORD CALLBACK_THREAD = 0x00020000;
inline constexpr DWORD CALLBACK_FUNCTION = 0x00030000;
inline constexpr DWORD CALLBACK_EVENT = 0x00050000;

// Messages to a MIDI input callback.
inline constexpr UINT MIM_OPEN = 0x3C1;
inline constexpr UINT MIM_CLOSE = 0x3C2;
inline constexpr UINT MIM_DATA = 0x3C3;
inline constexpr UINT MIM_LONGDATA = 0x3C4;
inline constexpr UINT MIM_ERROR = 0x3C5;
inline constexpr UINT MIM_LONGERROR = 0x3C6;
inline constexpr UINT MIM_MOREDATA = 0x3CC;
// Messages to a MIDI output callback.
inline constexpr UINT MOM_OPEN = 0x3C7;
inline constexpr UINT MOM_CLOSE = 0x3C8;
inline constexpr UINT MOM_DONE = 0x3C9;

// MIDI result codes.
inline constexpr MMRESULT MIDIERR_UNPREPARED = 64;
inline constexpr MMRESULT MIDIERR_STILLPLAYING = 65;
inline constexpr MMRESULT MIDIERR_NOMAP = 66;
inline constexpr MMRESULT MIDIERR_NOTREADY = 67;
inline constexpr MMRESULT MIDIERR_NODEVICE = 68;
inline constexpr MMRESULT MIDIERR_INVALIDSETUP = 69;
inline constexpr MMRESULT MIDIERR_BADOPENMODE = 70;

// MIDIHDR flags.
inline constexpr DWORD MHDR_DONE = 0x00000001;
inline constexpr DWORD MHDR_PREPARED = 0x00000002;
inline constexpr DWORD MHDR_INQUEUE = 0x00000004;
inline constexpr DWORD MHDR_ISSTRM = 0x00000008;

/// A buffer of system-exclusive bytes, for input (filled by the driver) or output.
struct MIDIHDR {
  LPSTR lpData;
  DWORD dwBufferLength;
  DWORD dwBytesRecorded;
  DWORD_PTR dwUser;
  DWORD dwFlags;
  MIDIHDR* lpNext;
  DWORD_PTR reserved;
  DWORD dwOffset;
  DWORD_PTR dwReserved[8];
};
using LPMIDIHDR = MIDIHDR*;

/// Capabilities of a MIDI input device. szPname: the device name, at most 31 bytes of UTF-8
/// and a terminating zero.
struct MIDIINCAPSA {
  WORD wMid;
  WORD wPid;
  MMVERSION vDriverVersion;
  char szPname[32];
  DWORD dwSupport;
};
using LPMIDIINCAPSA = MIDIINCAPSA*;
static_assert(sizeof(MIDIINCAPSA) == 44);
static_assert(__builtin_offsetof(MIDIINCAPSA, szPname) == 8);

struct MIDIOUTCAPSA {
  WORD wMid;
  WORD wPid;
  MMVERSION vDriverVersion;
  char szPname[32];
  WORD wTechnology;
  WORD wVoices;
  WORD wNotes;
  WORD wChannelMask;
  DWORD dwSupport;
};
using LPMIDIOUTCAPSA = MIDIOUTCAPSA*;

inline constexpr WORD MM_UNMAPPED = 0xFFFF;
inline constexpr WORD MOD_MIDIPORT = 1;

/// A MIDI input callback (CALLBACK_FUNCTION). It runs on the driver's delivery thread: no
/// blocking; from inside it the buffer calls (prepare, unprepare, add) may be used, not close.
using MIDIINPROC = void (*)(HMIDIIN hMidiIn, UINT wMsg, DWORD_PTR dwInstance, DWORD_PTR dwParam1, DWORD_PTR dwParam2);

/// Input devices in the census the last call took: this call takes a new one.
UINT midiInGetNumDevs();
MMRESULT midiInGetDevCapsA(UINT uDeviceID, LPMIDIINCAPSA pmic, UINT cbmic);
/// Opens input device uDeviceID of the census. The callback then receives MIM_DATA with the
/// packed short message (status in bits 0-7, data bytes in 8-15 and 16-23) and the time in ms
/// since midiInStart, and MIM_LONGDATA with each filled SysEx buffer. On failure *phmi is 0.
MMRESULT midiInOpen(LPHMIDIIN phmi, UINT uDeviceID, DWORD_PTR dwCallback, DWORD_PTR dwInstance, DWORD fdwOpen);
/// Closes the port: MIDIERR_STILLPLAYING while buffers are queued; once it returns, no
/// callback runs. Refused with MMSYSERR_HANDLEBUSY from inside the port's own callback.
MMRESULT midiInClose(HMIDIIN hmi);
MMRESULT midiInStart(HMIDIIN hmi);
/// Ends delivery. A buffer that holds part of a message is handed back; a delivery in progress
/// on another thread has ended when it returns.
MMRESULT midiInStop(HMIDIIN hmi);
/// Ends delivery and hands every queued buffer back through the callback, marked done.
MMRESULT midiInReset(HMIDIIN hmi);
MMRESULT midiInPrepareHeader(HMIDIIN hmi, LPMIDIHDR pmh, UINT cbmh);
MMRESULT midiInUnprepareHeader(HMIDIIN hmi, LPMIDIHDR pmh, UINT cbmh);
/// Queues a prepared buffer for SysEx input; bytes are filled in arrival order, a message longer
/// than one buffer continues in the next. Bytes that find no queued buffer are lost.
MMRESULT midiInAddBuffer(HMIDIIN hmi, LPMIDIHDR pmh, UINT cbmh);

/// Output devices in a new census.
UINT midiOutGetNumDevs();
MMRESULT midiOutGetDevCapsA(UINT uDeviceID, LPMIDIOUTCAPSA pmoc, UINT cbmoc);
/// Opens output device uDeviceID (MIDI_MAPPER: the first output device). Only CALLBACK_NULL
/// is offered. On failure *phmo is 0.
MMRESULT midiOutOpen(LPHMIDIOUT phmo, UINT uDeviceID, DWORD_PTR dwCallback, DWORD_PTR dwInstance, DWORD fdwOpen);
/// MIDIERR_STILLPLAYING while a long message is in flight.
MMRESULT midiOutClose(HMIDIOUT hmo);
/// Sends the packed message (status in bits 0-7): as many bytes as its status calls for. A
/// first byte below 0x80 continues the port's running status.
MMRESULT midiOutShortMsg(HMIDIOUT hmo, DWORD dwMsg);
/// Sustain off and All Notes Off on all sixteen channels; a long message in flight is handed
/// back marked done.
MMRESULT midiOutReset(HMIDIOUT hmo);
MMRESULT midiOutPrepareHeader(HMIDIOUT hmo, LPMIDIHDR pmh, UINT cbmh);
/// Sends dwBufferLength bytes from lpData. MHDR_DONE is set in dwFlags (possibly by another
/// thread) once the driver no longer needs the buffer. A message the transport cannot carry is
/// refused with MMSYSERR_NOTSUPPORTED and nothing is sent.
MMRESULT midiOutLongMsg(HMIDIOUT hmo, LPMIDIHDR pmh, UINT cbmh);
MMRESULT midiOutUnprepareHeader(HMIDIOUT hmo, LPMIDIHDR pmh, UINT cbmh);
