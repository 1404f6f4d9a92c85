// The controls as the user meets them: real Qt widgets on the offscreen platform, driven with
// real key and mouse events.

#include <vcl/StdCtrls.h>

#include <gtest/gtest.h>

#include <cstring>
#include <variant>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTimer>

#include <vcl/Forms.h>
#include <vcl/detail/Widgets.h>

namespace {

using vcl::detail::WidgetOf;

// Drives the controls from both sides: through their own setters, and through events sent to the
// Qt widget that WidgetOf returns for them. Results are then read back from the control, the
// widget or both, so that the two are seen to agree. The form doubles as the object whose methods
// handle the events: it logs the combo box's index at each change, or throws. A fixture makes a
// fresh form for every test and frees it afterwards; derived fixtures add a focused combo box and
// then more items for the typing table.
class TTestForm : public TForm {
 public:
  explicit TTestForm(TComponent* Owner) : TForm(Owner) {}
  void Changed(TObject*) {
    ++changes;
    // Reads the index while the handler runs, which shows that ItemIndex is already up to date
    // when OnChange is raised, not just afterwards.
    indexAtChange.push_back(combo->ItemIndex());
  }
  void Throw(TObject*) { throw Exception("handler failed"); }
  // Changed dereferences this, so it must be set before a combo box's OnChange is bound to that
  // method.
  TComboBox* combo = nullptr;
  int changes = 0;
  std::vector<int> indexAtChange;
};

class Controls : public ::testing::Test {
 protected:
  void SetUp() override {
    form_ = new TTestForm(nullptr);
    form_->SetClientWidth(300);
    form_->SetClientHeight(200);
  }
  // The tests never delete the controls they create: each is given the form as its Owner, and an
  // owner frees its components.
  void TearDown() override { form_->Free(); }
  TTestForm* form_ = nullptr;
};

TEST_F(Controls, LabelShowsMarkupAsPlainText) {
  auto* label = new TLabel(form_);
  label->SetParent(form_);
  label->SetCaption("<b>Port</b> & <i>more</i>");
  auto* w = static_cast<QLabel*>(WidgetOf(label));
  // Left at its default, a QLabel guesses the format from the text and would render these tags as
  // bold and italic.
  EXPECT_EQ(w->textFormat(), Qt::PlainText);
  EXPECT_EQ(w->text(), QStringLiteral("<b>Port</b> & <i>more</i>"));
}

TEST_F(Controls, LabelSizesItselfToItsTextAndKeepsItsLeftEdge) {
  auto* label = new TLabel(form_);
  label->SetParent(form_);
  // The 10 by 10 size is there to be replaced once the label has a caption; the position 8, 56 has
  // to survive.
  label->SetBounds(8, 56, 10, 10);
  label->Font()->SetName("Arial");
  label->Font()->SetHeight(-40);
  label->SetCaption("None");
  // Measured with the widget's own font after name and height are set, so the expected sizes hold
  // whichever font the machine really supplies.
  const QFontMetrics fm(WidgetOf(label)->font());
  EXPECT_EQ(label->Left(), 8);
  EXPECT_EQ(label->Top(), 56);
  EXPECT_EQ(label->Width(), fm.horizontalAdvance(QStringLiteral("None")));
  EXPECT_EQ(label->Height(), fm.height());
  const int narrow = label->Width();
  label->SetCaption("12345678");
  EXPECT_GT(label->Width(), narrow);
  EXPECT_EQ(label->Left(), 8);
  EXPECT_EQ(WidgetOf(label)->geometry(), QRect(8, 56, label->Width(), label->Height()));
}

TEST_F(Controls, FontHeightIsTheCharacterHeightInPixels) {
  TFont f;
  f.SetName("Arial");
  // A negative height is the height of the characters themselves, so -19 becomes a pixel size of
  // 19. In points, at 96 pixels to the inch, that is 19 * 72 / 96 = 14.25, read back below as 14.
  f.SetHeight(-19);
  EXPECT_EQ(vcl::detail::ToQFont(f).pixelSize(), 19);
  EXPECT_EQ(vcl::detail::ToQFont(f).family(), QStringLiteral("Liberation Sans"));
  f.SetStyle(fsBold | fsUnderline);
  EXPECT_TRUE(vcl::detail::ToQFont(f).bold());
  EXPECT_TRUE(vcl::detail::ToQFont(f).underline());
  EXPECT_EQ(f.Size(), 14);
}

TEST_F(Controls, ControlsTakeTheParentFontUntilTheyHaveTheirOwn) {
  form_->Font()->SetHeight(-11);
  auto* a = new TLabel(form_);
  auto* b = new TLabel(form_);
  a->SetParent(form_);
  b->SetParent(form_);
  // Changing the colour alone is enough to part b from the form's font. It keeps the height it had
  // taken over by then, -11, while a follows the form to -20. Both need their parent before this
  // point, or there would be nothing to inherit.
  b->Font()->SetColor(clRed);
  form_->Font()->SetHeight(-20);
  EXPECT_EQ(a->Font()->Height(), -20);
  EXPECT_TRUE(a->ParentFont());
  EXPECT_EQ(b->Font()->Height(), -11);
  EXPECT_FALSE(b->ParentFont());
}

class ComboBox : public Controls {
 protected:
  void SetUp() override {
    // Must come first, since everything below needs form_.
    Controls::SetUp();
    combo_ = new TComboBox(form_);
    combo_->SetParent(form_);
    form_->combo = combo_;
    for (const char* s : {"Port A", "Port B", "None"}) combo_->Items()->Add(s);
    combo_->SetItemIndex(2);
    // Bound after the first selection, so the form's log is empty when a test begins.
    combo_->OnChange = TNotifyEvent::Bind<&TTestForm::Changed>(form_);
    form_->Show();
    combo_->SetFocus();
    // Lets the show and focus events take effect, so that keys sent to the combo box arrive at its
    // edit field.
    QApplication::processEvents();
  }
  QComboBox* Widget() { return static_cast<QComboBox*>(WidgetOf(combo_)); }
  TComboBox* combo_ = nullptr;
};

TEST_F(ComboBox, ItemsKeepTheirOrderAndCodeSelectsWithoutOnChange) {
  EXPECT_EQ(combo_->Items()->ToVector(), (std::vector<AnsiString>{"Port A", "Port B", "None"}));
  EXPECT_EQ(combo_->ItemIndex(), 2);
  EXPECT_EQ(combo_->Text(), "None");
  EXPECT_EQ(Widget()->currentText(), QStringLiteral("None"));
  // OnChange is bound by now, so the count of 0 below shows that a selection made by code stays
  // silent.
  combo_->SetItemIndex(0);
  EXPECT_EQ(combo_->Text(), "Port A");
  EXPECT_EQ(form_->changes, 0);
  EXPECT_TRUE(Widget()->isEditable());
}

TEST_F(ComboBox, ChoosingWithTheKeyboardRaisesOnChange) {
  // The selection starts at index 2, so two presses of Up go to 1 and then 0, each with its own
  // OnChange.
  QTest::keyClick(Widget(), Qt::Key_Up);
  EXPECT_EQ(combo_->ItemIndex(), 1);
  EXPECT_EQ(combo_->Text(), "Port B");
  QTest::keyClick(Widget(), Qt::Key_Up);
  EXPECT_EQ(form_->indexAtChange, (std::vector<int>{1, 0}));
}

// Qt emits activated for a user's choice even if the index stays the same, unlike
// currentIndexChanged. Raising the signal directly saves opening the list; 2 is the index already
// selected in SetUp.
TEST_F(ComboBox, ChoosingTheSelectedItemAgainRaisesOnChange) {
  // The user opens the list and picks the item that is already selected.
  emit Widget()->activated(2);
  EXPECT_EQ(form_->indexAtChange, (std::vector<int>{2}));
}

TEST_F(ComboBox, TextThatStartsNoItemMakesItemIndexMinusOneWithAnOnChangePerEdit) {
  Widget()->lineEdit()->selectAll();
  QTest::keyClicks(Widget()->lineEdit(), "xy");
  EXPECT_EQ(combo_->ItemIndex(), -1);
  EXPECT_EQ(combo_->Text(), "xy");
  EXPECT_EQ(form_->indexAtChange, (std::vector<int>{-1, -1}));
  EXPECT_EQ(Widget()->count(), 3) << "typed text never becomes an item";
  // By default an editable QComboBox adds the typed text to its list on Return, so the count is
  // checked again after this key.
  QTest::keyClick(Widget()->lineEdit(), Qt::Key_Return);
  EXPECT_EQ(Widget()->count(), 3);
  EXPECT_EQ(combo_->ItemIndex(), -1);
}

// Typing into the field, with real key events, from the whole text selected (as when the field
// takes the focus): the text, the highlighted part and ItemIndex afterwards. A completed item
// shows in its own spelling, also in the letters that were typed before a deletion.
struct Typing {
  const char* Name;
  // A string is typed character by character; a Qt::Key is one press of a key that has no
  // character of its own.
  std::vector<std::variant<const char*, Qt::Key>> Keys;
  const char* Text;
  // The end of the text that the completion filled in. It stays selected, so the next character
  // replaces it and Backspace or Delete removes it.
  const char* Highlighted;
  int Index;
  // Lets GoogleTest name the case in its output instead of dumping the bytes of the struct.
  friend void PrintTo(const Typing& t, std::ostream* os) { *os << t.Name; }
};

// For "pox", "po" shows "Port A" with "rt A" highlighted; the x replaces that part and leaves
// "Pox", its capital P taken from the item, with index -1. For "po" and Backspace, only the
// highlighted part goes: "Po" still begins "Port A", so the index stays 0 although nothing is
// filled in. Up to "jack_midi_clock" the first match is item 3; the hyphen fits only item 4.
const Typing kTypings[] = {
    {"FirstLetterCompletesToTheFirstItem", {"p"}, "Port A", "ort A", 0},
    {"CaseIsIgnoredAndTheItemsSpellingShown", {"PORT b"}, "Port B", "", 1},
    {"NoSelectsNone", {"no"}, "None", "ne", 2},
    {"JackSelectsTheFirstClockSource", {"jack"}, "jack_midi_clock:mclk_out", "_midi_clock:mclk_out", 3},
    {"TypingOnPastAPrefixPicksTheNextMatch", {"jack_midi_clock-"}, "jack_midi_clock-01:mclk_out", "01:mclk_out", 4},
    {"ALetterThatFitsNoItemAnyMoreGivesMinusOne", {"pox"}, "Pox", "", -1},
    {"BackspaceTakesTheCompletionAwayAndFillsNothingIn", {"po", Qt::Key_Backspace}, "Po", "", 0},
    {"BackspaceAgainDeletesALetterAndStillFillsNothingIn", {"por", Qt::Key_Backspace, Qt::Key_Backspace}, "Po", "", 0},
    {"DeleteTakesTheCompletionAway", {"n", Qt::Key_Delete}, "N", "", 2},
    {"TypingAfterABackspaceCompletesAgain", {"po", Qt::Key_Backspace, "rt b"}, "Port B", "", 1},
    {"AnEmptyFieldSelectsNothing", {Qt::Key_Backspace}, "", "", -1},
    {"DeletingBackToAPrefixOfNoItemGivesMinusOne", {"xa", Qt::Key_Backspace}, "x", "", -1},
};

class ComboBoxTyping : public ComboBox, public ::testing::WithParamInterface<Typing> {
 protected:
  void SetUp() override {
    ComboBox::SetUp();
    // Added after the three items of the base fixture, so these get the indexes 3 and 4 that the
    // table expects.
    for (const char* s : {"jack_midi_clock:mclk_out", "jack_midi_clock-01:mclk_out"}) combo_->Items()->Add(s);
  }
};

TEST_P(ComboBoxTyping, CompletesAsTheUserTypes) {
  QLineEdit* edit = Widget()->lineEdit();
  // With everything selected, the first key replaces "None"; in the row with a lone Backspace it
  // empties the field.
  edit->selectAll();
  int keys = 0;
  for (const auto& k : GetParam().Keys) {
    if (const char* const* text = std::get_if<const char*>(&k)) {
      QTest::keyClicks(Widget(), *text);  // to the combo box, which has the focus
      // One byte counts as one key, which holds as long as the table's strings are plain ASCII.
      keys += static_cast<int>(std::strlen(*text));
    } else {
      QTest::keyClick(Widget(), std::get<Qt::Key>(k));
      ++keys;
    }
  }
  EXPECT_EQ(combo_->Text(), GetParam().Text);
  EXPECT_EQ(edit->text().toStdString(), GetParam().Text);
  EXPECT_EQ(edit->selectedText().toStdString(), GetParam().Highlighted);
  EXPECT_EQ(combo_->ItemIndex(), GetParam().Index);
  EXPECT_EQ(Widget()->currentIndex(), GetParam().Index);
  // An assertion rather than an expectation, because back() below must not be called on an empty
  // log. "po" and Backspace, for example, are 3 keys and need 3 entries.
  ASSERT_EQ(static_cast<int>(form_->indexAtChange.size()), keys) << "one OnChange per key";
  EXPECT_EQ(form_->indexAtChange.back(), GetParam().Index) << "the change reaches OnChange with the index";
  EXPECT_EQ(Widget()->count(), 5) << "typed text never becomes an item";
}

INSTANTIATE_TEST_SUITE_P(Keys, ComboBoxTyping, ::testing::ValuesIn(kTypings),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(ComboBox, TypingInsideTheTextFillsNothingIn) {
  QLineEdit* edit = Widget()->lineEdit();
  edit->selectAll();
  QTest::keyClicks(Widget(), "prt");  // "p" completes to "Port A", "Pr" to nothing
  ASSERT_EQ(combo_->Text(), "Prt");
  ASSERT_EQ(combo_->ItemIndex(), -1);
  // From the end, position 3, two steps left put the cursor at 1, between P and r. The o then
  // makes "Port" and moves the cursor to 2, with text still behind it, so the item is chosen but "
  // A" is not filled in.
  QTest::keyClick(Widget(), Qt::Key_Left);
  QTest::keyClick(Widget(), Qt::Key_Left);
  QTest::keyClicks(Widget(), "o");
  EXPECT_EQ(combo_->Text(), "Port");
  EXPECT_EQ(edit->selectedText(), QString());
  EXPECT_EQ(edit->cursorPosition(), 2) << "the cursor stays where the user typed";
  EXPECT_EQ(combo_->ItemIndex(), 0) << "the text completes to Port A, which is chosen";
}

TEST_F(Controls, MemoIsReadOnlySelectableAndCopyable) {
  auto* memo = new TMemo(form_);
  memo->SetParent(form_);
  memo->SetReadOnly(true);
  memo->SetScrollBars(ssVertical);
  memo->Lines()->Assign({"first line", "second line"});
  form_->Show();
  auto* w = static_cast<QPlainTextEdit*>(WidgetOf(memo));
  w->setFocus();
  // Both the letters and Delete must leave the text alone, as the memo is read-only.
  QTest::keyClicks(w, "typed");
  QTest::keyClick(w, Qt::Key_Delete);
  EXPECT_EQ(memo->Lines()->ToVector(), (std::vector<AnsiString>{"first line", "second line"}));
  EXPECT_EQ(w->toPlainText(), QStringLiteral("first line\nsecond line"));
  // Read-only must not mean inert: selecting all and copying by keyboard still have to work.
  QTest::keyClick(w, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(w, Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("first line\nsecond line"));
  EXPECT_EQ(w->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  EXPECT_EQ(w->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  // Without a horizontal scroll bar, long lines have to wrap at the widget's width to stay
  // readable.
  EXPECT_EQ(w->lineWrapMode(), QPlainTextEdit::WidgetWidth);
}

TEST_F(Controls, AnExceptionInAHandlerIsShownAndTheLoopGoesOn) {
  // Static, so that the lambda can reach it without a capture; cleared because a static keeps its
  // content if the test is repeated in the same process.
  static std::vector<std::string> shown;
  shown.clear();
  Application->SetExceptionDisplay([](const AnsiString& caption, const AnsiString& message) {
    shown.push_back(caption + "|" + message);
  });
  Application->SetTitle("ZORVEN");
  auto* button = new TButton(form_);
  button->SetParent(form_);
  button->OnClick = TNotifyEvent::Bind<&TTestForm::Throw>(form_);
  form_->Show();
  QTest::mouseClick(static_cast<QPushButton*>(WidgetOf(button)), Qt::LeftButton);
  // The second click shows that the exception from the first left the button and event delivery
  // working.
  QTest::mouseClick(static_cast<QPushButton*>(WidgetOf(button)), Qt::LeftButton);
  // The display function is set on the global Application, so it would otherwise stay in place for
  // later tests.
  Application->SetExceptionDisplay(nullptr);
  // The text gains a full stop that the thrown message does not have, and the application's title
  // serves as the caption.
  EXPECT_EQ(shown, (std::vector<std::string>{"ZORVEN|handler failed.", "ZORVEN|handler failed."}));
}

TEST_F(Controls, ClosingASecondaryFormHidesItAndKeepsIt) {
  form_->Show();
  EXPECT_TRUE(WidgetOf(form_)->isVisible());
  WidgetOf(form_)->close();
  // The widget can still be asked after closing, so close only hid it. The form itself lives until
  // TearDown frees it.
  EXPECT_FALSE(WidgetOf(form_)->isVisible());
  EXPECT_FALSE(Application->Terminated());
}

TEST_F(Controls, ShowModalRunsUntilTheFormClosesAndBlocksTheOthers) {
  TTestForm other(nullptr);
  other.Show();
  bool otherBlocked = false;
  // Queued beforehand, because ShowModal does not return until the form closes: the timer fires
  // inside the modal loop and closes it from there. The captured locals are still alive then, as
  // this function is waiting in ShowModal.
  QTimer::singleShot(0, [&] {
    // Qt keeps user input from the other windows while a modal widget is active, so this stands
    // for the other form being blocked.
    otherBlocked = QApplication::activeModalWidget() == WidgetOf(form_);
    WidgetOf(form_)->close();
  });
  // Closing the window without choosing a result counts as cancelling.
  EXPECT_EQ(form_->ShowModal(), mrCancel);
  EXPECT_TRUE(otherBlocked);
  EXPECT_FALSE(WidgetOf(form_)->isVisible());
  EXPECT_FALSE(form_->Modal());
}

TEST_F(Controls, TabOrderGivesTheFirstControlTheFocus) {
  auto* button = new TButton(form_);
  button->SetParent(form_);
  auto* combo = new TComboBox(form_);
  combo->SetParent(form_);
  // The button was created first, so the combo box comes first in the list only because the tab
  // orders are honoured.
  combo->SetTabOrder(0);
  button->SetTabOrder(1);
  EXPECT_EQ(form_->TabList(), (std::vector<TWinControl*>{combo, button}));
  form_->Show();
  QApplication::processEvents();
  // The focus may sit on a widget inside the combo box, such as its edit field, so a focused
  // descendant counts as well.
  EXPECT_TRUE(combo->Focused() || WidgetOf(combo)->isAncestorOf(QApplication::focusWidget()));
}

}  // namespace
