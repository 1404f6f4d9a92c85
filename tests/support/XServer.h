#pragma once
// A private X server (Xvfb) for the tests that run the program in a real window, and what a
// user does there: find a window, press keys, click, close, look.

#include <cstdint>
#include <string>

#include "support/Processes.h"

namespace zorven::test {

class XServer {
 public:
  /// Starts Xvfb on a display number it finds free and waits until it accepts connections.
  XServer();
  ~XServer();
  bool Up() const { return up_; }
  /// ":N", for DISPLAY.
  const std::string& Display() const { return display_; }

  /// The id of the window whose title is Title, waiting up to Timeout for it; 0 when none.
  std::uint32_t FindWindow(const std::string& Title, std::chrono::milliseconds Timeout = std::chrono::seconds(10)) const;
  /// Presses and releases a key (X keysym name: "Up", "space") in the window that has the focus.
  void Key(const std::string& KeySym) const;
  /// Types Text, key by key, into the window that has the focus.
  void Type(const std::string& Text) const;
  /// Gives Window the input focus, as a window manager would on a click.
  void Focus(std::uint32_t Window) const;
  /// A left click at X, Y of the screen.
  void Click(int X, int Y) const;
  /// Asks Window to close, as its caption's close button does (WM_DELETE_WINDOW).
  bool Close(std::uint32_t Window) const;
  /// Whether Window is mapped and shows on the screen.
  bool Viewable(std::uint32_t Window) const;
  /// Saves what Window shows as a PNG file.
  bool Screenshot(std::uint32_t Window, const std::string& Path) const;

 private:
  std::string display_;
  Process xvfb_;
  bool up_ = false;
};

}  // namespace zorven::test
