// The program's entry point: prepare the application, create the windows, run the event loop.

#include <vcl/Forms.h>

#include "Unit1.h"

int main() {
  try {
    Application->Initialize();
    Application->SetTitle("ZORVEN");
    Application->CreateForm(DaxMIDIMain);
    Application->Run();
  } catch (const Exception& E) {
    Application->ShowException(E);
  }
  return 0;
}
