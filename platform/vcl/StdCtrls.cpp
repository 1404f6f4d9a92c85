/*
 * Puts a label, a combo box, a button and a memo on top of Qt widgets, each control storing its
 * widget in Impl().Widget and describing itself with a class record that holds a creator and a
 * property table. State flows down when setters and TextChanged push it into the widget; user
 * input comes back through Qt signals or events. The combo box leaves its rows in Qt but keeps its
 * own selected index, while the memo owns its lines and redraws the widget from them. The flags
 * settingText_ and showing_ mark updates in progress, so that their echoes do not disturb that
 * state. Constructors store the widget before they call the setters.
 */
#include "vcl/StdCtrls.h"

#include <QComboBox>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTextBlock>

#include "vcl/detail/Widgets.h"

using vcl::detail::CheckUiThread;
using vcl::detail::Dispatch;
using vcl::detail::FromQString;
using vcl::detail::ToQString;

namespace {

// Shared by the Items and Lines properties below. It takes only the address of
// TStrings::StaticClass, so it does not depend on that object being initialized first.
const TTypeInfo kStringsType{TTypeKind::Class, "TStrings", {}, 0, 0, nullptr, &TStrings::StaticClass};

constexpr TIdentMapEntry kComboStyleIdents[] = {
    {csDropDown, "csDropDown"}, {csSimple, "csSimple"}, {csDropDownList, "csDropDownList"}};
constexpr TIdentMapEntry kScrollStyleIdents[] = {
    {ssNone, "ssNone"}, {ssHorizontal, "ssHorizontal"}, {ssVertical, "ssVertical"}, {ssBoth, "ssBoth"}};

}  // namespace

const TTypeInfo TypeInfo_TComboBoxStyle = EnumType<TComboBoxStyle>("TComboBoxStyle", kComboStyleIdents);
const TTypeInfo TypeInfo_TScrollStyle = EnumType<TScrollStyle>("TScrollStyle", kScrollStyleIdents);

// TLabel.

namespace {

class LabelWidget final : public QLabel {
 public:
  explicit LabelWidget(TLabel* owner) : owner_(owner) {
    // Plain text shows markup in a caption literally, and the zero margin and indent keep the
    // widget from adding space that AdjustBounds does not measure.
    setTextFormat(Qt::PlainText);
    setMargin(0);
    setIndent(0);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    setAutoFillBackground(false);
  }

 protected:
  void mouseReleaseEvent(QMouseEvent* e) override {
    QLabel::mouseReleaseEvent(e);
    // A press that is released outside the label does not count as a click.
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) {
      // The handler may free the label: nothing touches this widget after it.
      Dispatch([owner = owner_] { owner->Click(); });
    }
  }

 private:
  TLabel* owner_;
};

const TPropInfo kLabelProperties[] = {
    OrdProperty<&TLabel::Alignment, &TLabel::SetAlignment>("Alignment", TypeInfo_TAlignment, taLeftJustify),
    OrdProperty<&TLabel::AutoSize, &TLabel::SetAutoSize>("AutoSize", TypeInfo_Boolean, true),
};

}  // namespace

const TClassInfo TLabel::StaticClass{"TLabel", &TControl::StaticClass,
                                     [](TComponent* o) -> TComponent* { return new TLabel(o); }, kLabelProperties};

TLabel::TLabel(TComponent* AOwner) : TControl(AOwner) {
  Impl().Widget = new LabelWidget(this);
  FontChanged();
  AdjustBounds();
}

void TLabel::SetAlignment(TAlignment Value) {
  CheckUiThread("TLabel::SetAlignment");
  alignment_ = Value;
  const Qt::Alignment h = Value == taCenter ? Qt::AlignHCenter : Value == taRightJustify ? Qt::AlignRight : Qt::AlignLeft;
  // QLabel replaces both alignment axes at once, so the top alignment has to be passed again with
  // each horizontal one.
  static_cast<QLabel*>(Impl().Widget.data())->setAlignment(h | Qt::AlignTop);
}

// Switching it on fits the label at once; switching it off leaves the current bounds.
void TLabel::SetAutoSize(bool Value) {
  autoSize_ = Value;
  AdjustBounds();
}

void TLabel::TextChanged() {
  static_cast<QLabel*>(Impl().Widget.data())->setText(ToQString(Caption()));
  AdjustBounds();
}

void TLabel::FontChanged() {
  TControl::FontChanged();
  AdjustBounds();
}

// The label takes the size of its text in its font and keeps its left edge; an empty caption
// keeps the height of one line.
void TLabel::AdjustBounds() {
  if (!autoSize_) return;
  const QFontMetrics fm(Impl().Widget->font());
  // Each newline starts a new line, so "Hi\nthere" gives two lines: the width is that of the wider
  // one and the height is twice the font height. A trailing newline adds an empty line to the
  // height. The space standing in for an empty caption also gives it the width of one space.
  const QStringList lines = ToQString(Caption().empty() ? AnsiString(" ") : Caption()).split(QLatin1Char('\n'));
  int width = 0;
  for (const QString& line : lines) width = std::max(width, fm.horizontalAdvance(line));
  SetBounds(Left(), Top(), width, fm.height() * static_cast<int>(lines.size()));
}

// TComboBox.

namespace {

// Gives every row of the drop-down list the combo box's item height.
class ItemDelegate final : public QStyledItemDelegate {
 public:
  ItemDelegate(QObject* parent, const TComboBox* owner) : QStyledItemDelegate(parent), owner_(owner) {}
  // Only the height is replaced; the width stays what Qt computed. The height is read from the
  // owner at each call, so a changed ItemHeight needs no new delegate.
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QSize s = QStyledItemDelegate::sizeHint(option, index);
    s.setHeight(owner_->ItemHeight());
    return s;
  }

 private:
  const TComboBox* owner_;
};

QComboBox* ComboOf(const TComboBox* c) { return static_cast<QComboBox*>(vcl::detail::WidgetOf(c)); }

// Remembers how much of the edit text was the user's own just before each edit: the text
// without its selection, which a key replaces or a deletion removes. An edit that leaves the
// text longer than that, with the cursor at the end, is typing that the completion may finish;
// anything else (backspace, delete, cut, typing inside the text) is left as the user made it.
// Keys reach the combo box, which hands them to its edit field directly, so both are watched.
class EditWatcher final : public QObject {
 public:
  EditWatcher(QComboBox* combo, QLineEdit* edit) : QObject(combo), edit_(edit) {
    combo->installEventFilter(this);
    edit->installEventFilter(this);
    Remember();
  }
  // Example: the field shows "Apple" with "ple" highlighted, so ownBefore_ is 5 - 3 = 2. Typing
  // "p" gives "App", size 3, which is typing. Backspace gives "Ap", size 2, which is not, so the
  // completion does not come straight back.
  bool Typed(const QString& now) const {
    return now.size() > ownBefore_ && edit_->cursorPosition() == now.size() && !edit_->hasSelectedText();
  }
  void Remember() { ownBefore_ = static_cast<int>(edit_->text().size() - edit_->selectedText().size()); }

 protected:
  // The filter runs before the widget handles the event, so the text measured is still the one
  // from before the edit. Returning false lets the event go on to the widget.
  bool eventFilter(QObject*, QEvent* e) override {
    switch (e->type()) {
      case QEvent::KeyPress:
      case QEvent::InputMethod:
      case QEvent::MouseButtonPress:
      case QEvent::Drop: Remember(); break;
      default: break;
    }
    return false;
  }

 private:
  QLineEdit* edit_;
  int ownBefore_ = 0;
};

}  // namespace

class TComboBox::TItems final : public TStrings {
 public:
  explicit TItems(TComboBox* owner) : owner_(owner) {}
  int Count() const override { return ComboOf(owner_)->count(); }
  AnsiString Get(int Index) const override {
    CheckIndex(Index, Count());
    return FromQString(ComboOf(owner_)->itemText(Index));
  }
  void Put(int Index, const AnsiString& S) override {
    CheckIndex(Index, Count());
    ComboOf(owner_)->setItemText(Index, ToQString(S));
  }
  void Insert(int Index, const AnsiString& S) override {
    // The limit is exclusive, so Count() + 1 allows appending: with 3 rows, 3 is accepted and 4
    // throws. A sorted list checks the index too, although it then picks its own position.
    CheckIndex(Index, Count() + 1);
    if (owner_->Sorted()) {
      // The scan stops at the first row not less than S, so a duplicate goes in front of its
      // equals. Inserting "b" into "a", "c" gives index 1.
      Index = 0;
      while (Index < Count() && Get(Index) < S) ++Index;
    }
    ComboOf(owner_)->insertItem(Index, ToQString(S));
    // A row put at or before the selected one pushes it down: with 2 selected, an insert at 1
    // makes it 3. This must precede TextChanged, which compares the row at itemIndex_ with the
    // text and corrects any index Qt chose by itself.
    if (owner_->itemIndex_ >= Index) ++owner_->itemIndex_;
    owner_->TextChanged();
  }
  void Delete(int Index) override {
    CheckIndex(Index, Count());
    ComboOf(owner_)->removeItem(Index);
    // Deleting the selected row drops the selection but not the control's text, which TextChanged
    // writes back to an editable field. Deleting an earlier row moves the selection up by one.
    if (owner_->itemIndex_ == Index) {
      owner_->itemIndex_ = -1;
    } else if (owner_->itemIndex_ > Index) {
      --owner_->itemIndex_;
    }
    owner_->TextChanged();
  }
  void Clear() override {
    ComboOf(owner_)->clear();
    // The index goes before TextChanged runs, which would otherwise look up a row that no longer
    // exists.
    owner_->itemIndex_ = -1;
    owner_->SetText("");
    owner_->TextChanged();
  }

 private:
  static void CheckIndex(int index, int limit) {
    if (index < 0 || index >= limit) throw Exception("List index out of bounds (" + IntToStr(index) + ")");
  }
  TComboBox* owner_;
};

namespace {

const TPropInfo kComboBoxProperties[] = {
    OrdProperty<&TComboBox::Style, &TComboBox::SetStyle>("Style", TypeInfo_TComboBoxStyle, csDropDown),
    OrdProperty<&TComboBox::Color, &TComboBox::SetColor>("Color", TypeInfo_TColor, clWindow),
    OrdProperty<&TComboBox::ParentColor, &TComboBox::SetParentColor>("ParentColor", TypeInfo_Boolean, false),
    OrdProperty<&TComboBox::DropDownCount, &TComboBox::SetDropDownCount>("DropDownCount", TypeInfo_Integer, 8),
    OrdProperty<&TComboBox::ItemHeight, &TComboBox::SetItemHeight>("ItemHeight", TypeInfo_Integer),
    OrdProperty<&TComboBox::ItemIndex, &TComboBox::SetItemIndex>("ItemIndex", TypeInfo_Integer, -1),
    ObjProperty<&TComboBox::Items>("Items", kStringsType),
    OrdProperty<&TComboBox::Sorted, &TComboBox::SetSorted>("Sorted", TypeInfo_Boolean, false),
    OrdProperty<&TComboBox::TabStop, &TComboBox::SetTabStop>("TabStop", TypeInfo_Boolean, true),
    EventProperty<&TComboBox::OnChange>("OnChange", TypeInfo_TNotifyEvent),
};

}  // namespace

const TClassInfo TComboBox::StaticClass{"TComboBox", &TWinControl::StaticClass,
                                        [](TComponent* o) -> TComponent* { return new TComboBox(o); },
                                        kComboBoxProperties};

TComboBox::TComboBox(TComponent* AOwner) : TWinControl(AOwner) {
  auto* combo = new QComboBox;
  // Stored first, because WatchEdits and the setters below work on the widget.
  Impl().Widget = combo;
  items_ = std::make_unique<TItems>(this);
  combo->setEditable(true);
  combo->setDuplicatesEnabled(true);
  combo->setItemDelegate(new ItemDelegate(combo, this));
  combo->setMaxVisibleItems(dropDownCount_);
  // Qt emits activated for a choice by the user, not for setCurrentIndex, so an index set by code
  // does not come back as a selection. The inner lambda holds index by reference and relies on
  // Dispatch running it before returning.
  QObject::connect(combo, &QComboBox::activated, combo, [this](int index) { Dispatch([&] { UserSelected(index); }); });
  WatchEdits();
  // The tab stop and the colour match the values listed in kComboBoxProperties; change them
  // together.
  SetTabStop(true);
  SetColor(clWindow);
  SetBounds(0, 0, 145, 21);
  FontChanged();
}

TComboBox::~TComboBox() = default;

TStrings* TComboBox::Items() const { return items_.get(); }

void TComboBox::SetItemIndex(int Value) {
  CheckUiThread("TComboBox::SetItemIndex");
  // An index outside the list means no selection rather than an error: with 3 rows, 3 and -5 both
  // become -1, and the text is emptied.
  if (Value < -1 || Value >= items_->Count()) Value = -1;
  itemIndex_ = Value;
  settingText_ = true;
  SetText(Value >= 0 ? items_->Get(Value) : AnsiString());
  settingText_ = false;
  // Called explicitly so that Qt's index follows even when the text stays the same, as when moving
  // between two rows with equal text.
  TextChanged();
}

void TComboBox::SetStyle(TComboBoxStyle Value) {
  style_ = Value;
  QComboBox* combo = ComboOf(this);
  const bool wasEditable = combo->isEditable();
  // Only csDropDownList takes away the edit field; csDropDown and csSimple are both editable.
  combo->setEditable(Value != csDropDownList);
  // Qt makes a new line edit when the combo box becomes editable again, so the watcher and the
  // connection must be set up anew. Doing this for a field that was already editable would connect
  // it twice.
  if (!wasEditable && combo->isEditable()) WatchEdits();
  TextChanged();
}

// Typed text is the user's, never a new item; and the completion is this control's own, not
// Qt's, whose index does not follow the text (see UserEdited).
void TComboBox::WatchEdits() {
  QComboBox* combo = ComboOf(this);
  combo->setInsertPolicy(QComboBox::NoInsert);
  combo->setCompleter(nullptr);
  QLineEdit* edit = combo->lineEdit();
  auto* watcher = new EditWatcher(combo, edit);
  // textEdited fires for edits by the user and not for setText, so the text UserEdited writes into
  // the field does not call it again.
  QObject::connect(edit, &QLineEdit::textEdited, edit, [this, watcher](const QString& text) {
    const bool typed = watcher->Typed(text);
    Dispatch([&] { UserEdited(FromQString(text), typed); });
    watcher->Remember();
  });
}

void TComboBox::SetSorted(bool Value) { sorted_ = Value; }

// Clamped to at least 1, so 0 or a negative value gives rows one pixel high.
void TComboBox::SetItemHeight(int Value) { itemHeight_ = std::max(1, Value); }

void TComboBox::SetDropDownCount(int Value) {
  dropDownCount_ = std::max(1, Value);
  ComboOf(this)->setMaxVisibleItems(dropDownCount_);
}

// Code that sets the text keeps the selection only when the text is the selected item's.
void TComboBox::TextChanged() {
  // With "Red" selected, setting the text to "Blue" gives -1, even if another row reads "Blue": no
  // search is made. While settingText_ is set the check is skipped, because UserEdited may select
  // a row whose text is longer than what was typed.
  if (!settingText_ && itemIndex_ >= 0 && items_->Get(itemIndex_) != Text()) itemIndex_ = -1;
  QComboBox* combo = ComboOf(this);
  // The index goes first, because moving it makes Qt overwrite the edit field with the row's text;
  // the next line then restores the control's own text.
  if (combo->currentIndex() != itemIndex_) combo->setCurrentIndex(itemIndex_);
  if (combo->isEditable() && combo->currentText() != ToQString(Text())) combo->setEditText(ToQString(Text()));
}

// SetItemIndex does not call Change itself, so the notification for a choice by the user is made
// here.
void TComboBox::UserSelected(int Index) {
  if (Index < 0 || Index >= items_->Count()) return;
  SetItemIndex(Index);
  Change();
}

void TComboBox::UserEdited(const AnsiString& NewText, bool Typed) {
  QComboBox* combo = ComboOf(this);
  const QString typed = ToQString(NewText);
  int match = -1;
  // The first row that starts with the text wins, whatever its case. Empty text would be a prefix
  // of every row, so it is excluded and leaves no selection.
  for (int i = 0; i < combo->count() && match < 0 && !typed.isEmpty(); ++i) {
    if (combo->itemText(i).startsWith(typed, Qt::CaseInsensitive)) match = i;
  }
  // Typing fills in the item it completes to, in the item's own spelling; what was filled in is
  // highlighted, so that the next key replaces it and a backspace takes it away.
  const QString shown = Typed && match >= 0 ? combo->itemText(match) : typed;
  QLineEdit* edit = combo->lineEdit();
  // Read before the text is replaced, since setText moves the cursor to the end.
  const int cursor = edit->cursorPosition();
  itemIndex_ = match;
  {
    // Selecting the item puts its text into the field; the field keeps what the user made.
    const QSignalBlocker block(combo);
    settingText_ = true;
    SetText(FromQString(shown));
    settingText_ = false;
    if (edit->text() != shown) edit->setText(shown);
    // Typing "ap" with a row "Apple" shows "Apple" and selects 3 characters from position 2.
    // Otherwise the cursor returns to where the user had it, limited to the text's length.
    if (shown.size() > typed.size()) {
      edit->setSelection(static_cast<int>(typed.size()), static_cast<int>(shown.size() - typed.size()));
    } else {
      edit->setCursorPosition(std::min(cursor, static_cast<int>(shown.size())));
    }
  }
  Change();
}

void TComboBox::Change() {
  if (OnChange) OnChange(this);
}

// TButton.

namespace {
const TPropInfo kButtonProperties[] = {
    OrdProperty<&TButton::TabStop, &TButton::SetTabStop>("TabStop", TypeInfo_Boolean, true),
};
}  // namespace

const TClassInfo TButton::StaticClass{"TButton", &TWinControl::StaticClass,
                                      [](TComponent* o) -> TComponent* { return new TButton(o); }, kButtonProperties};

TButton::TButton(TComponent* AOwner) : TWinControl(AOwner) {
  auto* button = new QPushButton;
  Impl().Widget = button;
  // Without this, a button in a QDialog could be pressed by Enter in another field.
  button->setAutoDefault(false);
  QObject::connect(button, &QPushButton::clicked, button, [this] { Dispatch([this] { Click(); }); });
  SetTabStop(true);
  SetBounds(0, 0, 75, 25);
  FontChanged();
}

void TButton::TextChanged() { static_cast<QPushButton*>(Impl().Widget.data())->setText(ToQString(Caption())); }

// TMemo.

namespace {
QPlainTextEdit* EditOf(const TMemo* m) { return static_cast<QPlainTextEdit*>(vcl::detail::WidgetOf(m)); }
}  // namespace

// The lines are kept here; the widget shows them joined, and an edit by the user (when the memo
// is not read-only) is read back.
class TMemo::TLines final : public TStrings {
 public:
  explicit TLines(TMemo* owner) : owner_(owner) {}
  int Count() const override { return static_cast<int>(lines_.size()); }
  // A negative index turns into a huge size_t, so at() throws std::out_of_range for it just as for
  // one past the end.
  AnsiString Get(int Index) const override { return lines_.at(static_cast<std::size_t>(Index)); }
  void Put(int Index, const AnsiString& S) override {
    lines_.at(static_cast<std::size_t>(Index)) = S;
    Show();
  }
  // Index may equal Count(), which appends. Each call rebuilds the whole text in the widget, so
  // Assign is the cheaper way to fill many lines.
  void Insert(int Index, const AnsiString& S) override {
    if (Index < 0 || Index > Count()) throw Exception("List index out of bounds (" + IntToStr(Index) + ")");
    lines_.insert(lines_.begin() + Index, S);
    Show();
  }
  void Delete(int Index) override {
    if (Index < 0 || Index >= Count()) throw Exception("List index out of bounds (" + IntToStr(Index) + ")");
    lines_.erase(lines_.begin() + Index);
    Show();
  }
  void Clear() override {
    lines_.clear();
    Show();
  }
  void Assign(const std::vector<AnsiString>& Lines) override {
    lines_ = Lines;
    Show();
  }

  void ReadBack() {
    // setPlainText emits textChanged while Show is still running. Reading back then could alter
    // the lines: a list of one empty line would come back as no lines, and a string containing a
    // newline would be split.
    if (showing_) return;
    lines_.clear();
    const QTextDocument* doc = EditOf(owner_)->document();
    for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) lines_.push_back(FromQString(b.text()));
    // An empty document still has one empty block, which counts as no lines.
    if (lines_.size() == 1 && lines_[0].empty()) lines_.clear();
  }

 private:
  // Replaces the whole document, so the widget's cursor position and undo history are lost with
  // each change made through the list.
  void Show() {
    CheckUiThread("TMemo lines");
    QString text;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      if (i > 0) text += QLatin1Char('\n');
      text += ToQString(lines_[i]);
    }
    showing_ = true;
    EditOf(owner_)->setPlainText(text);
    showing_ = false;
  }

  TMemo* owner_;
  std::vector<AnsiString> lines_;
  bool showing_ = false;
};

namespace {

const TPropInfo kMemoProperties[] = {
    OrdProperty<&TMemo::Color, &TMemo::SetColor>("Color", TypeInfo_TColor, clWindow),
    OrdProperty<&TMemo::ParentColor, &TMemo::SetParentColor>("ParentColor", TypeInfo_Boolean, false),
    ObjProperty<&TMemo::Lines>("Lines", kStringsType),
    OrdProperty<&TMemo::ReadOnly, &TMemo::SetReadOnly>("ReadOnly", TypeInfo_Boolean, false),
    OrdProperty<&TMemo::ScrollBars, &TMemo::SetScrollBars>("ScrollBars", TypeInfo_TScrollStyle, ssNone),
    OrdProperty<&TMemo::TabStop, &TMemo::SetTabStop>("TabStop", TypeInfo_Boolean, true),
    OrdProperty<&TMemo::WordWrap, &TMemo::SetWordWrap>("WordWrap", TypeInfo_Boolean, true),
};

}  // namespace

const TClassInfo TMemo::StaticClass{"TMemo", &TWinControl::StaticClass,
                                    [](TComponent* o) -> TComponent* { return new TMemo(o); }, kMemoProperties};

TMemo::TMemo(TComponent* AOwner) : TWinControl(AOwner) {
  auto* edit = new QPlainTextEdit;
  Impl().Widget = edit;
  // Must exist before the connection below, whose handler uses it.
  lines_ = std::make_unique<TLines>(this);
  QObject::connect(edit, &QPlainTextEdit::textChanged, edit, [this] { lines_->ReadBack(); });
  SetTabStop(true);
  SetColor(clWindow);
  SetBounds(0, 0, 185, 89);
  SetWordWrap(true);
  ApplyScrollBars();
  FontChanged();
}

// Defined here because TLines is only complete in this file and lines_ has to delete it.
TMemo::~TMemo() = default;

TStrings* TMemo::Lines() const { return lines_.get(); }

void TMemo::SetReadOnly(bool Value) {
  CheckUiThread("TMemo::SetReadOnly");
  readOnly_ = Value;
  QPlainTextEdit* edit = EditOf(this);
  edit->setReadOnly(Value);
  // Must follow setReadOnly, which chooses interaction flags of its own. Keyboard selection is
  // added so that text can be selected without a mouse; turning read-only off lets setReadOnly
  // restore the editing flags.
  if (Value) edit->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
}

void TMemo::SetScrollBars(TScrollStyle Value) {
  scrollBars_ = Value;
  ApplyScrollBars();
}

void TMemo::SetWordWrap(bool Value) {
  wordWrap_ = Value;
  EditOf(this)->setLineWrapMode(Value ? QPlainTextEdit::WidgetWidth : QPlainTextEdit::NoWrap);
  // The horizontal bar depends on wrapping as well as on the style, so both setters recompute the
  // policies.
  ApplyScrollBars();
}

// A wrapping memo never scrolls sideways, whatever its scroll bars say.
void TMemo::ApplyScrollBars() {
  QPlainTextEdit* edit = EditOf(this);
  const bool v = scrollBars_ == ssVertical || scrollBars_ == ssBoth;
  const bool h = !wordWrap_ && (scrollBars_ == ssHorizontal || scrollBars_ == ssBoth);
  edit->setVerticalScrollBarPolicy(v ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
  edit->setHorizontalScrollBarPolicy(h ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
}
