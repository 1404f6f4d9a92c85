#pragma once
// Controls: the components that have a place on screen.

#include <memory>

#include "vcl/Classes.h"
#include "vcl/Graphics.h"

namespace vcl::detail {
struct ControlImpl;
}

using TCursor = int;
inline constexpr TCursor crDefault = 0;
inline constexpr TCursor crArrow = -2;
inline constexpr TCursor crIBeam = -4;
inline constexpr TCursor crHandPoint = -21;
extern const TTypeInfo TypeInfo_TCursor;

enum TAlign { alNone, alTop, alBottom, alLeft, alRight, alClient };
extern const TTypeInfo TypeInfo_TAlign;

enum TAlignment { taLeftJustify, taRightJustify, taCenter };
extern const TTypeInfo TypeInfo_TAlignment;

class TWinControl;

class TControl : public TComponent {
 public:
  explicit TControl(TComponent* AOwner);
  ~TControl() override;

  static const TClassInfo StaticClass;
  const TClassInfo& ClassType() const override { return StaticClass; }

  int Left() const { return left_; }
  void SetLeft(int Value) { SetBounds(Value, top_, width_, height_); }
  int Top() const { return top_; }
  void SetTop(int Value) { SetBounds(left_, Value, width_, height_); }
  int Width() const { return width_; }
  void SetWidth(int Value) { SetBounds(left_, top_, Value, height_); }
  int Height() const { return height_; }
  void SetHeight(int Value) { SetBounds(left_, top_, width_, Value); }
  void SetBounds(int ALeft, int ATop, int AWidth, int AHeight);

  TWinControl* Parent() const { return parent_; }
  void SetParent(TWinControl* Value);
  void SetParentComponent(TComponent* Value) override;

  bool Visible() const { return visible_; }
  void SetVisible(bool Value);
  bool Enabled() const { return enabled_; }
  void SetEnabled(bool Value);

  const AnsiString& Caption() const { return text_; }
  void SetCaption(const AnsiString& Value) { SetText(Value); }
  const AnsiString& Text() const { return text_; }
  void SetText(const AnsiString& Value);

  TFont* Font() const { return font_.get(); }
  bool ParentFont() const { return parentFont_; }
  void SetParentFont(bool Value);
  TColor Color() const { return color_; }
  void SetColor(TColor Value);
  bool ParentColor() const { return parentColor_; }
  void SetParentColor(bool Value);
  TCursor Cursor() const { return cursor_; }
  void SetCursor(TCursor Value);
  const AnsiString& Hint() const { return hint_; }
  void SetHint(const AnsiString& Value);
  bool ShowHint() const { return showHint_; }
  void SetShowHint(bool Value);
  bool ParentShowHint() const { return parentShowHint_; }
  void SetParentShowHint(bool Value);
  TAlign Align() const { return align_; }
  void SetAlign(TAlign Value);

  /// Raised on the UI thread when the user clicks the control.
  TNotifyEvent OnClick;
  /// Raises OnClick as a click of the user would.
  virtual void Click();

  vcl::detail::ControlImpl& Impl() const { return *impl_; }

 protected:
  /// Hooks for the kinds of control: after the text, the font or the parent changed.
  virtual void TextChanged();
  virtual void FontChanged();
  virtual void ColorChanged();
  virtual void ParentChanged();
  /// Puts the widget where Left, Top, Width and Height say.
  virtual void BoundsChanged();
  /// Called by the parent when its font or colour changes.
  void ParentFontChanged();
  void ParentColorChanged();
  void UpdateHintShown();

 private:
  friend class TWinControl;
  void FontChangedHandler(TObject* Sender);
  bool EffectiveShowHint() const;

  std::unique_ptr<vcl::detail::ControlImpl> impl_;
  std::unique_ptr<TFont> font_;
  TWinControl* parent_ = nullptr;
  int left_ = 0, top_ = 0, width_ = 0, height_ = 0;
  AnsiString text_;
  AnsiString hint_;
  TColor color_ = clBtnFace;
  TCursor cursor_ = crDefault;
  TAlign align_ = alNone;
  bool visible_ = true;
  bool enabled_ = true;
  bool parentFont_ = true;
  bool parentColor_ = true;
  bool showHint_ = false;
  bool parentShowHint_ = true;
  bool applyingParentFont_ = false;
};

class TWinControl : public TControl {
 public:
  explicit TWinControl(TComponent* AOwner);
  ~TWinControl() override;

  static const TClassInfo StaticClass;
  const TClassInfo& ClassType() const override { return StaticClass; }

  int ControlCount() const { return static_cast<int>(controls_.size()); }
  TControl* Controls(int Index) const { return controls_.at(static_cast<std::size_t>(Index)); }

  /// Position in the parent's tab order, 0 first; -1 until the control has a parent.
  int TabOrder() const;
  void SetTabOrder(int Value);
  bool TabStop() const { return tabStop_; }
  void SetTabStop(bool Value);
  /// The child controls that take the focus with Tab, in tab order.
  std::vector<TWinControl*> TabList() const;
  bool Focused() const;
  void SetFocus();

 protected:
  void TextChanged() override;
  void FontChanged() override;
  void ColorChanged() override;

 private:
  friend class TControl;
  void InsertControl(TControl* Control);
  void RemoveControl(TControl* Control);
  void ApplyTabOrder();

  std::vector<TControl*> controls_;
  std::vector<TWinControl*> tabOrder_;
  int pendingTabOrder_ = -1;
  bool tabStop_ = false;
};
