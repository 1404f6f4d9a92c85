#pragma once
// A form for the form-description fuzzer: a published field and a handler of every kind the
// library's controls and the tool's components offer, so that descriptions can bind all of them.

#include <vcl/Forms.h>
#include <vcl/StdCtrls.h>

#include "components/MidiIn.h"
#include "components/MidiOut.h"
#include "components/TempoTimer.h"

class TFuzzForm : public TForm {
 public:
  TLabel* Label1 = nullptr;
  TComboBox* Combo1 = nullptr;
  TButton* Button1 = nullptr;
  TMemo* Memo1 = nullptr;
  TTempoTimer* Timer1 = nullptr;
  TMidiIn* MidiIn1 = nullptr;
  TMidiOut* MidiOut1 = nullptr;

  void Notify(TObject*) {}
  void Tick(TObject*, char) {}
  void Short(TObject*, Byte, Byte, Byte) {}
  void SysEx(TObject*, char*, int) {}

  explicit TFuzzForm(TComponent* Owner) : TForm(Owner) {}
  static const TClassInfo StaticClass;
  const TClassInfo& ClassType() const override { return StaticClass; }
};
