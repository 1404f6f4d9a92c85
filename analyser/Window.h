#pragma once
// The ZORVEN Analyser window: the port, the tempo with its uncertainty and the state, the
// transport, the jitter and the counts, two live charts and the events, from the Views that
// the runner publishes. Everything here runs on the UI thread.

#include <QElapsedTimer>
#include <QMainWindow>

#include "analyser/PortLister.h"
#include "analyser/Runner.h"

class QComboBox;
class QLabel;
class QListWidget;

namespace analyser {

class PhaseChart;
class HistogramChart;

class Window final : public QMainWindow {
 public:
  explicit Window(QWidget* Parent = nullptr);
  ~Window() override;

  /// Listens to Port (as the probe takes it: full name, unique part, number; empty: our own).
  void Listen(const std::string& Port);
  /// Replays a recording into the window.
  void Open(const std::string& Path);
  /// The newest View taken in now (done as each is published: up to 30 a second while the
  /// window can be seen): its phase chart drawn, its figures and histogram 4 times a second
  /// and at once when something happened.
  void Refresh();
  /// Saves the session's report (as zorven-probe writes it) to Path; what became of it is said
  /// at the window's foot.
  void SaveReport(const std::string& Path, bool Csv);
  /// Shows V: what Refresh does with the View it takes.
  void Show(const View& V);
  const View& Shown() { return runner_.Views().Front(); }
  /// The session last begun: Shown() is of it once its Session is this.
  std::uint64_t Begun() const { return runner_.Started(); }
  /// Opens the port list for a choice (a window started without a port).
  void OfferPorts();

 protected:
  void showEvent(QShowEvent* e) override;
  void hideEvent(QHideEvent* e) override;
  void changeEvent(QEvent* e) override;

 private:
  bool Seen() const;
  /// Tells the runner whether the window can be seen.
  void Watch();
  void ShowCharts(const View& V, bool All);
  void Begin(session::Settings S, const std::string& What);
  void FillPorts();
  void ShowState(analysis::FitState S);
  void ChooseTyped();
  void OpenChosen();
  void RecordChosen();
  void SavePicture();
  void SaveReportChosen();
  void CopyEvents();

  Runner runner_;
  PortLister ports_;
  QComboBox* port_ = nullptr;
  QLabel* tempo_ = nullptr;
  QLabel* detail_ = nullptr;
  QLabel* state_ = nullptr;
  QLabel* noise_ = nullptr;
  QLabel* transport_ = nullptr;
  QLabel* jitter_ = nullptr;
  QLabel* counts_ = nullptr;
  QLabel* said_ = nullptr;
  QListWidget* events_ = nullptr;
  PhaseChart* phase_ = nullptr;
  HistogramChart* histogram_ = nullptr;

  std::string listeningTo_;  // the port of the session running, as asked ("" our own)
  // What the figures last shown were of.
  std::uint64_t shownSession_ = 0, shownEver_ = 0;
  bool shownRunning_ = false;
  std::string shownSaid_;
  analysis::FitState shownState_ = analysis::FitState::Waiting;
  QElapsedTimer figuresAge_;
};

}  // namespace analyser
