#include "Unit1.h"

#include <mutex>

#include <vcl/UiQueue.h>
#include <win32/shellapi.h>

#include "Unit2.h"

#include "Unit1.dfm.inc"

TDaxMIDIMain* DaxMIDIMain = nullptr;

std::atomic<std::int32_t> ClocksInWindow{0};
std::int32_t StartsInWindow = 0;
std::int32_t StopsInWindow = 0;
std::atomic<std::int32_t> WindowsElapsed{0};

namespace {

const TResourceRegistration kFormResource("TDAXMIDIMAIN", Unit1_dfm, Unit1_dfm_size);

// What the two labels are to show next. The MIDI and timer threads write it under DisplayLock
// and queue ShowDisplay; the UI thread applies it. A row's status text and colour travel
// together, so the status line never shows a text with another row's colour; and Start, Stop
// and each evaluation hold the lock from reading the counters to writing this, so an evaluation
// that read the counters before a Start can never overwrite that Start.
struct TDisplay {
  AnsiString Readout;  // "None", "..." or a count: short enough to need no allocation
  const char* StatusText = nullptr;
  TColor StatusColor = clRed;
  bool ReadoutChanged = false;
  bool StatusChanged = false;
};

std::mutex DisplayLock;
TDisplay Pending;

// Set by a successful port choice, under DisplayLock: the evaluation that follows it (5 ms
// later) shows nothing and only starts the first full window. Without it the user would read
// "None" for 2.5 s while a clock arrives, or the clocks of the previous port's unfinished
// window as a tempo.
bool StartingWindow = false;

void SetReadout(const char* Text) {
  Pending.Readout = Text;
  Pending.ReadoutChanged = true;
}

void SetStatus(TColor Color, const char* Text) {
  Pending.StatusColor = Color;
  Pending.StatusText = Text;
  Pending.StatusChanged = true;
}

// UI thread: shows what changed since the last showing.
void ShowDisplay(void* Context) {
  auto* form = static_cast<TDaxMIDIMain*>(Context);
  TDisplay shown;
  {
    std::lock_guard lock(DisplayLock);
    shown = Pending;
    Pending.ReadoutChanged = false;
    Pending.StatusChanged = false;
  }
  if (shown.ReadoutChanged) form->BPMLabel->SetCaption(shown.Readout);
  if (shown.StatusChanged) {
    form->StatusLabel->Font()->SetColor(shown.StatusColor);
    form->StatusLabel->SetCaption(shown.StatusText);
  }
}

void QueueDisplay(TDaxMIDIMain* Form) { vcl::UiQueue::Post(Form, &ShowDisplay, Form); }

// UI thread: the port choice's own status rows, through the same pending display, so that a
// showing still queued from before the choice cannot bring back an older row.
void ShowStatus(TDaxMIDIMain* Form, TColor Color, const char* Text) {
  {
    std::lock_guard lock(DisplayLock);
    SetStatus(Color, Text);
  }
  ShowDisplay(Form);
}

const TFieldInfo kFields[] = {
    PublishedField<&TDaxMIDIMain::MIDIInComboBox>("MIDIInComboBox"),
    PublishedField<&TDaxMIDIMain::TempoTimer1>("TempoTimer1"),
    PublishedField<&TDaxMIDIMain::Label1>("Label1"),
    PublishedField<&TDaxMIDIMain::BPMLabel>("BPMLabel"),
    PublishedField<&TDaxMIDIMain::Label6>("Label6"),
    PublishedField<&TDaxMIDIMain::StatusLabel>("StatusLabel"),
    PublishedField<&TDaxMIDIMain::URLLabel>("URLLabel"),
    PublishedField<&TDaxMIDIMain::Label3>("Label3"),
    PublishedField<&TDaxMIDIMain::HelpButton>("HelpButton"),
    PublishedField<&TDaxMIDIMain::MidiIn1>("MidiIn1"),
};

const TMethodInfo kMethods[] = {
    PublishedMethod<&TDaxMIDIMain::FormCreate>("FormCreate"),
    PublishedMethod<&TDaxMIDIMain::MIDIInComboBoxChange>("MIDIInComboBoxChange"),
    PublishedMethod<&TDaxMIDIMain::URLLabelClick>("URLLabelClick"),
    PublishedMethod<&TDaxMIDIMain::HelpButtonClick>("HelpButtonClick"),
    PublishedMethod<&TDaxMIDIMain::TempoTimer1Timer>("TempoTimer1Timer"),
    PublishedMethod<&TDaxMIDIMain::MidiIn1Short>("MidiIn1Short"),
};

}  // namespace

const TClassInfo TDaxMIDIMain::StaticClass{"TDaxMIDIMain", &TForm::StaticClass, nullptr, {}, kFields, kMethods};

TDaxMIDIMain::TDaxMIDIMain(TComponent* Owner) : TForm(Owner) { InitInheritedComponent(); }

void TDaxMIDIMain::FormCreate(TObject*) {
  for (int i = 0; i < MidiIn1->NumDevs(); ++i) MIDIInComboBox->Items()->Add(MidiIn1->DevCaps[i].szPname);
  MIDIInComboBox->Items()->Add("None");
  MIDIInComboBox->SetItemIndex(MidiIn1->NumDevs());
}

// A port is known by its place in the list, never by its text. A text that completes to no
// item selects none (-1), which is handed to the port as it is and reported as the open's
// outcome.
void TDaxMIDIMain::MIDIInComboBoxChange(TObject*) {
  const int k = MIDIInComboBox->ItemIndex();
  TempoTimer1->SetEnabled(false);
  MidiIn1->SetUsing(false);
  if (k == MidiIn1->NumDevs()) {
    ShowStatus(this, clRed, "No MIDI Port Selected");
    return;
  }
  MidiIn1->SetPort(k);
  MidiIn1->SetUsing(true);
  if (MidiIn1->OpenResult != 0) {
    ShowStatus(this, clRed, "MIDI Port not ready!");
    return;
  }
  {
    // A fresh window: nothing counted before the choice is shown as this port's tempo.
    std::lock_guard lock(DisplayLock);
    ClocksInWindow.store(0, std::memory_order_relaxed);
    StartsInWindow = 0;
    StopsInWindow = 0;
    StartingWindow = true;
  }
  ShowStatus(this, clTeal, "MIDI Port Selected ...");
  TempoTimer1->SetEnabled(true);
}

void TDaxMIDIMain::URLLabelClick(TObject*) {
  ShellExecute(Handle(), "open", URLLabel->Caption().c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

void TDaxMIDIMain::HelpButtonClick(TObject*) { HelpForm->ShowModal(); }

void TDaxMIDIMain::MidiIn1Short(TObject*, Byte Status, Byte, Byte) {
  switch (Status) {
    case 0xF8:
      ClocksInWindow.fetch_add(1, std::memory_order_relaxed);
      return;
    case 0xFA: {
      std::lock_guard lock(DisplayLock);
      ++StartsInWindow;
      SetReadout("...");
      SetStatus(clPurple, "Clock Start Received ...");
      break;
    }
    case 0xFC: {
      std::lock_guard lock(DisplayLock);
      ++StopsInWindow;
      SetStatus(clPurple, "Clock Stop Received ...");
      break;
    }
    default:
      return;
  }
  QueueDisplay(this);
}

void TDaxMIDIMain::TempoTimer1Timer(TObject*, char) {
  {
    std::lock_guard lock(DisplayLock);
    // Taking the clocks out in one step keeps every clock that arrives while this runs for the
    // next window, instead of clearing it unseen at the end.
    const std::int32_t clocks = ClocksInWindow.exchange(0, std::memory_order_relaxed);
    if (StartingWindow) {
      // The first evaluation after a port choice: "MIDI Port Selected ..." stays up until the
      // first full window has been counted.
      StartingWindow = false;
    } else if (StartsInWindow > 0 || StopsInWindow > 0) {
      // A window with a Start or a Stop is discarded: its text stays up.
    } else if (clocks <= 0) {
      SetReadout("None");
      SetStatus(clRed, "No MIDI Clock ...");
    } else {
      Pending.Readout = IntToStr(clocks);
      Pending.ReadoutChanged = true;
      SetStatus(WindowsElapsed.load(std::memory_order_relaxed) % 2 == 0 ? clGreen : clLime, "Receiving MIDI Clock ...");
    }
    WindowsElapsed.fetch_add(1, std::memory_order_relaxed);
    StartsInWindow = 0;
    StopsInWindow = 0;
  }
  QueueDisplay(this);
}
