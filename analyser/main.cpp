// zorven-analyser [PORT | --open FILE]: the clock analysis in a desktop window.

#include <QApplication>
#include <QTimer>

#include <cstdio>
#include <cstring>
#include <string>

#include "analyser/Window.h"

int main(int argc, char** argv) {
  // The help needs no display: looked for before Qt, which takes the display's options
  // (-geometry, -platform) out of the command line.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::puts("Usage: zorven-analyser [PORT | --open FILE]\n"
                "Shows the MIDI clock arriving at PORT (a full name, a part of one that one port alone has, or a number\n"
                "of the port list), or replays a recording (FILE, as zorven-probe --record writes it, or jack_midi_dump -a\n"
                "output); without either, the port list is open for a choice. See zorven-analyser(1).");
      return 0;
    }
  }
  // The menus stay in the window: a global menu bar is asked for over D-Bus on a thread of Qt's
  // own, for nothing a window of measurements needs.
  QApplication::setAttribute(Qt::AA_DontUseNativeMenuBar);
  QApplication app(argc, argv);
  QApplication::setApplicationName("ZORVEN Analyser");
  std::string port, open;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--open") == 0) {
      if (i + 1 >= argc) {
        std::fputs("zorven-analyser: --open takes a FILE (see --help)\n", stderr);
        return 64;
      }
      open = argv[++i];
    } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
      std::fprintf(stderr, "zorven-analyser: unknown option '%s' (see --help)\n", argv[i]);
      return 64;
    } else if (port.empty()) {
      port = argv[i];
    } else {
      std::fprintf(stderr, "zorven-analyser: one port at a time ('%s' and '%s')\n", port.c_str(), argv[i]);
      return 64;
    }
  }
  analyser::Window window;
  window.show();
  if (!open.empty()) {
    window.Open(open);
  } else if (!port.empty()) {
    window.Listen(port);
  } else {
    QTimer::singleShot(0, &window, [&window] { window.OfferPorts(); });
  }
  return QApplication::exec();
}
