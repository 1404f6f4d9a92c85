/*
 * Builds the analyser's window and keeps it in step with the session that runner_ runs. Listen,
 * Open and RecordChosen each fill a session::Settings from Base and hand it to Begin, which starts
 * the session. When the runner's descriptor becomes readable, Refresh takes the newest View and
 * either redraws everything through Show or only the phase chart through ShowCharts. The shown...
 * fields hold what Show last drew: Refresh compares a View with them, and Show works out from them
 * which event rows are new. The port list has a path of its own, from ports_ through FillPorts.
 */
#include "analyser/Window.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QEvent>
#include <QCompleter>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenuBar>
#include <QPushButton>
#include <QSocketNotifier>
#include <QSplitter>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <midi/Midi.h>

#include "analyser/Charts.h"
#include "analyser/PortLister.h"
#include "analyser/Readout.h"
#include "session/Ports.h"
#include "session/Status.h"

namespace analyser {
namespace {

constexpr int kFiguresMs = 250;  // the figures' refresh: 4 times a second
// The row that stands for an empty port name: ChooseTyped turns this text back into "", and Listen
// shows it for "".
const char* const kOwnPort = "our own port (ZORVEN Analyser)";

QString Q(const std::string& s) { return QString::fromStdString(s); }

// Every argument reaches snprintf as a double, so a format may hold only floating-point
// conversions: callers cast their counts and print them with %.0f. Numbers the format does not use
// are ignored, and text past 159 characters is cut off.
std::string Format(const char* format, double a, double b = 0, double c = 0, double d = 0) {
  char out[160];
  std::snprintf(out, sizeof out, format, a, b, c, d);
  return out;
}

session::Settings Base() {
  session::Settings s;
  s.Program = "zorven-analyser";
  s.OwnPortName = "ZORVEN Analyser";
  s.ReportIntervalS = 1;
  return s;
}

}  // namespace

// The widgets get a Qt parent, which deletes them, so the pointers kept as members own nothing.
// runner_ and ports_ are members and exist before this body runs, which the two notifiers below
// need for their descriptors.
Window::Window(QWidget* Parent) : QMainWindow(Parent) {
  setWindowTitle("ZORVEN Analyser");
  auto* central = new QWidget(this);
  auto* column = new QVBoxLayout(central);

  auto* choose = new QHBoxLayout;
  choose->addWidget(new QLabel("Port:", central));
  port_ = new QComboBox(central);
  port_->setEditable(true);
  // Return on a typed name must not add it as a row: the rows are the lister's ports and our own,
  // and FillPorts would take any other out.
  port_->setInsertPolicy(QComboBox::NoInsert);
  port_->setMinimumContentsLength(40);
  port_->setAccessibleName("port");
  // Typed text completes to any port that has it, as the detector window's list does.
  port_->completer()->setCompletionMode(QCompleter::PopupCompletion);
  port_->completer()->setFilterMode(Qt::MatchContains);
  port_->completer()->setCaseSensitivity(Qt::CaseInsensitive);
  choose->addWidget(port_, 1);
  auto* listen = new QPushButton("Listen", central);
  choose->addWidget(listen);
  column->addLayout(choose);

  tempo_ = new QLabel("- BPM", central);
  tempo_->setObjectName("tempo");
  QFont big = tempo_->font();
  big.setPointSize(36);
  big.setBold(true);
  tempo_->setFont(big);
  column->addWidget(tempo_);

  detail_ = new QLabel(central);
  detail_->setObjectName("detail");
  column->addWidget(detail_);

  auto* stateRow = new QHBoxLayout;
  state_ = new QLabel(StateWord(analysis::FitState::Waiting), central);
  state_->setObjectName("state");
  QFont word = state_->font();
  word.setPointSize(16);
  word.setBold(true);
  state_->setFont(word);
  state_->setMinimumWidth(130);
  state_->setAlignment(Qt::AlignCenter);
  // The label already has its word; this call gives it the colour, which otherwise would come only
  // with the first View.
  ShowState(analysis::FitState::Waiting);
  stateRow->addWidget(state_);
  noise_ = new QLabel(central);
  stateRow->addWidget(noise_, 1);
  column->addLayout(stateRow);

  transport_ = new QLabel(central);
  transport_->setObjectName("transport");
  jitter_ = new QLabel(central);
  counts_ = new QLabel(central);
  // Not selectable: a selectable label lays its text out as a whole text document at each
  // change, 4 times a second here (the window's CPU fell by about a sixth without it); the
  // figures are copied from the saved report, the events with Ctrl+C.
  for (QLabel* l : {transport_, jitter_, counts_}) {
    l->setWordWrap(true);
    column->addWidget(l);
  }

  auto* split = new QSplitter(Qt::Horizontal, central);
  auto* charts = new QWidget(split);
  auto* chartColumn = new QVBoxLayout(charts);
  chartColumn->setContentsMargins(0, 0, 0, 0);
  phase_ = new PhaseChart(charts);
  histogram_ = new HistogramChart(charts);
  chartColumn->addWidget(phase_, 3);
  chartColumn->addWidget(histogram_, 2);
  auto* eventsSide = new QWidget(split);
  auto* eventsColumn = new QVBoxLayout(eventsSide);
  eventsColumn->setContentsMargins(0, 0, 0, 0);
  eventsColumn->addWidget(new QLabel("Events, newest first (Ctrl+C copies them):", eventsSide));
  events_ = new QListWidget(eventsSide);
  events_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  events_->setAccessibleName("events");
  eventsColumn->addWidget(events_, 1);
  split->addWidget(charts);
  split->addWidget(eventsSide);
  split->setStretchFactor(0, 3);
  split->setStretchFactor(1, 2);
  column->addWidget(split, 1);

  said_ = new QLabel(central);
  said_->setObjectName("said");
  said_->setWordWrap(true);
  column->addWidget(said_);
  setCentralWidget(central);

  QMenu* file = menuBar()->addMenu("&Session");
  // Starts again on the port last given to Listen. A replay does not change listeningTo_, so after
  // one this goes back to that port, or to our own if none was ever chosen.
  file->addAction("&New session", QKeySequence::New, this, [this] { Listen(listeningTo_); });
  file->addAction("&Open a recording...", QKeySequence::Open, this, [this] { OpenChosen(); });
  file->addAction("&Record to a file...", QKeySequence(Qt::CTRL | Qt::Key_R), this, [this] { RecordChosen(); });
  file->addAction("Save the &report...", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S), this, [this] { SaveReportChosen(); });
  file->addAction("&Save the picture as PNG...", QKeySequence::Save, this, [this] { SavePicture(); });
  file->addSeparator();
  file->addAction("&Quit", QKeySequence::Quit, this, [this] { close(); });
  QMenu* edit = menuBar()->addMenu("&Edit");
  edit->addAction("&Copy the events", QKeySequence::Copy, this, [this] { CopyEvents(); });

  connect(listen, &QPushButton::clicked, this, [this] { ChooseTyped(); });
  connect(port_->lineEdit(), &QLineEdit::returnPressed, this, [this] { ChooseTyped(); });
  // The activated signal comes from a user's choice and not from changes made in code, so the rows
  // FillPorts moves and the text Listen sets start no session.
  connect(port_, &QComboBox::activated, this, [this](int) { ChooseTyped(); });

  // The window wakes when the session has published a View, and not otherwise: a View comes
  // at the charts' pace (up to 30 a second) while the window is watched.
  auto* published = new QSocketNotifier(runner_.PublishedFd(), QSocketNotifier::Read, this);
  connect(published, &QSocketNotifier::activated, this, [this] {
    runner_.Heard();
    Refresh();
  });
  // The port list when the lister has found it changed.
  auto* ports = new QSocketNotifier(ports_.ChangedFd(), QSocketNotifier::Read, this);
  connect(ports, &QSocketNotifier::activated, this, [this] { FillPorts(); });
  // Refresh reads this timer before Show has ever restarted it, and the elapsed time of a
  // QElapsedTimer that was never started is undefined.
  figuresAge_.start();
  resize(900, 720);
}

// The session is stopped while every member still exists; the child widgets go later, in the base
// class's destructor.
Window::~Window() { runner_.Stop(); }

void Window::ShowState(analysis::FitState S) {
  state_->setText(StateWord(S));
  state_->setStyleSheet(QString("color: white; background: %1; border-radius: 4px; padding: 2px 8px;").arg(StateColour(S)));
}

void Window::OfferPorts() {
  port_->setFocus();
  port_->showPopup();
}

void Window::FillPorts() {
  const std::optional<PortList> list = ports_.Changed();
  if (!list) return;
  QStringList names;
  for (const std::string& name : list->Names) names << Q(name);
  // Our own port is put last whatever the lister found, so there is a row to choose even with no
  // MIDI system running.
  names << kOwnPort;
  // Nothing to choose from, and nothing said yet: say why.
  if (!list->AnySystem && listeningTo_.empty() && runner_.Views().Front().Session == 0) {
    said_->setText("No MIDI system is running (no JACK server, no ALSA sequencer): start one, and its ports appear here");
  }
  // The rows that stay are left as they are, so that a list open for a choice, or a name being
  // typed, does not move under the user: the ports gone are taken out, the new put in their
  // places, and what is typed stays as it was.
  const QString typed = port_->currentText();
  const int cursor = port_->lineEdit()->cursorPosition();
  // From the last row to the first, so that taking one out does not shift the rows still to be
  // looked at.
  for (int i = port_->count() - 1; i >= 0; --i) {
    if (!names.contains(port_->itemText(i))) port_->removeItem(i);
  }
  // Before step i, rows 0 to i - 1 already equal the names there. With rows A, C and names A, B,
  // C, step 1 finds C where B belongs, has no B to move, and inserts it, so C is in place for step
  // 2. A port that only changed its place is taken out further down and put in here.
  for (int i = 0; i < names.size(); ++i) {
    if (i >= port_->count() || port_->itemText(i) != names[i]) {
      const int there = port_->findText(names[i], Qt::MatchExactly);
      if (there >= 0) port_->removeItem(there);
      port_->insertItem(i, names[i]);
    }
  }
  // Taking out or inserting rows can change the combo's current row and with it the edit text. The
  // text is set only if it did change, since setting it moves the cursor, which is then put back.
  if (port_->currentText() != typed) {
    port_->setEditText(typed);
    port_->lineEdit()->setCursorPosition(cursor);
  }
}

// An empty or blank field also gives an empty name, and so our own port.
void Window::ChooseTyped() {
  const QString text = port_->currentText().trimmed();
  Listen(text == kOwnPort ? std::string() : text.toStdString());
}

// The rows and their count are cleared together, because Show takes EventsEver - shownEver_ as the
// number of rows to add. Show clears them once more at the first View whose Session differs from
// the one shown.
void Window::Begin(session::Settings S, const std::string& What) {
  events_->clear();
  shownEver_ = 0;
  said_->setText(Q(What));
  runner_.Start(std::move(S));
}

void Window::Listen(const std::string& Port) {
  // "New session" passes listeningTo_ itself as Port, so this may be a self-assignment, which
  // leaves a std::string unchanged.
  listeningTo_ = Port;
  port_->setEditText(Port.empty() ? kOwnPort : Q(Port));
  session::Settings s = Base();
  s.Port = Port;
  Begin(s, Port.empty() ? "Listening on our own port" : "Listening to " + Port);
}

// The port field and listeningTo_ stay as they were, so that a new session after the replay has a
// port to return to.
void Window::Open(const std::string& Path) {
  session::Settings s = Base();
  s.ReplayPath = Path;
  Begin(s, "Replaying " + Path);
}

void Window::OpenChosen() {
  const QString path = QFileDialog::getOpenFileName(this, "Open a recording", QString(), "Recordings (*.rec *.txt);;All files (*)");
  if (!path.isEmpty()) Open(path.toStdString());
}

// Recording begins a session of its own, on the port last listened to rather than on what is typed
// in the field, so the events start from none. A cancelled dialog leaves the running session
// alone.
void Window::RecordChosen() {
  const QString path = QFileDialog::getSaveFileName(this, "Record to a file", "clock.rec", "Recordings (*.rec)");
  if (path.isEmpty()) return;
  session::Settings s = Base();
  s.Port = listeningTo_;
  s.RecordPath = path.toStdString();
  Begin(s, "Recording " + listeningTo_ + " to " + s.RecordPath);
}

void Window::SavePicture() {
  const QString path = QFileDialog::getSaveFileName(this, "Save the picture", "clock.png", "PNG pictures (*.png)");
  if (path.isEmpty()) return;
  // Read only after the dialog has closed: the dialog runs an event loop in which Refresh may take
  // newer Views, and a reference from before it could then be to the wrong one.
  const View& v = Shown();
  plot::Figure f;
  f.Title = "zorven-analyser: " + v.Port;
  const BigTempo big = TempoShown(v.Figures.Tempo, v.Figures.Last);
  f.Subtitle = (big.Known ? TempoText(big.Bpm, big.StderrBpm) : std::string("no tempo")) + " (1 s.e.), " + StateWord(v.Figures.Tempo.State);
  f.Tempo = v.Points.Tempo;
  f.Marks = v.Points.Marks;
  f.Phase = v.Points.Phase;
  f.Intervals.FromUs = v.Intervals.FromUs;
  f.Intervals.BinUs = v.Intervals.BinUs;
  f.Intervals.Counts = v.Intervals.Counts;
  std::string error;
  said_->setText(plot::WritePng(f, path.toStdString(), 1200, 800, error) ? "Saved the picture to " + path : Q(error));
}

void Window::SaveReportChosen() {
  QString filter;
  const QString path = QFileDialog::getSaveFileName(this, "Save the report", "clock.jsonl", "JSON Lines (*.jsonl);;CSV (*.csv)", &filter);
  if (path.isEmpty()) return;
  // Either sign is enough for CSV: the filter chosen, or a name ending in .csv typed under the
  // JSON Lines filter.
  SaveReport(path.toStdString(), filter.startsWith("CSV") || path.endsWith(".csv"));
}

void Window::SaveReport(const std::string& Path, bool Csv) {
  // With no value returned, the window's foot keeps the words it has.
  if (const std::optional<std::string> done = runner_.SaveReport(Path, Csv)) said_->setText(Q(*done));
}

void Window::CopyEvents() {
  QStringList lines;
  const QList<QListWidgetItem*> chosen = events_->selectedItems();
  // Walks the rows rather than the selection, so that the lines come out in the list's order,
  // newest first, however they were selected. With nothing selected, every row is copied.
  for (int i = 0; i < events_->count(); ++i) {
    if (chosen.isEmpty() || events_->item(i)->isSelected()) lines << events_->item(i)->text();
  }
  QApplication::clipboard()->setText(lines.join('\n'));
}

void Window::Refresh() {
  // A wake may find no new View to take; what is shown then stays.
  if (!runner_.Views().Take()) return;
  const View& v = runner_.Views().Front();
  // The figures 4 times a second, and at once when the session, its state or its events
  // change; the charts at each View.
  const bool news = v.Session != shownSession_ || v.Running != shownRunning_ || v.EventsEver != shownEver_ || v.Said != shownSaid_ ||
                    v.Figures.Tempo.State != shownState_;
  // At 30 Views a second, about 33 ms apart, the seventh after a full Show comes at 233 ms and
  // draws only the phase chart; the eighth, at 267 ms, brings the figures too.
  if (news || figuresAge_.elapsed() >= kFiguresMs) {
    Show(v);
  } else {
    ShowCharts(v, false);
  }
}

// A window merely covered by others still counts as seen: Qt calls it visible all the same.
bool Window::Seen() const { return isVisible() && !isMinimized(); }

void Window::Watch() {
  runner_.Watched(Seen());
}

void Window::showEvent(QShowEvent* e) {
  QMainWindow::showEvent(e);
  Watch();
}

void Window::hideEvent(QHideEvent* e) {
  QMainWindow::hideEvent(e);
  Watch();
}

void Window::changeEvent(QEvent* e) {
  QMainWindow::changeEvent(e);
  // Minimizing is a change of window state and need not bring a hide event, so it is watched for
  // here; other changes, such as of font or style, do not matter to the runner.
  if (e->type() == QEvent::WindowStateChange) Watch();
}

// Skips the drawing while the window cannot be seen; Show still sets the labels and the event rows
// then, so those are current when it comes back.
void Window::ShowCharts(const View& v, bool All) {
  if (!Seen()) return;
  phase_->Show(v.Points, v.Figures.TimeS);
  // The histogram changes slowly: with the figures.
  if (All) histogram_->Show(v.Intervals, v.Figures.Jitter);
}

// Sets the labels, adds the new events, and only then stores what was shown: the event rows are
// worked out from the earlier shownSession_ and shownEver_, so those must not be updated sooner.
void Window::Show(const View& v) {
  const session::Snapshot& s = v.Figures;
  const analysis::Tempo& t = s.Tempo;
  const BigTempo big = TempoShown(t, s.Last);
  tempo_->setText(big.Known ? Q(TempoText(big.Bpm, big.StderrBpm)) : "- BPM");
  std::string over;
  if (big.OfStretch) {
    // Here the big figure is the whole stretch's, so its clocks and its start, in seconds from the
    // session's start, come first, and the tempo of the last few seconds follows. A stretch that
    // began 12.5 s in reads "since 12.5 s".
    over = Format("over %.0f clocks since %.1f s (1 s.e.); the last %.1f s: ", static_cast<double>(s.Last.Clocks),
                  static_cast<double>(s.Last.FromNs - s.StartNs) / 1e9, t.FitSpanS) + TempoText(t);
  } else if (big.Known) {
    over = Format("over the last %.1f s, %.0f clocks (1 s.e.)", t.FitSpanS, static_cast<double>(t.FitClocks));
  }
  detail_->setText(Q(over));
  ShowState(t.State);
  noise_->setText(t.FitClocks >= 2 ? Q(NoiseText(s) + "; " + v.Port) : Q(v.Port));
  // A negative time means that no such message has come, and adds nothing to the line. The t in
  // here is that time and hides the tempo t outside.
  const auto last = [](const std::string& what, double t) { return t < 0 ? std::string() : ", the last " + what + Format(" at %.3f s", t); };
  std::string transport = "Transport: " + TransportText(s.Position) +
                          Format(";  %.0f starts, %.0f continues, %.0f stops, %.0f song positions", static_cast<double>(s.Counts.Starts),
                                 static_cast<double>(s.Counts.Continues), static_cast<double>(s.Counts.Stops),
                                 static_cast<double>(s.Counts.SongPositions));
  transport += last("Start", v.LastStartS) + last("Continue", v.LastContinueS) + last("Stop", v.LastStopS);
  if (v.LastSongPositionS >= 0) {
    // The message counts from 0 and the display from 1. For 37: 37 / 16 + 1 is bar 3, 37 % 16 / 4
    // + 1 is beat 2 and 37 % 4 + 1 is sixteenth 2, shown as 3.2.2; 0 shows as 1.1.1.
    const std::int64_t p = v.LastSongPosition;  // sixteenths: 16 a bar, 4 a beat
    transport += Format(", the last Song Position %.0f.%.0f.%.0f", static_cast<double>(p / 16 + 1), static_cast<double>(p % 16 / 4 + 1),
                        static_cast<double>(p % 4 + 1)) +
                 Format(" at %.3f s", v.LastSongPositionS);
  }
  transport_->setText(Q(transport));
  const analysis::Jitter& j = s.Jitter;
  // Split in two because Format takes four numbers at most; the counts below are split for the
  // same reason.
  std::string jitter = j.Intervals > 0 ? Format("Intervals: sd %.1f us, p99 %.1f us, min %.1f us, max %.1f us", j.SdUs, j.P99Us, j.MinUs, j.MaxUs) +
                                             Format(", RSD %.3f %%;  phase rms %.1f us, peak %.1f us", j.RsdPercent, j.PhaseRmsUs, j.PhasePeakUs)
                                       : std::string("Intervals: none yet");
  if (v.Wander.Clocks > 0) jitter += Format(";  MTIE(1 s) %.1f us", v.Wander.MtieUs[1]);
  jitter_->setText(Q(jitter));
  const analysis::Counts& c = s.Counts;
  counts_->setText(Q(Format("Clocks %.0f;  lost %.0f, missing %.0f, extra %.0f", static_cast<double>(c.Clocks), static_cast<double>(c.Lost),
                            static_cast<double>(c.Missing), static_cast<double>(c.Extra)) +
                     Format(", duplicate %.0f, late %.0f, tempo changes %.0f, ramps %.0f", static_cast<double>(c.Duplicate),
                            static_cast<double>(c.Late), static_cast<double>(c.TempoChanges), static_cast<double>(c.Ramps)) +
                     Format(", dropped %.0f", static_cast<double>(c.Dropped)) +
                     (c.EventsLost > 0 ? Format("; %.0f events lost (taken too late)", static_cast<double>(c.EventsLost)) : std::string())));
  // The events newest first; only those not shown yet are added, and the oldest rows go once
  // there are more than the View keeps.
  if (v.Session != shownSession_ || v.EventsEver < shownEver_) {
    // A count lower than the one shown would make the unsigned subtraction below wrap round to a
    // huge number, so the list starts again from none.
    events_->clear();
    shownEver_ = 0;
  }
  // Stands in for a View without an event list, so that rows always refers to a vector that
  // exists.
  static const std::vector<EventRow> none;
  const std::vector<EventRow>& rows = v.Events ? *v.Events : none;
  // New events sit at the end of rows. With 130 ever, 120 shown and 100 rows kept, fresh is 10 and
  // the loop adds rows 90 to 99. Where more have come than rows holds, the minimum keeps the start
  // index from going below 0, and the older ones are not shown.
  const std::size_t fresh = static_cast<std::size_t>(std::min<std::uint64_t>(v.EventsEver - shownEver_, rows.size()));
  for (std::size_t i = rows.size() - fresh; i < rows.size(); ++i) {
    const EventRow& e = rows[i];
    auto* item = new QListWidgetItem(Q(Format("%.3f s  ", e.TimeS) + e.Text));
    if (e.Warning) item->setForeground(QColor(200, 30, 30));
    // Each goes in at the top, so the last one added, the newest, ends up first. The list owns the
    // item from here on, until takeItem gives it back to be deleted.
    events_->insertItem(0, item);
  }
  while (events_->count() > static_cast<int>(kEventsKept)) delete events_->takeItem(events_->count() - 1);
  shownEver_ = v.EventsEver;
  shownSession_ = v.Session;
  shownRunning_ = v.Running;
  shownSaid_ = v.Said;
  shownState_ = t.State;
  // Restarted for a Show brought on by news as well, so the next timed one comes a full 250 ms
  // after it.
  figuresAge_.restart();
  // An ended session says here how it ended. While one runs and has said nothing, the foot keeps
  // its last words, from Begin or from a save.
  if (!v.Running) {
    said_->setText(v.Status == session::kExitDone ? Q(v.Replay ? "Replayed: " + v.Port : "Stopped listening") : Q("Not listening: " + v.Said));
  } else if (!v.Said.empty()) {
    said_->setText(Q(v.Said));
  }
  ShowCharts(v, true);
}

}  // namespace analyser
