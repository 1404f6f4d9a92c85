#pragma once
// The detector window and its clock evaluation.

#include <atomic>
#include <cstdint>

#include <vcl/Forms.h>
#include <vcl/StdCtrls.h>

#include "components/MidiIn.h"
#include "components/TempoTimer.h"

class TDaxMIDIMain : public TForm {
 public:
  // Published: created and bound by the form description.
  TComboBox* MIDIInComboBox = nullptr;
  TTempoTimer* TempoTimer1 = nullptr;
  TLabel* Label1 = nullptr;
  TLabel* BPMLabel = nullptr;
  TLabel* Label6 = nullptr;
  TLabel* StatusLabel = nullptr;
  TLabel* URLLabel = nullptr;
  TLabel* Label3 = nullptr;
  TButton* HelpButton = nullptr;
  TMidiIn* MidiIn1 = nullptr;

  /// Fills the port list from MidiIn1's census, with "None" last and selected.
  void FormCreate(TObject* Sender);
  /// The user's choice of a port: stop, close, and open the chosen port; a port that opens
  /// starts a fresh window, with the counters cleared.
  void MIDIInComboBoxChange(TObject* Sender);
  /// Opens the web address of the link label.
  void URLLabelClick(TObject* Sender);
  void HelpButtonClick(TObject* Sender);
  /// Runs on the timer thread at the end of every evaluation window (2500 ms): turns the window's
  /// counts into the read-out and the status line. The first evaluation after a port choice
  /// (5 ms after it) shows nothing: it starts the first full window.
  void TempoTimer1Timer(TObject* Sender, char Tick);
  /// Runs on the MIDI delivery thread, for every short message of the open port. A clock is one
  /// atomic step and nothing else; Start and Stop take the display lock and queue the display.
  void MidiIn1Short(TObject* Sender, Byte Status, Byte First, Byte Second);

  explicit TDaxMIDIMain(TComponent* Owner);
  static const TClassInfo StaticClass;
  const TClassInfo& ClassType() const override { return StaticClass; }
};

extern TDaxMIDIMain* DaxMIDIMain;

// The clock tally of the current evaluation window. ClocksInWindow is raised on the MIDI thread
// without a lock; the others are raised and read under the display lock. WindowsElapsed, the
// count of evaluations, may also be read from any thread (it is atomic for that). All four live
// for the whole run.
extern std::atomic<std::int32_t> ClocksInWindow;
extern std::int32_t StartsInWindow;
extern std::int32_t StopsInWindow;
extern std::atomic<std::int32_t> WindowsElapsed;
