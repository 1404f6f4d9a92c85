#pragma once
// Colours and fonts.

#include <cstdint>

#include "vcl/Classes.h"

/// A colour as the class library stores it: 0x00BBGGRR for an RGB value, or a system colour
/// (high byte 0xFF, low byte the system colour's index).
using TColor = std::int32_t;
extern const TTypeInfo TypeInfo_TColor;

inline constexpr TColor RGB(Byte R, Byte G, Byte B) { return R | (G << 8) | (B << 16); }

inline constexpr TColor clBlack = RGB(0, 0, 0);
inline constexpr TColor clRed = RGB(255, 0, 0);
inline constexpr TColor clTeal = RGB(0, 128, 128);
inline constexpr TColor clGreen = RGB(0, 128, 0);
inline constexpr TColor clLime = RGB(0, 255, 0);
inline constexpr TColor clPurple = RGB(128, 0, 128);
inline constexpr TColor clBlue = RGB(0, 0, 255);
inline constexpr TColor clWhite = RGB(255, 255, 255);
inline constexpr TColor clBtnFace = static_cast<TColor>(0xFF00000F);
inline constexpr TColor clWindow = static_cast<TColor>(0xFF000005);
inline constexpr TColor clWindowText = static_cast<TColor>(0xFF000008);

/// The RGB value a colour shows as (system colours resolved), 0x00BBGGRR.
TColor ColorToRGB(TColor Color);
inline constexpr Byte GetRValue(TColor C) { return static_cast<Byte>(C & 0xFF); }
inline constexpr Byte GetGValue(TColor C) { return static_cast<Byte>((C >> 8) & 0xFF); }
inline constexpr Byte GetBValue(TColor C) { return static_cast<Byte>((C >> 16) & 0xFF); }

/// Font styles as a set: bit n is element n (fsBold is bit 0).
using TFontStyles = unsigned;
inline constexpr TFontStyles fsBold = 1u << 0;
inline constexpr TFontStyles fsItalic = 1u << 1;
inline constexpr TFontStyles fsUnderline = 1u << 2;
inline constexpr TFontStyles fsStrikeOut = 1u << 3;
extern const TTypeInfo TypeInfo_TFontStyles;

using TFontCharset = Byte;
inline constexpr TFontCharset ANSI_CHARSET = 0;
inline constexpr TFontCharset DEFAULT_CHARSET = 1;
extern const TTypeInfo TypeInfo_TFontCharset;

class TFont : public TPersistent {
 public:
  TFont();
  static const TClassInfo StaticClass;
  const TClassInfo& ClassType() const override { return StaticClass; }

  const AnsiString& Name() const { return name_; }
  void SetName(const AnsiString& Value);
  /// Negative: the character height in pixels without internal leading (the em height).
  /// Positive: the cell height, internal leading included.
  int Height() const { return height_; }
  void SetHeight(int Value);
  /// Size in points at 96 pixels per inch, derived from Height.
  int Size() const;
  void SetSize(int Value);
  TColor Color() const { return color_; }
  void SetColor(TColor Value);
  TFontStyles Style() const { return style_; }
  void SetStyle(TFontStyles Value);
  TFontCharset Charset() const { return charset_; }
  void SetCharset(TFontCharset Value);

  /// Copies every attribute of Source, with one change notification.
  void Assign(const TFont& Source);
  bool SameAs(const TFont& Other) const;

  /// Raised after every change; the owning control applies the font to its widget.
  TNotifyEvent OnChange;

 private:
  void Changed();

  AnsiString name_ = "MS Sans Serif";
  int height_ = -11;
  TColor color_ = clWindowText;
  TFontStyles style_ = 0;
  TFontCharset charset_ = DEFAULT_CHARSET;
};
