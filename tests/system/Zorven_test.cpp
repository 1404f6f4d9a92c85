// The whole program in a real X window, listening to jack_midi_clock on a private JACK server,
// used as a user would: the keyboard picks the port, the transport rolls and stops, the clock
// source goes away. What the window shows is read from screenshots (kept in artifacts/).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <QColor>
#include <QImage>
#include <cstdlib>
#include <string>

#include "support/JackServer.h"
#include "support/XServer.h"

namespace {

using namespace std::chrono_literals;
using zorven::test::Run;
using zorven::test::WaitFor;

const std::string kArtifacts = ZORVEN_ARTIFACTS;

// Areas of the client area: the read-out, the status line.
const QRect kReadout(8, 56, 100, 46);
const QRect kStatus(8, 104, 205, 24);

int CountColor(const QImage& image, const QRect& area, QColor color) {
  int n = 0;
  for (int y = area.top(); y <= area.bottom() && y < image.height(); ++y) {
    for (int x = area.left(); x <= area.right() && x < image.width(); ++x) {
      if (image.pixelColor(x, y).rgb() == color.rgb()) ++n;
    }
  }
  return n;
}

// Text in an area, as tesseract reads it from an enlarged copy.
std::string Read(const QImage& image, const QRect& area, const std::string& name) {
  const std::string path = kArtifacts + "/ocr-" + name + ".png";
  image.copy(area).scaled(area.width() * 3, area.height() * 3, Qt::KeepAspectRatio, Qt::SmoothTransformation).save(QString::fromStdString(path));
  std::string text = Run({"tesseract", path, "-", "--psm", "7"}).Output;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\f')) text.pop_back();
  return text;
}

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    mkdir(kArtifacts.c_str(), 0755);
    ASSERT_TRUE(x_.Up()) << "Xvfb did not start";
    ASSERT_TRUE(jack_.Up());
    jack_.StartClock();
    setenv("DISPLAY", x_.Display().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    app_ = zorven::test::Process({ZORVEN_BINARY}, kArtifacts + "/zorven.log");
    main_ = x_.FindWindow("ZORVEN v 1.00b");
    ASSERT_NE(main_, 0u) << "no window appeared";
  }

  QImage Shot(const std::string& name) {
    const std::string path = kArtifacts + "/" + name + ".png";
    EXPECT_TRUE(x_.Screenshot(main_, path));
    return QImage(QString::fromStdString(path));
  }

  // Takes screenshots until Condition holds on one (or Timeout passes); the last one.
  template <class F>
  QImage ShotUntil(const std::string& name, F&& condition, std::chrono::milliseconds timeout) {
    QImage image;
    WaitFor(
        [&] {
          image = Shot(name);
          return condition(image);
        },
        timeout);
    return image;
  }

  zorven::test::XServer x_;
  zorven::test::JackServer jack_;
  zorven::test::Process app_;
  std::uint32_t main_ = 0;
};

TEST_F(Program, ShowsTheTempoOfARealClockAndItsStartStopAndSilence) {
  QImage shot = Shot("1-started");
  EXPECT_GT(CountColor(shot, kStatus, QColor(255, 0, 0)), 20) << "No MIDI Port Selected, in red";

  // The port list has the focus: one step up from "None" is the clock source. A key pressed
  // before the window has taken the focus is lost, and pressed again.
  const auto firstEvaluation = [](const QImage& i) {
    return Read(i, kStatus, "chosen").find("No MIDI Clock") != std::string::npos;
  };
  for (int attempt = 0; attempt < 3 && !firstEvaluation(shot); ++attempt) {
    x_.Focus(main_);
    x_.Key("Up");
    shot = ShotUntil("2-chosen", firstEvaluation, 4s);
  }
  EXPECT_NE(Read(shot, kStatus, "chosen").find("No MIDI Clock"), std::string::npos) << "the first evaluation";
  EXPECT_GT(CountColor(shot, kStatus, QColor(255, 0, 0)), 20) << "in red";

  const std::size_t mark = jack_.LogMark();
  jack_.Transport("play");
  const auto fullWindow = [](const QImage& i) {
    return CountColor(i, kStatus, QColor(0, 128, 0)) + CountColor(i, kStatus, QColor(0, 255, 0)) > 20;
  };
  // The window of the Start is discarded; the next full one shows the tempo.
  std::this_thread::sleep_for(5s);
  shot = ShotUntil("3-receiving", fullWindow, 10s);
  ASSERT_TRUE(fullWindow(shot)) << "no green or lime status";
  const std::string tempo = Read(shot, kReadout, "tempo");
  // 119-121, or as many clocks further off as the tool and the clock source missed cycles.
  const int missed = jack_.MissedCycles("ZORVEN", mark) + jack_.MissedCycles("jack_midi_clock", mark);
  const int read = std::atoi(tempo.c_str());
  EXPECT_TRUE(read >= 119 - missed && read <= 121 + missed)
      << "read-out: '" << tempo << "', cycles the server logged as missed: " << missed;
  EXPECT_NE(Read(shot, kStatus, "receiving").find("Receiving MIDI Clock"), std::string::npos);

  jack_.Transport("stop");
  shot = ShotUntil("4-stopped", [](const QImage& i) { return CountColor(i, kStatus, QColor(128, 0, 128)) > 20; }, 3s);
  EXPECT_GT(CountColor(shot, kStatus, QColor(128, 0, 128)), 20) << "Clock Stop Received, in purple";
  EXPECT_NE(Read(shot, kStatus, "stopped").find("Clock Stop Received"), std::string::npos);

  jack_.StopClock();
  shot = ShotUntil("5-silent", [](const QImage& i) { return CountColor(i, kStatus, QColor(255, 0, 0)) > 20; }, 8s);
  EXPECT_GT(CountColor(shot, kStatus, QColor(255, 0, 0)), 20);
  EXPECT_NE(Read(shot, kStatus, "silent").find("No MIDI Clock"), std::string::npos);
  EXPECT_EQ(Read(shot, kReadout, "none"), "None");

  // The help button opens the help window, which closes and leaves the program running.
  x_.Click(303 + 168 + 8, 139 + 152 + 8);
  const std::uint32_t help = x_.FindWindow("ZORVEN Info", 5s);
  ASSERT_NE(help, 0u);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(x_.Screenshot(help, kArtifacts + "/6-help.png"));
  // A close asked for before the modal window is ready to take it is asked for again.
  EXPECT_TRUE(WaitFor(
      [&] {
        if (x_.Viewable(help)) x_.Close(help);
        std::this_thread::sleep_for(200ms);
        return !x_.Viewable(help);
      },
      10s))
      << "the help window does not close";
  EXPECT_TRUE(app_.Running()) << "closing the help window leaves the program running";

  // Closing the detector window ends the program, with success. While the help window is still
  // going, the detector window is blocked and a close is ignored: it is asked for again.
  EXPECT_TRUE(WaitFor(
      [&] {
        if (app_.Running()) x_.Close(main_);
        return WaitFor([&] { return !app_.Running(); }, 1s);
      },
      10s));
  EXPECT_EQ(app_.Stop(), 0);
}

}  // namespace
