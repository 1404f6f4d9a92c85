/*
 * Gives each form a top-level Qt window and runs the application around the forms, from the start
 * of Qt to the freeing of the last component. Initialize has to come before the first form,
 * because Qt demands a QApplication before any widget. A form's constructor creates its widget at
 * once, and the other methods use it without a null check. Run shows the main form, stays in the
 * event loop until Terminate, and then destroys the components while Qt still exists. Work queued
 * in UiQueue reaches the UI thread through a notifier in the same loop.
 */
#include "vcl/Forms.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QIcon>
#include <QMessageBox>
#include <QPixmap>
#include <QScreen>
#include <QSocketNotifier>
#include <QStyle>
#include <QStyleFactory>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <utility>
#include <vector>

#include "vcl/StdCtrls.h"
#include "vcl/UiQueue.h"
#include "vcl/detail/RuntimeDir.h"
#include "vcl/detail/Widgets.h"

using vcl::detail::CheckUiThread;
using vcl::detail::Dispatch;
using vcl::detail::ToQString;

namespace vcl::detail {

bool UsableRuntimeDir(const char* Path) {
  // A directory left by an earlier run is fine, so EEXIST goes on to the checks below.
  if (mkdir(Path, 0700) != 0 && errno != EEXIST) return false;
  // Opened without following a link, then checked on what was opened: no one can swap the
  // directory between the check and the use.
  const int fd = open(Path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  // Group and others must have no rights at all: mode 0700 & 077 is 0 and passes, while 0755 & 077
  // leaves 055 and fails.
  const bool ours = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
  close(fd);
  return ours;
}

std::span<const TClassInfo* const> StandardClasses() {
  // The array holds only addresses, so it can be used even before the class records themselves
  // have been initialized.
  static const TClassInfo* const classes[] = {&TLabel::StaticClass, &TComboBox::StaticClass, &TButton::StaticClass,
                                              &TMemo::StaticClass};
  return classes;
}

}  // namespace vcl::detail

namespace {

constexpr TIdentMapEntry kBorderStyleIdents[] = {{bsNone, "bsNone"},     {bsSingle, "bsSingle"},
                                                 {bsSizeable, "bsSizeable"}, {bsDialog, "bsDialog"},
                                                 {bsToolWindow, "bsToolWindow"}, {bsSizeToolWin, "bsSizeToolWin"}};
// For a set the table lists element numbers, 0 to 3, whereas the form code tests masks such as
// biSystemMenu.
constexpr TIdentMapEntry kBorderIconIdents[] = {
    {0, "biSystemMenu"}, {1, "biMinimize"}, {2, "biMaximize"}, {3, "biHelp"}};
constexpr TIdentMapEntry kPositionIdents[] = {{poDesigned, "poDesigned"},
                                              {poDefault, "poDefault"},
                                              {poDefaultPosOnly, "poDefaultPosOnly"},
                                              {poDefaultSizeOnly, "poDefaultSizeOnly"},
                                              {poScreenCenter, "poScreenCenter"}};

}  // namespace

const TTypeInfo TypeInfo_TFormBorderStyle = EnumType<TFormBorderStyle>("TFormBorderStyle", kBorderStyleIdents);
const TTypeInfo TypeInfo_TBorderIcons{TTypeKind::Set, "TBorderIcons", kBorderIconIdents};
const TTypeInfo TypeInfo_TPosition = EnumType<TPosition>("TPosition", kPositionIdents);

namespace {

// The top-level widget of a form. Closing from the caption goes through the form, which decides
// whether the window hides or the application ends.
class FormWidget final : public QWidget {
 public:
  explicit FormWidget(TForm* owner) : QWidget(nullptr, Qt::Window), owner_(owner) {}

 protected:
  void closeEvent(QCloseEvent* e) override {
    // Qt would hide the window itself on an accepted event. Ignoring it leaves the decision to
    // TForm::Close, which for a modal form only ends the loop.
    e->ignore();
    Dispatch([owner = owner_] { owner->Close(); });
  }

 private:
  TForm* owner_;
};

// Visible is listed again with false because a form starts hidden, unlike other controls.
const TPropInfo kFormProperties[] = {
    OrdProperty<&TForm::BorderIcons, &TForm::SetBorderIcons>("BorderIcons", TypeInfo_TBorderIcons,
                                                            biSystemMenu | biMinimize | biMaximize),
    OrdProperty<&TForm::BorderStyle, &TForm::SetBorderStyle>("BorderStyle", TypeInfo_TFormBorderStyle, bsSizeable),
    OrdProperty<&TForm::ClientHeight, &TForm::SetClientHeight>("ClientHeight", TypeInfo_Integer),
    OrdProperty<&TForm::ClientWidth, &TForm::SetClientWidth>("ClientWidth", TypeInfo_Integer),
    OrdProperty<&TForm::PixelsPerInch, &TForm::SetPixelsPerInch>("PixelsPerInch", TypeInfo_Integer, 96),
    OrdProperty<&TForm::Position, &TForm::SetPosition>("Position", TypeInfo_TPosition, poDesigned),
    OrdProperty<&TForm::TextHeight, &TForm::SetTextHeight>("TextHeight", TypeInfo_Integer, 13),
    OrdProperty<&TForm::Visible, &TForm::SetVisible>("Visible", TypeInfo_Boolean, false),
    EventProperty<&TForm::OnCreate>("OnCreate", TypeInfo_TNotifyEvent),
};

}  // namespace

const TClassInfo TForm::StaticClass{"TForm", &TWinControl::StaticClass, nullptr, kFormProperties};

TForm::TForm(TComponent* AOwner) : TWinControl(AOwner) {
  // The widget comes first, as the calls after it write to it. They push the initial values of the
  // fields by hand, since no setter has run yet.
  Impl().Widget = new FormWidget(this);
  SetVisible(false);
  ApplyWindowFlags();
  FontChanged();
  ColorChanged();
}

TForm::~TForm() {
  StopNonVisualComponents();
  // Done here and not left to the base destructors: ~TControl deletes the window, and with it the
  // child widgets, before ~TComponent would free the components.
  DestroyComponents();
  // Otherwise Run and Close would go on using a pointer to a form that is gone.
  if (Application->mainForm_ == this) Application->mainForm_ = nullptr;
}

void TForm::BeforeDestruction() {
  StopNonVisualComponents();
  vcl::UiQueue::Drop(this);
}

void TForm::StopNonVisualComponents() {
  // Reached from BeforeDestruction and again from the destructor; the second call does nothing.
  if (stoppedComponents_) return;
  stoppedComponents_ = true;
  // Runs backwards because a freed component leaves the list, which does not shift the entries
  // before it. If freeing entry 4 leaves only two components, 3 and 2 are skipped and the loop
  // goes on at 1. Controls stay for DestroyComponents.
  for (int i = ComponentCount() - 1; i >= 0; --i) {
    if (i >= ComponentCount()) continue;  // a destructor may free siblings
    TComponent* c = Components(i);
    if (!c->InheritsFrom(TControl::StaticClass)) c->Free();
  }
}

void TForm::InitInheritedComponent() {
  // The description is found under the upper-cased name of the actual class. ClassName gives that
  // only once the derived constructor is running or done, so the TForm constructor cannot do this
  // step.
  ReadComponentRes(this, UpperCase(ClassName()));
  // Raised after reading, when the components exist and the events are bound.
  if (OnCreate) OnCreate(this);
}

void TForm::SetClientWidth(int Value) {
  clientWidth_ = std::max(0, Value);
  ApplyClientSize();
}

void TForm::SetClientHeight(int Value) {
  clientHeight_ = std::max(0, Value);
  ApplyClientSize();
}

// Left and Top place the window's frame on the screen; Width and Height without a client size
// are taken as the client size.
void TForm::BoundsChanged() {
  CheckUiThread("TForm bounds");
  QWidget* w = Impl().Widget;
  if (position_ == poDesigned) w->move(Left(), Top());
  // Both sizes must be positive: a Width of 300 alone does nothing, and a Height of 200 after it
  // makes the client area 300 x 200. From then on a client size exists and this branch is passed
  // over.
  if (clientWidth_ == 0 && clientHeight_ == 0 && Width() > 0 && Height() > 0) {
    clientWidth_ = Width();
    clientHeight_ = Height();
    ApplyClientSize();
  }
}

void TForm::ApplyClientSize() {
  CheckUiThread("TForm client size");
  QWidget* w = Impl().Widget;
  const bool fixed = borderStyle_ != bsSizeable && borderStyle_ != bsSizeToolWin;
  if (fixed) {
    w->setFixedSize(clientWidth_, clientHeight_);
  } else {
    // setFixedSize had set the minimum and maximum to the same size. Both limits are lifted before
    // the resize, which Qt would otherwise clamp to them.
    w->setMinimumSize(0, 0);
    w->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    w->resize(clientWidth_, clientHeight_);
  }
}

void TForm::SetBorderStyle(TFormBorderStyle Value) {
  borderStyle_ = Value;
  ApplyWindowFlags();
  // Whether the size is fixed depends on the border style, so it is applied again after a change.
  ApplyClientSize();
}

void TForm::SetBorderIcons(TBorderIcons Value) {
  borderIcons_ = Value;
  ApplyWindowFlags();
}

void TForm::SetPosition(TPosition Value) {
  position_ = Value;
  // Going back to poDesigned moves the window to the stored Left and Top. Centring waits for Show.
  BoundsChanged();
}

void TForm::ApplyWindowFlags() {
  CheckUiThread("TForm border");
  QWidget* w = Impl().Widget;
  // CustomizeWindowHint turns off Qt's default decorations, so the window gets only the ones named
  // here. Minimize and maximize also need the system menu: without biSystemMenu, biMinimize has no
  // effect.
  Qt::WindowFlags f = Qt::CustomizeWindowHint | Qt::WindowTitleHint;
  const bool system = (borderIcons_ & biSystemMenu) != 0;
  if (system) f |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
  switch (borderStyle_) {
    // Assigned, not added, so that the title and button hints set above are dropped.
    case bsNone: f = Qt::Window | Qt::FramelessWindowHint; break;
    case bsDialog: f |= Qt::Dialog; break;
    case bsToolWindow:
    case bsSizeToolWin: f |= Qt::Tool; break;
    case bsSingle:
    case bsSizeable:
      f |= Qt::Window;
      if (system && (borderIcons_ & biMinimize)) f |= Qt::WindowMinimizeButtonHint;
      if (system && (borderIcons_ & biMaximize)) f |= Qt::WindowMaximizeButtonHint;
      break;
  }
  // setWindowFlags hides the window, so one that was on screen has to be shown again.
  const bool shown = w->isVisible();
  w->setWindowFlags(f);
  if (shown) w->show();
}

void TForm::TextChanged() { Impl().Widget->setWindowTitle(ToQString(Caption())); }

void TForm::ColorChanged() {
  QWidget* w = Impl().Widget;
  QPalette pal = w->palette();
  pal.setColor(QPalette::Window, vcl::detail::ToQColor(Color()));
  w->setPalette(pal);
  // The Window colour set above is painted only when the widget fills its own background.
  w->setAutoFillBackground(true);
  TWinControl::ColorChanged();
}

void TForm::Show() {
  CheckUiThread("TForm::Show");
  QWidget* w = Impl().Widget;
  // For a form without a parent this only records the state; the widget is shown further down.
  SetVisible(true);
  if (position_ == poScreenCenter) {
    if (const QScreen* s = QGuiApplication::primaryScreen()) {
      const QRect r = s->availableGeometry();
      // Centres the client area and does not count the frame. On a free area of 1920 x 1040 the
      // centre is (959, 519), so a 400 x 300 form goes to (759, 369).
      w->move(r.center() - QPoint(clientWidth_ / 2, clientHeight_ / 2));
    }
  }
  // Has to be read before show(). It is true whenever a hidden form opens, so the focus is set
  // again each time the form is reopened.
  const bool first = !w->isVisible();
  w->show();
  // The offscreen platform (tests) has no stacking or activation to ask for.
  if (QGuiApplication::platformName() != QLatin1String("offscreen")) {
    w->raise();
    w->activateWindow();
  }
  if (first) {
    // The control first in the tab order has the focus when the window opens.
    const std::vector<TWinControl*> tabs = TabList();
    if (!tabs.empty()) tabs.front()->SetFocus();
  }
}

void TForm::Hide() {
  CheckUiThread("TForm::Hide");
  SetVisible(false);
  Impl().Widget->hide();
}

void TForm::Close() {
  if (modal_) {
    // Closing from the caption without a choice counts as Cancel; a result already set is kept.
    // ShowModal hides the window after its loop has ended.
    if (modalResult_ == mrNone) modalResult_ = mrCancel;
    if (QEventLoop* loop = Impl().ModalLoop) loop->quit();
    return;
  }
  Hide();
  // Closing hides a form and does not free it, so it can be shown again. Only the main form ends
  // the application.
  if (Application->MainForm() == this) Application->Terminate();
}

TModalResult TForm::ShowModal() {
  CheckUiThread("TForm::ShowModal");
  QWidget* w = Impl().Widget;
  if (modal_ || w->isVisible()) throw Exception("Cannot make a visible window modal");
  modal_ = true;
  modalResult_ = mrNone;
  // Qt applies a change of modality only to a hidden window, so this precedes Show and is undone
  // after Hide.
  w->setWindowModality(Qt::ApplicationModal);
  Show();
  QEventLoop loop;
  // Close and SetModalResult end the loop through this pointer. It is cleared right after exec
  // because the loop is a local variable.
  Impl().ModalLoop = &loop;
  loop.exec(QEventLoop::DialogExec);
  Impl().ModalLoop = nullptr;
  Hide();
  w->setWindowModality(Qt::NonModal);
  modal_ = false;
  return modalResult_;
}

void TForm::SetModalResult(TModalResult Value) {
  modalResult_ = Value;
  // Setting mrNone on a modal form keeps it open, and on a form that is not modal the value is
  // only stored.
  if (modal_ && Value != mrNone) {
    if (QEventLoop* loop = Impl().ModalLoop) loop->quit();
  }
}

std::uintptr_t TForm::Handle() const {
  const QWidget* w = Impl().Widget;
  // winId() would make Qt create the native window just to answer, so 0 is returned until it
  // exists.
  return w->testAttribute(Qt::WA_WState_Created) ? static_cast<std::uintptr_t>(w->winId()) : 0;
}

// TApplication.

namespace {

const TPropInfo kApplicationProperties[] = {
    StrProperty<&TApplication::Title, &TApplication::SetTitle>("Title"),
};

QtMessageHandler previousHandler = nullptr;
// While the platform starts, Qt's messages are held back: if it cannot start, the first of them
// says why (for instance "could not connect to display :1"), and that is all the user needs.
bool starting = false;
std::vector<std::pair<QtMsgType, QString>> startMessages;

// Qt ends the process with a core dump when its platform cannot start (no display to connect
// to). Say so in one line instead, and exit with a failure status.
void MessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type == QtFatalMsg) {
    const QString why = startMessages.empty() ? message : startMessages.front().second;
    std::fprintf(stderr, "zorven: cannot start the display: %s\n",
                 why.section(QLatin1Char('\n'), 0, 0).toLocal8Bit().constData());
    std::fflush(stderr);
    // Ends the process without abort, and so without a core dump. It does not flush streams
    // either, hence the fflush before it.
    std::_Exit(2);
  }
  if (starting) {
    startMessages.emplace_back(type, message);
    return;
  }
  if (previousHandler != nullptr) previousHandler(type, context, message);
}

// Qt warns on every start when the runtime directory is not set (as under a bare X server). A
// directory in /tmp that is not safely ours is not used: the variable stays unset, and Qt warns.
void EnsureRuntimeDir() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  if (dir != nullptr && *dir != '\0') return;
  const AnsiString path = "/tmp/runtime-" + IntToStr(getuid());
  if (vcl::detail::UsableRuntimeDir(path.c_str())) setenv("XDG_RUNTIME_DIR", path.c_str(), 0);
}

// Tests the environment variables only; whether a display answers shows when the QApplication is
// built. "offscreen" needs none, "xcb" needs DISPLAY, "wayland" needs WAYLAND_DISPLAY, and with no
// platform chosen either variable will do.
bool DisplayConfigured() {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  const AnsiString p = platform != nullptr ? platform : "";
  if (!p.empty() && p.rfind("xcb", 0) != 0 && p.rfind("wayland", 0) != 0) return true;  // offscreen, vnc, ...
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
  };
  if (p.rfind("wayland", 0) == 0) return set("WAYLAND_DISPLAY");
  return set("DISPLAY") || (p.empty() && set("WAYLAND_DISPLAY"));
}

}  // namespace

const TClassInfo TApplication::StaticClass{"TApplication", &TComponent::StaticClass, nullptr,
                                           kApplicationProperties};

TApplication::TApplication(TComponent* AOwner)
    : TComponent(AOwner), impl_(std::make_unique<vcl::detail::ApplicationImpl>()) {}

TApplication::~TApplication() {
  // The forms go while Qt still exists.
  DestroyComponents();
}

bool TApplication::Initialized() const { return impl_->App != nullptr; }

void TApplication::Initialize() {
  if (Initialized()) return;
  if (!DisplayConfigured()) throw Exception("Cannot open a display: DISPLAY is not set");
  EnsureRuntimeDir();
  // Installed before the QApplication is made, because a platform that fails to start reports it
  // from inside that constructor.
  previousHandler = qInstallMessageHandler(MessageHandler);
  // Qt keeps references to argc and argv for the life of the application.
  static int argc = 1;
  static char arg0[] = "zorven";
  static char* argv[] = {arg0, nullptr};
  starting = true;
  impl_->App = std::make_unique<QApplication>(argc, argv);
  starting = false;
  // The start succeeded, so the messages held back are passed on in their order. Only type and
  // text were kept, hence the empty context.
  for (const auto& [type, message] : startMessages) {
    if (previousHandler != nullptr) previousHandler(type, QMessageLogContext(), message);
  }
  startMessages.clear();
  QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  // Hiding the last window must not end the loop; TForm::Close decides that through Terminate.
  QApplication::setQuitOnLastWindowClosed(false);
  QGuiApplication::setDesktopFileName(QStringLiteral("zorven"));
  // A title set before Qt existed is applied now.
  if (!title_.empty()) QCoreApplication::setApplicationName(ToQString(title_));
  if (std::optional<std::string_view> icon = FindResource("MAINICON")) {
    QPixmap pixmap;
    if (pixmap.loadFromData(reinterpret_cast<const uchar*>(icon->data()), static_cast<uint>(icon->size()))) {
      QApplication::setWindowIcon(QIcon(pixmap));
    }
  }
  // Needs the QApplication, whose event loop watches the descriptor. Queued work therefore runs on
  // the UI thread, also inside the nested loop of a modal form.
  impl_->QueueNotifier = std::make_unique<QSocketNotifier>(vcl::UiQueue::SignalFd(), QSocketNotifier::Read);
  QObject::connect(impl_->QueueNotifier.get(), &QSocketNotifier::activated, impl_->QueueNotifier.get(),
                   [] { vcl::UiQueue::RunPending(); });
}

void TApplication::SetTitle(const AnsiString& Value) {
  title_ = Value;
  if (Initialized()) QCoreApplication::setApplicationName(ToQString(Value));
}

void TApplication::FormCreated(TForm* Form) {
  // The first form reported becomes the main form, and later ones do not replace it.
  if (mainForm_ == nullptr) mainForm_ = Form;
}

void TApplication::Run() {
  Initialize();
  // quit() has no effect before exec() has started. The terminated_ flag therefore makes a
  // Terminate during the creation of the forms count, and neither the window nor the loop starts.
  if (mainForm_ != nullptr && !terminated_) {
    mainForm_->Show();
    QApplication::exec();
  }
  DestroyComponents();
}

void TApplication::Terminate() {
  terminated_ = true;
  if (Initialized()) QCoreApplication::quit();
}

void TApplication::ProcessMessages() {
  if (Initialized()) QCoreApplication::processEvents(QEventLoop::AllEvents);
  // Called directly as well, so queued work runs even before Initialize has set up the notifier.
  vcl::UiQueue::RunPending();
}

void TApplication::ShowException(const Exception& E) {
  AnsiString message = E.Message();
  // Closes the sentence: "Disk full" becomes "Disk full.", while an empty message stays empty. The
  // result goes to the display hook if there is one, to stderr before Qt is up, and otherwise to a
  // message box.
  if (!message.empty() && message.back() != '.') message += '.';
  if (exceptionDisplay_ != nullptr) {
    exceptionDisplay_(title_, message);
    return;
  }
  if (!Initialized()) {
    std::fprintf(stderr, "%s: %s\n", title_.empty() ? "zorven" : title_.c_str(), message.c_str());
    return;
  }
  QMessageBox box(QMessageBox::Critical, ToQString(title_), ToQString(message), QMessageBox::Ok);
  // Otherwise Qt might take a message containing angle brackets for rich text and not show it as
  // written.
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

void TApplication::HandleException(const std::exception& E) {
  if (const auto* e = dynamic_cast<const Exception*>(&E)) {
    ShowException(*e);
  } else {
    ShowException(Exception(E.what()));
  }
}

// Constructed before main runs, so its constructor leaves Qt alone and Initialize builds the
// QApplication later.
TApplication* const Application = new TApplication(nullptr);
