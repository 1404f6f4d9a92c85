#pragma once
// The standard controls: label, combo box, push button, memo.

#include <memory>

#include "vcl/Controls.h"

/// A text that sizes itself to its caption (AutoSize) and keeps its left edge. It shows plain
/// text only: a caption that looks like markup is shown as it is written.
class TLabel : public TControl {
 public:
  explicit TLabel(TComponent* AOwner);
  static const TClassInfo StaticClass;
  const TClassInfo& ClassType() const override { return StaticClass; }

  TAlignment Alignment() const { return alignment_; }
  void SetAlignment(TAlignment Value);
  bool AutoSize() const { return autoSize_; }
  void SetAutoSize(bool Value);

 protected:
  void TextChanged() override;
  void FontChanged() override;

 private:
  void AdjustBounds();

  TAlignment alignment_ = taLeftJustify;
  bool autoSize_ = true;
};

enum TComboBoxStyle { csDropDown, csSimple, csDropDownList };
extern const TTypeInfo TypeInfo_TComboBoxStyle;

/// A drop-down list with an edit field that completes what the user types: while typing at the
/// end of the text, the first item whose text starts with what was typed (ignoring case) is
/// selected and the rest of its text is filled in and highlighted, so that the next key replaces
/// it. Deleting (backspace, delete, cut) fills in nothing. After every edit ItemIndex is the
/// item the text completes to, -1 when it completes to none (or is empty). OnChange comes for
/// every choice and every edit by the user, never for a change made in code.
class TComboBox : public TWinControl {
 public:
  explicit TComboBox(TComponent* AOwner);
  ~TComboBox() override;
  static const TClassInfo StaticClass;
  const TClassInfo& ClassType() const override { return StaticClass; }

  TStrings* Items() const;
  int ItemIndex() const { return itemIndex_; }
  void SetItemIndex(int Value);
  TComboBoxStyle Style() const { return style_; }
  void SetStyle(TComboBoxStyle Value);
  bool Sorted() const { return sorted_; }
  void SetSorted(bool Value);
  int ItemHeight() const { return itemHeight_; }
  void SetItemHeight(int Value);
  int DropDownCount() const { return dropDownCount_; }
  void SetDropDownCount(int Value);

  TNotifyEvent OnChange;

  // What the user does, as the widget reports it (also used by tests that act as the user).
  void UserSelected(int Index);
  /// The user made the text NewText: by typing at its end (Typed: the completion fills in the
  /// rest of an item), or otherwise (a deletion, or typing inside the text: nothing is filled in).
  void UserEdited(const AnsiString& NewText, bool Typed = true);

 protected:
  void TextChanged() override;

 private:
  class TItems;
  void Change();
  void WatchEdits();

  std::unique_ptr<TItems> items_;
  int itemIndex_ = -1;
  TComboBoxStyle style_ = csDropDown;
  bool sorted_ = false;
  int itemHeight_ = 13;
  int dropDownCount_ = 8;
  bool settingText_ = false;
};

class TButton : public TWinControl {
 public:
  explicit TButton(TComponent* AOwner);
  static const TClassInfo StaticClass;
  const TClassInfo& ClassType() const override { return StaticClass; }

 protected:
  void TextChanged() override;
};

enum TScrollStyle { ssNone, ssHorizontal, ssVertical, ssBoth };
extern const TTypeInfo TypeInfo_TScrollStyle;

/// A multi-line text. Read-only means the user can scroll, select and copy, but not change it.
class TMemo : public TWinControl {
 public:
  explicit TMemo(TComponent* AOwner);
  ~TMemo() override;
  static const TClassInfo StaticClass;
  const TClassInfo& ClassType() const override { return StaticClass; }

  TStrings* Lines() const;
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool Value);
  TScrollStyle ScrollBars() const { return scrollBars_; }
  void SetScrollBars(TScrollStyle Value);
  bool WordWrap() const { return wordWrap_; }
  void SetWordWrap(bool Value);

 private:
  class TLines;
  void ApplyScrollBars();

  std::unique_ptr<TLines> lines_;
  bool readOnly_ = false;
  TScrollStyle scrollBars_ = ssNone;
  bool wordWrap_ = true;
};
