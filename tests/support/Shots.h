#pragma once
// What a program's window shows, for the tests that run it in a real X window: screenshots (kept
// in the test's artifacts), the pixels of a colour, and words read by tesseract.

#include <QColor>
#include <QImage>
#include <QRect>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "support/Artifacts.h"
#include "support/Processes.h"
#include "support/XServer.h"

namespace zorven::test {

/// What Window shows now, kept as the artifact NAME.png.
inline QImage Shot(const XServer& X, std::uint32_t Window, const std::string& Name) {
  const std::string path = Artifact(Name + ".png");
  if (!X.Screenshot(Window, path)) std::cout << "no screenshot of the window for " << Name << "\n";
  return QImage(QString::fromStdString(path));
}

/// Screenshots until Condition holds on one (or Timeout passes): the last one.
template <class F>
QImage ShotUntil(const XServer& X, std::uint32_t Window, const std::string& Name, F&& Condition, std::chrono::milliseconds Timeout) {
  QImage image;
  WaitFor(
      [&] {
        image = Shot(X, Window, Name);
        return Condition(image);
      },
      Timeout);
  return image;
}

/// The pixels within Area (the whole image when empty) whose colour is Colour, each channel
/// within Tolerance.
inline int CountColor(const QImage& Image, const QRect& Area, QColor Colour, int Tolerance = 0) {
  const QRect area = Area.isEmpty() ? Image.rect() : Area.intersected(Image.rect());
  int n = 0;
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) {
      const QColor c = Image.pixelColor(x, y);
      n += std::abs(c.red() - Colour.red()) <= Tolerance && std::abs(c.green() - Colour.green()) <= Tolerance &&
           std::abs(c.blue() - Colour.blue()) <= Tolerance;
    }
  }
  return n;
}

/// What tesseract reads in Image enlarged Scale times (kept as ocr-NAME.png), its trailing
/// blanks cut; Psm its page segmentation: "6" a block of lines, "7" one line. "(tesseract
/// failed)", said on the output, when it reads nothing.
/// Only: the characters it may read (tesseract reads the read-out's "97" as "9/" otherwise);
/// null for any.
inline std::string Ocr(const QImage& Image, const std::string& Name, int Scale, const char* Psm, const char* Only = nullptr) {
  const std::string path = Artifact("ocr-" + Name + ".png");
  Image.scaled(Image.width() * Scale, Image.height() * Scale, Qt::KeepAspectRatio, Qt::SmoothTransformation).save(QString::fromStdString(path));
  // One thread: tesseract's OpenMP threads spin for each other, and on a machine whose cores
  // are all busy (a soak with load beside it) that made a read of a crop it reads in 0.3 s fail
  // now and then (the crops kept read right afterwards).
  std::vector<std::string> argv{"env", "OMP_THREAD_LIMIT=1", "tesseract", path, "-", "--psm", Psm};
  if (Only != nullptr) argv.insert(argv.end(), {"-c", std::string("tessedit_char_whitelist=") + Only});
  const CommandResult r = Run(argv, "", std::chrono::seconds(60));
  std::string text = r.Output;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\f')) text.pop_back();
  if (r.Status != 0) {
    std::cout << "tesseract did not read " << path << " (" << (r.Status < 0 ? "no end within 60 s" : "status " + std::to_string(r.Status))
              << "): '" << text << "'\n";
    return "(tesseract failed)";
  }
  return text;
}

}  // namespace zorven::test
