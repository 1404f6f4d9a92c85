// The program's entry point: prepare the application, create the detector window and then the
// help window, and run the event loop until the detector window closes.

#include <cstdio>
#include <exception>

#include <vcl/Forms.h>

#include "Unit1.h"
#include "Unit2.h"
#include "zorven.xpm.inc"

namespace {
const TResourceRegistration kIcon("MAINICON", zorven_xpm, zorven_xpm_size);
}  // namespace

int main() {
  try {
    try {
      Application->Initialize();
      Application->SetTitle("ZORVEN");
      Application->CreateForm(DaxMIDIMain);
      Application->CreateForm(HelpForm);
      Application->Run();
    } catch (const Exception& E) {
      Application->ShowException(E);
      // A start-up that failed says so to whatever started the program.
      return 1;
    }
  } catch (const std::exception& E) {
    std::fprintf(stderr, "zorven: %s\n", E.what());
    return 2;
  } catch (...) {
    std::fprintf(stderr, "zorven: unknown error\n");
    return 2;
  }
  return 0;
}
