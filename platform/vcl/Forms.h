#pragma once
// Forms (the windows) and the application object.

#include <memory>
#include <type_traits>

#include "vcl/Controls.h"

namespace vcl::detail {
struct ApplicationImpl;
}

enum TFormBorderStyle { bsNone, bsSingle, bsSizeable, bsDialog, bsToolWindow, bsSizeToolWin };
extern const TTypeInfo TypeInfo_TFormBorderStyle;

using TBorderIcons = unsigned;
inline constexpr TBorderIcons biSystemMenu = 1u << 0;
inline constexpr TBorderIcons biMinimize = 1u << 1;
inline constexpr TBorderIcons biMaximize = 1u << 2;
inline constexpr TBorderIcons biHelp = 1u << 3;
extern const TTypeInfo TypeInfo_TBorderIcons;

enum TPosition { poDesigned, poDefault, poDefaultPosOnly, poDefaultSizeOnly, poScreenCenter };
extern const TTypeInfo TypeInfo_TPosition;

using TModalResult = int;
inline constexpr TModalResult mrNone = 0;
inline constexpr TModalResult mrOk = 1;
inline constexpr TModalResult mrCancel = 2;

/// A window, built from the form description named after its class in upper case. A derived
/// form's constructor calls InitInheritedComponent, which reads the description, binds the
/// published fields and events, and then raises OnCreate.
class TForm : public TWinControl {
 public:
  explicit TForm(TComponent* AOwner);
  ~TForm() override;
  static const TClassInfo StaticClass;
  const TClassInfo& ClassType() const override { return StaticClass; }

  /// Stops every non-visual component (they are freed here, last created first) while all
  /// controls still exist, so that no timer or port event reaches a control that is going.
  void BeforeDestruction() override;

  int ClientWidth() const { return clientWidth_; }
  void SetClientWidth(int Value);
  int ClientHeight() const { return clientHeight_; }
  void SetClientHeight(int Value);
  TFormBorderStyle BorderStyle() const { return borderStyle_; }
  void SetBorderStyle(TFormBorderStyle Value);
  TBorderIcons BorderIcons() const { return borderIcons_; }
  void SetBorderIcons(TBorderIcons Value);
  TPosition Position() const { return position_; }
  void SetPosition(TPosition Value);
  int PixelsPerInch() const { return pixelsPerInch_; }
  void SetPixelsPerInch(int Value) { pixelsPerInch_ = Value; }
  int TextHeight() const { return textHeight_; }
  void SetTextHeight(int Value) { textHeight_ = Value; }

  void Show();
  void Hide();
  /// Closes as the caption's close button does: the main form ends the application, any other
  /// form is hidden and keeps its state.
  void Close();
  /// Shows the form modally: the other windows take no input until it closes. Returns the
  /// modal result (mrCancel when closed from the caption).
  TModalResult ShowModal();
  TModalResult ModalResult() const { return modalResult_; }
  void SetModalResult(TModalResult Value);
  bool Modal() const { return modal_; }

  TNotifyEvent OnCreate;

  /// The native window id (an X11 window on xcb), 0 before the window exists.
  std::uintptr_t Handle() const;

 protected:
  /// Reads the form description named after the most derived class, then raises OnCreate. A
  /// failure leaves no component behind and rethrows.
  void InitInheritedComponent();
  void TextChanged() override;
  void ColorChanged() override;
  void BoundsChanged() override;

 private:
  friend struct vcl::detail::ApplicationImpl;
  void ApplyWindowFlags();
  void ApplyClientSize();
  void StopNonVisualComponents();

  int clientWidth_ = 0;
  int clientHeight_ = 0;
  TFormBorderStyle borderStyle_ = bsSizeable;
  TBorderIcons borderIcons_ = biSystemMenu | biMinimize | biMaximize;
  TPosition position_ = poDesigned;
  int pixelsPerInch_ = 96;
  int textHeight_ = 13;
  TModalResult modalResult_ = mrNone;
  bool modal_ = false;
  bool stoppedComponents_ = false;
};

class TApplication : public TComponent {
  friend class TForm;

 public:
  explicit TApplication(TComponent* AOwner);
  ~TApplication() override;
  static const TClassInfo StaticClass;
  const TClassInfo& ClassType() const override { return StaticClass; }

  /// Opens the display and prepares the event loop. Throws Exception when no display can be
  /// opened.
  void Initialize();
  bool Initialized() const;
  const AnsiString& Title() const { return title_; }
  /// The application's name on the task bar and the caption of its message boxes.
  void SetTitle(const AnsiString& Value);

  /// Creates a form of class T owned by the application and stores it in Reference. The first
  /// form created becomes the main form.
  template <class T>
  void CreateForm(T*& Reference) {
    static_assert(std::is_base_of_v<TForm, T>);
    Reference = nullptr;
    T* form = new T(this);
    Reference = form;
    FormCreated(form);
  }

  TForm* MainForm() const { return mainForm_; }
  /// Shows the main form and runs the event loop until the main form closes or Terminate is
  /// called; then frees the forms, as the end of the program does.
  void Run();
  void Terminate();
  bool Terminated() const { return terminated_; }
  /// Runs the pending events and queued work once, for tests and modal loops.
  void ProcessMessages();

  /// Shows E's message in a modal error box captioned with the title, with an OK button.
  void ShowException(const Exception& E);
  /// What the message dispatch does with an exception that escapes a UI handler.
  void HandleException(const std::exception& E);

  /// Replaces the error box (tests): the callback gets the caption and the message instead.
  using TExceptionDisplay = void (*)(const AnsiString& Caption, const AnsiString& Message);
  void SetExceptionDisplay(TExceptionDisplay Display) { exceptionDisplay_ = Display; }

  vcl::detail::ApplicationImpl& Impl() const { return *impl_; }

 private:
  void FormCreated(TForm* Form);

  std::unique_ptr<vcl::detail::ApplicationImpl> impl_;
  AnsiString title_;
  TForm* mainForm_ = nullptr;
  bool terminated_ = false;
  TExceptionDisplay exceptionDisplay_ = nullptr;
};

/// The program's one application object.
extern TApplication* const Application;
