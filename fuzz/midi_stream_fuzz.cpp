// Any byte stream arriving at the open input port, through the loopback driver, TMidiIn and the
// clock evaluation: short messages, SysEx of any length, real-time bytes inside SysEx, running
// status, data with no status. Nothing crashes, and the clocks counted are exactly the 0xF8
// bytes that arrived (a real-time byte is a message of its own wherever it stands).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <vcl/UiQueue.h>
#include <winmm/LoopbackDriver.h>

#include "Unit1.h"

namespace {
winmm::LoopbackDriver* drivers = nullptr;
TDaxMIDIMain* form = nullptr;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  drivers = new winmm::LoopbackDriver;
  drivers->AddInput("Fuzz In");
  Application->Initialize();
  form = new TDaxMIDIMain(nullptr);
  // The port opens without the timer: no evaluation clears the count under the check.
  form->MidiIn1->SetUsing(true);
  if (form->MidiIn1->OpenResult != 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ClocksInWindow = 0;
  drivers->Send(0, data, size);
  const auto clocks = std::count(data, data + size, 0xF8);
  if (ClocksInWindow.load() != clocks) std::abort();
  // Start and Stop queued their display: show it, as the UI thread does.
  vcl::UiQueue::RunPending();
  return 0;
}
