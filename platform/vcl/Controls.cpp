/*
 * Keeps the state of each control in its own fields and copies it into a Qt widget when there is
 * one, so that properties can be set before a widget exists. SetParent ties the tree together: it
 * changes parent_, the parent's lists and the widget's parent in step. Font and colour then travel
 * downwards, each parent calling its children, and a child follows only while its ParentFont or
 * ParentColor flag is on. Windowed controls also keep a tab order, a list apart from the list of
 * children, which is passed on to Qt after changes.
 */
#include "vcl/Controls.h"

#include <QCursor>
#include <QPalette>
#include <algorithm>

#include "vcl/detail/Widgets.h"

using vcl::detail::CheckUiThread;

namespace {

constexpr TIdentMapEntry kCursorIdents[] = {
    {crDefault, "crDefault"}, {crArrow, "crArrow"}, {crIBeam, "crIBeam"}, {crHandPoint, "crHandPoint"}};
constexpr TIdentMapEntry kAlignIdents[] = {{alNone, "alNone"}, {alTop, "alTop"},     {alBottom, "alBottom"},
                                           {alLeft, "alLeft"}, {alRight, "alRight"}, {alClient, "alClient"}};
constexpr TIdentMapEntry kAlignmentIdents[] = {
    {taLeftJustify, "taLeftJustify"}, {taRightJustify, "taRightJustify"}, {taCenter, "taCenter"}};

}  // namespace

const TTypeInfo TypeInfo_TCursor{TTypeKind::Integer, "TCursor", kCursorIdents, -32768, 32767};
const TTypeInfo TypeInfo_TAlign = EnumType<TAlign>("TAlign", kAlignIdents);
const TTypeInfo TypeInfo_TAlignment = EnumType<TAlignment>("TAlignment", kAlignmentIdents);

namespace {

const TTypeInfo kFontType{TTypeKind::Class, "TFont", {}, 0, 0, nullptr, &TFont::StaticClass};

// Caption and Text are two names for the same stored text, so the one applied last wins. Where a
// row ends in a value, it equals the initial value of the field in the class; the two have to be
// kept in step.
const TPropInfo kControlProperties[] = {
    OrdProperty<&TControl::Left, &TControl::SetLeft>("Left", TypeInfo_Integer),
    OrdProperty<&TControl::Top, &TControl::SetTop>("Top", TypeInfo_Integer),
    OrdProperty<&TControl::Width, &TControl::SetWidth>("Width", TypeInfo_Integer),
    OrdProperty<&TControl::Height, &TControl::SetHeight>("Height", TypeInfo_Integer),
    OrdProperty<&TControl::Align, &TControl::SetAlign>("Align", TypeInfo_TAlign, alNone),
    StrProperty<&TControl::Caption, &TControl::SetCaption>("Caption"),
    OrdProperty<&TControl::Color, &TControl::SetColor>("Color", TypeInfo_TColor, clBtnFace),
    OrdProperty<&TControl::Cursor, &TControl::SetCursor>("Cursor", TypeInfo_TCursor, crDefault),
    OrdProperty<&TControl::Enabled, &TControl::SetEnabled>("Enabled", TypeInfo_Boolean, true),
    ObjProperty<&TControl::Font>("Font", kFontType),
    StrProperty<&TControl::Hint, &TControl::SetHint>("Hint"),
    OrdProperty<&TControl::ParentColor, &TControl::SetParentColor>("ParentColor", TypeInfo_Boolean, true),
    OrdProperty<&TControl::ParentFont, &TControl::SetParentFont>("ParentFont", TypeInfo_Boolean, true),
    OrdProperty<&TControl::ParentShowHint, &TControl::SetParentShowHint>("ParentShowHint", TypeInfo_Boolean, true),
    OrdProperty<&TControl::ShowHint, &TControl::SetShowHint>("ShowHint", TypeInfo_Boolean, false),
    StrProperty<&TControl::Text, &TControl::SetText>("Text"),
    OrdProperty<&TControl::Visible, &TControl::SetVisible>("Visible", TypeInfo_Boolean, true),
    EventProperty<&TControl::OnClick>("OnClick", TypeInfo_TNotifyEvent),
};

const TPropInfo kWinControlProperties[] = {
    OrdProperty<&TWinControl::TabOrder, &TWinControl::SetTabOrder>("TabOrder", TypeInfo_Integer),
    OrdProperty<&TWinControl::TabStop, &TWinControl::SetTabStop>("TabStop", TypeInfo_Boolean),
};

}  // namespace

const TClassInfo TControl::StaticClass{"TControl", &TComponent::StaticClass, nullptr, kControlProperties};
const TClassInfo TWinControl::StaticClass{"TWinControl", &TControl::StaticClass, nullptr, kWinControlProperties};

TControl::TControl(TComponent* AOwner)
    : TComponent(AOwner), impl_(std::make_unique<vcl::detail::ControlImpl>()), font_(std::make_unique<TFont>()) {
  // From here on an edit made directly on the font object comes back to the control, which can
  // then update its widget.
  font_->OnChange = TNotifyEvent::Bind<&TControl::FontChangedHandler>(this);
}

TControl::~TControl() {
  if (parent_ != nullptr) parent_->RemoveControl(this);
  // The widget may already be gone with its parent widget; the guarded pointer is then null.
  delete impl_->Widget.data();
}

// The setters for a single edge or size all come through here, so BoundsChanged is the one hook
// for a move or a resize. A negative size becomes 0 (width -3 is stored as 0), while a negative
// position is kept.
void TControl::SetBounds(int ALeft, int ATop, int AWidth, int AHeight) {
  left_ = ALeft;
  top_ = ATop;
  width_ = std::max(0, AWidth);
  height_ = std::max(0, AHeight);
  BoundsChanged();
}

void TControl::BoundsChanged() {
  CheckUiThread("TControl::SetBounds");
  if (QWidget* w = impl_->Widget) w->setGeometry(left_, top_, width_, height_);
}

void TControl::SetParent(TWinControl* Value) {
  if (Value == parent_) return;
  CheckUiThread("TControl::SetParent");
  // Walks up from the new parent to refuse a cycle before anything is changed. If A holds B and B
  // holds C, giving A the parent C visits C, B and then A, and throws.
  for (TWinControl* p = Value; p != nullptr; p = p->Parent()) {
    if (p == this) throw Exception(Name() + " cannot be its own parent");
  }
  if (parent_ != nullptr) parent_->RemoveControl(this);
  parent_ = Value;
  if (QWidget* w = impl_->Widget) {
    // Qt hides a widget when its parent changes and moves it to the corner of the new one, so
    // position and visibility are applied again afterwards.
    w->setParent(Value != nullptr ? vcl::detail::WidgetOf(Value) : nullptr);
    BoundsChanged();
    w->setVisible(visible_);
  }
  // parent_ has to be set by now: InsertControl may call SetTabOrder, which finds the list to work
  // on through Parent().
  if (Value != nullptr) Value->InsertControl(this);
  ParentChanged();
}

void TControl::SetParentComponent(TComponent* Value) {
  if (Value == nullptr) {
    SetParent(nullptr);
    return;
  }
  // The cast below is unchecked, so the class is tested first.
  if (!Value->InheritsFrom(TWinControl::StaticClass)) {
    throw Exception(Value->Name() + " (" + Value->ClassName() + ") cannot hold the control " + Name());
  }
  SetParent(static_cast<TWinControl*>(Value));
}

void TControl::ParentChanged() {
  // A control taken off its parent keeps the font and colour it had last.
  if (parent_ == nullptr) return;
  if (parentFont_) ParentFontChanged();
  if (parentColor_) ParentColorChanged();
  UpdateHintShown();
}

void TControl::SetVisible(bool Value) {
  if (Value == visible_) return;
  CheckUiThread("TControl::SetVisible");
  visible_ = Value;
  // A Qt widget without a parent would open as a window of its own, so only the wish is stored
  // until there is a parent. Forms rely on this and show their widget themselves.
  if (QWidget* w = impl_->Widget; w != nullptr && parent_ != nullptr) w->setVisible(Value);
}

void TControl::SetEnabled(bool Value) {
  if (Value == enabled_) return;
  CheckUiThread("TControl::SetEnabled");
  enabled_ = Value;
  if (QWidget* w = impl_->Widget) w->setEnabled(Value);
}

void TControl::SetText(const AnsiString& Value) {
  if (Value == text_) return;
  CheckUiThread("TControl::SetText");
  text_ = Value;
  TextChanged();
}

void TControl::TextChanged() {}

void TControl::FontChangedHandler(TObject*) {
  // A change made on the font itself ends the link to the parent's font. One that arrives while
  // the parent's font is being copied in does not.
  if (!applyingParentFont_) parentFont_ = false;
  FontChanged();
}

void TControl::FontChanged() {
  CheckUiThread("TControl font change");
  QWidget* w = impl_->Widget;
  if (w == nullptr) return;
  w->setFont(vcl::detail::ToQFont(*font_));
  // A QFont carries no colour, so the colour goes into the palette. Three roles are set because
  // different kinds of widget draw their text with different ones.
  QPalette pal = w->palette();
  const QColor c = vcl::detail::ToQColor(font_->Color());
  pal.setColor(QPalette::WindowText, c);
  pal.setColor(QPalette::Text, c);
  pal.setColor(QPalette::ButtonText, c);
  w->setPalette(pal);
}

void TControl::SetParentFont(bool Value) {
  parentFont_ = Value;
  if (Value) ParentFontChanged();
}

void TControl::ParentFontChanged() {
  if (parent_ == nullptr || !parentFont_) return;
  // While this flag is up, FontChangedHandler leaves parentFont_ on. Without it the first copy
  // from the parent would cut the control off from later ones.
  applyingParentFont_ = true;
  font_->Assign(*parent_->Font());
  applyingParentFont_ = false;
}

void TControl::SetColor(TColor Value) {
  // Cleared even when the colour stays the same: setting the parent's present colour explicitly
  // pins it, and later changes of the parent no longer reach this control.
  parentColor_ = false;
  if (Value == color_) return;
  color_ = Value;
  ColorChanged();
}

void TControl::SetParentColor(bool Value) {
  parentColor_ = Value;
  if (Value) ParentColorChanged();
}

void TControl::ParentColorChanged() {
  if (parent_ == nullptr || !parentColor_) return;
  // An equal colour ends the descent here, so the children are not visited for nothing.
  if (parent_->Color() == color_) return;
  color_ = parent_->Color();
  ColorChanged();
}

// A plain control is drawn on its parent's background, which carries the same colour.
void TControl::ColorChanged() {}

void TControl::SetCursor(TCursor Value) {
  if (Value == cursor_) return;
  CheckUiThread("TControl::SetCursor");
  cursor_ = Value;
  QWidget* w = impl_->Widget;
  if (w == nullptr) return;
  switch (Value) {
    case crHandPoint: w->setCursor(Qt::PointingHandCursor); break;
    case crIBeam: w->setCursor(Qt::IBeamCursor); break;
    case crArrow: w->setCursor(Qt::ArrowCursor); break;
    // crDefault and numbers without a case of their own drop the widget's cursor, and Qt then
    // shows that of the parent widget.
    default: w->unsetCursor(); break;
  }
}

void TControl::SetHint(const AnsiString& Value) {
  hint_ = Value;
  UpdateHintShown();
}

void TControl::SetShowHint(bool Value) {
  showHint_ = Value;
  // An explicit setting takes precedence over the parent's. Turning ParentShowHint back on leaves
  // showHint_ as it is, so the own setting counts again if the link is cut later.
  parentShowHint_ = false;
  UpdateHintShown();
}

void TControl::SetParentShowHint(bool Value) {
  parentShowHint_ = Value;
  UpdateHintShown();
}

bool TControl::EffectiveShowHint() const {
  // Climbs until a control has ParentShowHint off or has no parent, and the showHint_ found there
  // decides. A button that follows its form, itself without a parent, thus gets the form's
  // ShowHint.
  if (parentShowHint_ && parent_ != nullptr) return parent_->EffectiveShowHint();
  return showHint_;
}

void TControl::UpdateHintShown() {
  QWidget* w = impl_->Widget;
  if (w == nullptr) return;
  w->setToolTip(EffectiveShowHint() ? vcl::detail::ToQString(hint_) : QString());
}

void TControl::SetAlign(TAlign Value) { align_ = Value; }

void TControl::Click() {
  if (OnClick) OnClick(this);
}

// TWinControl.

TWinControl::TWinControl(TComponent* AOwner) : TControl(AOwner) {}

TWinControl::~TWinControl() {
  // Children owned elsewhere lose their parent; their widgets go with this one's.
  for (TControl* c : controls_) c->parent_ = nullptr;
}

void TWinControl::InsertControl(TControl* Control) {
  controls_.push_back(Control);
  if (Control->InheritsFrom(TWinControl::StaticClass)) {
    auto* w = static_cast<TWinControl*>(Control);
    // A position asked for before there was a parent is honoured now. With [a, b] in the list and
    // a wish of 0, the control is appended and then moved, giving [w, a, b].
    const int wanted = w->pendingTabOrder_;
    tabOrder_.push_back(w);
    if (wanted >= 0) w->SetTabOrder(wanted);
    ApplyTabOrder();
  }
}

void TWinControl::RemoveControl(TControl* Control) {
  std::erase(controls_, Control);
  if (Control->InheritsFrom(TWinControl::StaticClass)) {
    auto* w = static_cast<TWinControl*>(Control);
    // The old position meant something only among the old siblings. Under a new parent the control
    // goes to the end unless a new wish is set.
    w->pendingTabOrder_ = -1;
    std::erase(tabOrder_, w);
    ApplyTabOrder();
  }
}

int TWinControl::TabOrder() const {
  // Without a parent this is the stored wish, or -1 if there is none.
  if (Parent() == nullptr) return pendingTabOrder_;
  const auto& list = Parent()->tabOrder_;
  auto it = std::find(list.begin(), list.end(), this);
  return it == list.end() ? -1 : static_cast<int>(it - list.begin());
}

void TWinControl::SetTabOrder(int Value) {
  pendingTabOrder_ = Value;
  TWinControl* p = Parent();
  if (p == nullptr) return;
  auto& list = p->tabOrder_;
  // Taken out first, so Value counts positions among the others. In [a, b, c], moving a to 2 gives
  // [b, c] and then [b, c, a]. A negative or too large value means the end.
  std::erase(list, this);
  const std::size_t at = Value < 0 ? list.size() : std::min(static_cast<std::size_t>(Value), list.size());
  list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), this);
  p->ApplyTabOrder();
}

void TWinControl::SetTabStop(bool Value) {
  tabStop_ = Value;
  // StrongFocus takes the focus by Tab and by click, ClickFocus by click only. The control keeps
  // its place in tabOrder_ either way, so turning the stop on again restores its position.
  if (QWidget* w = Impl().Widget) w->setFocusPolicy(Value ? Qt::StrongFocus : Qt::ClickFocus);
  if (Parent() != nullptr) Parent()->ApplyTabOrder();
}

std::vector<TWinControl*> TWinControl::TabList() const {
  std::vector<TWinControl*> r;
  for (TWinControl* c : tabOrder_) {
    if (c->TabStop()) r.push_back(c);
  }
  return r;
}

void TWinControl::ApplyTabOrder() {
  const std::vector<TWinControl*> list = TabList();
  // Qt is told the order in pairs, from front to back: [a, b, c] becomes (a, b) and then (b, c). A
  // pair in which a widget is missing is passed over.
  for (std::size_t i = 1; i < list.size(); ++i) {
    QWidget* a = vcl::detail::WidgetOf(list[i - 1]);
    QWidget* b = vcl::detail::WidgetOf(list[i]);
    if (a != nullptr && b != nullptr) QWidget::setTabOrder(a, b);
  }
}

bool TWinControl::Focused() const {
  const QWidget* w = Impl().Widget;
  return w != nullptr && w->hasFocus();
}

void TWinControl::SetFocus() {
  CheckUiThread("TWinControl::SetFocus");
  if (QWidget* w = Impl().Widget) w->setFocus(Qt::OtherFocusReason);
}

void TWinControl::TextChanged() {}

void TWinControl::FontChanged() {
  TControl::FontChanged();
  // The own font is already up to date here, as the children copy from it. A child with a font of
  // its own ignores the call, which also ends the descent into its children.
  for (TControl* c : controls_) c->ParentFontChanged();
}

// A windowed control fills its own area (an edit field, a list) with its colour.
void TWinControl::ColorChanged() {
  if (QWidget* w = Impl().Widget) {
    QPalette pal = w->palette();
    pal.setColor(QPalette::Base, vcl::detail::ToQColor(Color()));
    w->setPalette(pal);
  }
  for (TControl* c : controls_) c->ParentColorChanged();
}
