#pragma once
// Inside the class library: the Qt widgets behind the controls. Only the library's own sources
// and its tests include this header.

#include <QColor>
#include <QFont>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <memory>

#include "vcl/Controls.h"
#include "vcl/Forms.h"

class QApplication;
class QEventLoop;
class QSocketNotifier;

namespace vcl::detail {

struct ControlImpl {
  QPointer<QWidget> Widget;
  /// A form shown modally: the loop that ShowModal runs until the form closes.
  QEventLoop* ModalLoop = nullptr;
};

struct ApplicationImpl {
  std::unique_ptr<QApplication> App;
  std::unique_ptr<QSocketNotifier> QueueNotifier;
};

inline QWidget* WidgetOf(const TControl* Control) { return Control->Impl().Widget.data(); }

QString ToQString(const AnsiString& S);
AnsiString FromQString(const QString& S);
QColor ToQColor(TColor Color);
/// The Qt font for a library font: the face resolved to an installed one, the pixel size from
/// the library's height (negative: em height; positive: cell height).
QFont ToQFont(const TFont& Font);

/// Runs a handler of a UI event: an exception that escapes it is shown by the application's
/// exception display, and the event loop goes on.
template <class F>
void Dispatch(F&& Handler);

void DispatchException(const std::exception* E);

template <class F>
void Dispatch(F&& Handler) {
  try {
    Handler();
  } catch (const std::exception& e) {
    DispatchException(&e);
  } catch (...) {
    DispatchException(nullptr);
  }
}

/// Aborts with a message when called off the UI thread (once the application exists): controls
/// belong to the UI thread.
void CheckUiThread(const char* What);

}  // namespace vcl::detail
