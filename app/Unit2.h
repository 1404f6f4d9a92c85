#pragma once
// The help window: a fixed, read-only text about the program.

#include <vcl/Forms.h>
#include <vcl/StdCtrls.h>

class THelpForm : public TForm {
 public:
  // Published: created and bound by the form description.
  TMemo* HelpMemo = nullptr;

  explicit THelpForm(TComponent* Owner);
  static const TClassInfo StaticClass;
  const TClassInfo& ClassType() const override { return StaticClass; }
};

extern THelpForm* HelpForm;
