/*
 * Supplies the tables through which colours and fonts are read and set by name, and implements the
 * font's change tracking. The identifier tables feed the type infos, and the font's property table
 * refers to those in turn. Each stored attribute's setter ignores an equal value and otherwise
 * stores the new one before Changed raises OnChange, so a handler sees the font already updated.
 * Point size is not stored but converted to and from the height.
 */
#include "vcl/Graphics.h"

#include <cmath>

namespace {

constexpr TIdentMapEntry kColorIdents[] = {
    {clBlack, "clBlack"},     {clRed, "clRed"},         {clTeal, "clTeal"},
    {clGreen, "clGreen"},     {clLime, "clLime"},       {clPurple, "clPurple"},
    {clBlue, "clBlue"},       {clWhite, "clWhite"},     {clBtnFace, "clBtnFace"},
    {clWindow, "clWindow"},   {clWindowText, "clWindowText"},
};

// The values are bit positions, not masks: fsUnderline is 2 here and 1 << 2 = 4 in a TFontStyles.
constexpr TIdentMapEntry kFontStyleIdents[] = {
    {0, "fsBold"}, {1, "fsItalic"}, {2, "fsUnderline"}, {3, "fsStrikeOut"}};

constexpr TIdentMapEntry kCharsetIdents[] = {{ANSI_CHARSET, "ANSI_CHARSET"}, {DEFAULT_CHARSET, "DEFAULT_CHARSET"}};

}  // namespace

// The range reaches below zero because system colours have the high byte 0xFF: clBtnFace,
// 0xFF00000F, is -16777201 as a TColor.
const TTypeInfo TypeInfo_TColor{TTypeKind::Integer, "TColor", kColorIdents, INT32_MIN, INT32_MAX};
const TTypeInfo TypeInfo_TFontStyles{TTypeKind::Set, "TFontStyles", kFontStyleIdents};
const TTypeInfo TypeInfo_TFontCharset{TTypeKind::Integer, "TFontCharset", kCharsetIdents, 0, 255};

TColor ColorToRGB(TColor Color) {
  switch (Color) {
    case clBtnFace: return RGB(240, 240, 240);
    case clWindow: return RGB(255, 255, 255);
    case clWindowText: return RGB(0, 0, 0);
    default: return Color & 0x00FFFFFF;
  }
}

namespace {

const TPropInfo kFontProperties[] = {
    OrdProperty<&TFont::Charset, &TFont::SetCharset>("Charset", TypeInfo_TFontCharset, DEFAULT_CHARSET),
    OrdProperty<&TFont::Color, &TFont::SetColor>("Color", TypeInfo_TColor, clWindowText),
    OrdProperty<&TFont::Height, &TFont::SetHeight>("Height", TypeInfo_Integer, -11),
    StrProperty<&TFont::Name, &TFont::SetName>("Name"),
    OrdProperty<&TFont::Size, &TFont::SetSize>("Size", TypeInfo_Integer, 8),
    OrdProperty<&TFont::Style, &TFont::SetStyle>("Style", TypeInfo_TFontStyles, 0),
};

}  // namespace

const TClassInfo TFont::StaticClass{"TFont", &TPersistent::StaticClass, nullptr, kFontProperties};

TFont::TFont() = default;

void TFont::SetName(const AnsiString& Value) {
  if (Value == name_) return;
  name_ = Value;
  Changed();
}

void TFont::SetHeight(int Value) {
  if (Value == height_) return;
  height_ = Value;
  Changed();
}

// Points at 96 pixels per inch: 72 points an inch.
int TFont::Size() const { return static_cast<int>(std::lround(-height_ * 72.0 / 96.0)); }

// Rounds to whole pixels and negates, since a negative height is an em height: 8 points give
// 10.67, stored as -11, which Size turns back from 8.25 into 8.
void TFont::SetSize(int Value) { SetHeight(-static_cast<int>(std::lround(Value * 96.0 / 72.0))); }

void TFont::SetColor(TColor Value) {
  if (Value == color_) return;
  color_ = Value;
  Changed();
}

void TFont::SetStyle(TFontStyles Value) {
  if (Value == style_) return;
  style_ = Value;
  Changed();
}

void TFont::SetCharset(TFontCharset Value) {
  if (Value == charset_) return;
  charset_ = Value;
  Changed();
}

void TFont::Assign(const TFont& Source) {
  // Also covers assigning a font to itself; OnChange is not raised when nothing differs.
  if (SameAs(Source)) return;
  name_ = Source.name_;
  height_ = Source.height_;
  color_ = Source.color_;
  style_ = Source.style_;
  charset_ = Source.charset_;
  Changed();
}

bool TFont::SameAs(const TFont& Other) const {
  return name_ == Other.name_ && height_ == Other.height_ && color_ == Other.color_ && style_ == Other.style_ &&
         charset_ == Other.charset_;
}

void TFont::Changed() {
  if (OnChange) OnChange(this);
}
