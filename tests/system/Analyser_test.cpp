// zorven-analyser in a real X window on a private JACK server, listening to jack_midi_clock as a
// user would have it: chosen on the command line or by typing, the clock at a fractional tempo,
// the source killed, the transport stopped. What the window shows is read from screenshots (kept
// in artifacts/): the words by tesseract, the state's colour and the charts' traces by pixels.

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <chrono>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>

#include "support/Artifacts.h"
#include "support/JackServer.h"
#include "support/Shots.h"
#include "support/XServer.h"

namespace {

using namespace std::chrono_literals;
using zorven::test::Run;
using zorven::test::WaitFor;

// The state's colours, as the window paints the word's background.
const QColor kLocked(0x1a, 0x7f, 0x37);
const QColor kLost(0xc6, 0x28, 0x28);
const QColor kStopped(0x1f, 0x5f, 0xa8);
// The charts' traces, as the picture's panels draw them.
const QColor kPhaseTrace(140, 60, 160);
const QColor kHistogramBar(60, 150, 90);

int CountColor(const QImage& image, QColor color, int tolerance = 0) { return zorven::test::CountColor(image, QRect(), color, tolerance); }

std::string Ocr(const QImage& image, const std::string& name, int scale, const char* psm) { return zorven::test::Ocr(image, name, scale, psm); }

// The words of the window's top: the tempo, the line under it, the state's line.
std::string ReadTop(const QImage& image, const std::string& name) {
  return Ocr(image.copy(0, 0, image.width(), std::min(image.height(), 190)), name, 2, "6");
}

// The line at the window's foot, where it says what went wrong.
std::string ReadFoot(const QImage& image, const std::string& name) {
  return Ocr(image.copy(0, image.height() - 26, image.width(), 26), name, 2, "7");
}

// The state's word, white on its colour: the box of that colour, turned to black on white for
// tesseract.
std::string ReadState(const QImage& image, QColor colour, const std::string& name) {
  QRect box;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if (image.pixelColor(x, y).rgb() == colour.rgb()) box |= QRect(x, y, 1, 1);
    }
  }
  if (box.isEmpty()) return "(no " + colour.name().toStdString() + " in the window)";
  QImage word = image.copy(box).convertToFormat(QImage::Format_RGB32);
  for (int y = 0; y < word.height(); ++y) {
    for (int x = 0; x < word.width(); ++x) word.setPixelColor(x, y, qGray(word.pixel(x, y)) > 200 ? Qt::black : Qt::white);
  }
  return Ocr(word, name + "-state", 3, "7");
}

class Analyser : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x_.Up()) << "Xvfb did not start";
    ASSERT_TRUE(jack_.Up());
    clock_ = jack_.StartClock({"-b", "133.7", "-B"});
    jack_.Transport("play");
    setenv("DISPLAY", x_.Display().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
  }

  void Open(std::vector<std::string> args) {
    args.insert(args.begin(), ZORVEN_ANALYSER_BINARY);
    app_ = zorven::test::Process(args, zorven::test::Artifact("zorven-analyser.log"));
    window_ = x_.FindWindow("ZORVEN Analyser", 30s);
    if (window_ == 0) {
      std::ifstream log(zorven::test::Artifact("zorven-analyser.log"));
      std::stringstream text;
      text << log.rdbuf();
      FAIL() << "no window appeared; the program " << (app_.Running() ? "still runs" : "has ended") << " and wrote:\n" << text.str();
    }
  }

  QImage Shot(const std::string& name) { return zorven::test::Shot(x_, window_, name); }

  template <class F>
  QImage ShotUntil(const std::string& name, F&& condition, std::chrono::milliseconds timeout) {
    return zorven::test::ShotUntil(x_, window_, name, condition, timeout);
  }

  // The tempo read as a number with its decimals ("133.70"), or "" for none.
  static std::string TempoIn(const std::string& text) {
    std::smatch m;
    return std::regex_search(text, m, std::regex("(1[0-9][0-9]\\.[0-9]+)")) ? m[1].str() : "";
  }

  void LocksAtTheFractionalTempo(const std::string& name) {
    std::string read;
    const QImage shot = ShotUntil(
        name,
        [&](const QImage& i) {
          if (CountColor(i, kLocked) < 500) return false;
          read = ReadTop(i, name);
          return TempoIn(read).rfind("133.7", 0) == 0;
        },
        20s);
    EXPECT_GE(CountColor(shot, kLocked), 500) << "the state in green";
    const std::string state = ReadState(shot, kLocked, name);
    EXPECT_NE(state.find("Locked"), std::string::npos) << "the state's word: " << state;
    const std::string tempo = TempoIn(read);
    EXPECT_EQ(tempo.rfind("133.7", 0), 0u) << "read: " << read;
    EXPECT_GE(tempo.size(), 6u) << "the tempo with its decimals (133.70 or finer): " << read;
    EXPECT_NE(read.find("BPM"), std::string::npos) << read;
    std::printf("%s: read %s BPM, %s", name.c_str(), tempo.c_str(), state.c_str());
  }

  zorven::test::XServer x_;
  zorven::test::JackServer jack_;
  zorven::test::Process app_;
  std::string clock_;
  std::uint32_t window_ = 0;
};

// Named on the command line: the fractional tempo with its decimals, Locked, and both charts
// drawn; then the source killed shows Lost within half a second of the kill.
TEST_F(Analyser, AFractionalTempoIsLockedWithItsDecimalsAndAKilledSourceIsLostAtOnce) {
  ASSERT_NO_FATAL_FAILURE(Open({clock_}));
  LocksAtTheFractionalTempo("1-locked");
  const QImage charts = Shot("2-charts");
  EXPECT_GT(CountColor(charts, kPhaseTrace, 8), 50) << "the phase chart's trace";
  EXPECT_GT(CountColor(charts, kHistogramBar, 8), 30) << "the histogram's bars";
  jack_.StopClock(0, SIGKILL);
  const auto killed = std::chrono::steady_clock::now();
  double seenAfterS = -1;
  for (int i = 0; i < 40 && seenAfterS < 0; ++i) {
    const auto taken = std::chrono::steady_clock::now();
    if (CountColor(Shot("3-lost"), kLost) >= 500) seenAfterS = std::chrono::duration<double>(taken - killed).count();
  }
  ASSERT_GE(seenAfterS, 0) << "never Lost";
  EXPECT_LE(seenAfterS, 0.5) << "Lost shown " << seenAfterS << " s after the kill";
  const std::string state = ReadState(Shot("3-lost"), kLost, "3-lost");
  EXPECT_NE(state.find("Lost"), std::string::npos) << state;
  // And why, in words, at the window's foot.
  std::string said;
  WaitFor(
      [&] {
        const QImage i = Shot("4-gone");
        said = ReadFoot(i, "4-gone");
        return said.find("went away") != std::string::npos;
      },
      5s);
  EXPECT_NE(said.find("went away"), std::string::npos) << "the window's foot: " << said;
  std::printf("the source killed: Lost on the screen within %.3f s\n", seenAfterS);
}

// Chosen by typing a part of its name into the port list; a Stop shows Stopped.
TEST_F(Analyser, APortChosenByTypingIsListenedToAndAStopShowsStopped) {
  ASSERT_NO_FATAL_FAILURE(Open({}));
  Shot("0-offered");
  x_.Key("Escape");  // the list offered at the start, closed: typing goes to its text
  x_.Focus(window_);
  x_.Key("ctrl+a");
  x_.Type("mclk");
  x_.Key("Return");
  LocksAtTheFractionalTempo("1-typed");
  jack_.Transport("stop");
  const QImage stopped = ShotUntil("2-stopped", [](const QImage& i) { return CountColor(i, kStopped) >= 500; }, 5s);
  EXPECT_GE(CountColor(stopped, kStopped), 500) << "the state in blue";
  const std::string state = ReadState(stopped, kStopped, "2-stopped");
  EXPECT_NE(state.find("Stopped"), std::string::npos) << state;
}

}  // namespace
