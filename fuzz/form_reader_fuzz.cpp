// Any bytes as a form description: the reader either builds a form or raises an Exception that
// leaves nothing behind; it never crashes, leaks or hangs.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <vcl/SysUtils.h>
#include <vcl/UiQueue.h>
#include <winmm/LoopbackDriver.h>

#include "FuzzForm.h"

namespace {
const TFieldInfo kFields[] = {
    PublishedField<&TFuzzForm::Label1>("Label1"),   PublishedField<&TFuzzForm::Combo1>("Combo1"),
    PublishedField<&TFuzzForm::Button1>("Button1"), PublishedField<&TFuzzForm::Memo1>("Memo1"),
    PublishedField<&TFuzzForm::Timer1>("Timer1"),   PublishedField<&TFuzzForm::MidiIn1>("MidiIn1"),
    PublishedField<&TFuzzForm::MidiOut1>("MidiOut1"),
};
const TMethodInfo kMethods[] = {
    PublishedMethod<&TFuzzForm::Notify>("Notify"), PublishedMethod<&TFuzzForm::Tick>("Tick"),
    PublishedMethod<&TFuzzForm::Short>("Short"),   PublishedMethod<&TFuzzForm::SysEx>("SysEx"),
};
}  // namespace

const TClassInfo TFuzzForm::StaticClass{"TFuzzForm", &TForm::StaticClass, nullptr, {}, kFields, kMethods};

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // Components in a description take a census: of in-process devices, never the machine's.
  static winmm::LoopbackDriver* drivers = new winmm::LoopbackDriver;
  drivers->AddInput("Fuzz In");
  drivers->AddOutput("Fuzz Out");
  Application->Initialize();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto* form = new TFuzzForm(nullptr);
  try {
    ReadComponentText(form, std::string_view(reinterpret_cast<const char*>(data), size), "FUZZ");
  } catch (const Exception&) {
    // A refused description must leave the form as it was before: no component, no field.
    if (form->ComponentCount() != 0 || form->Label1 != nullptr || form->Timer1 != nullptr) std::abort();
  }
  form->Free();
  vcl::UiQueue::RunPending();
  return 0;
}
