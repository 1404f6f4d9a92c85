/*
 * Runs an Xvfb on a display number that looks free and plays the user on it. Keys, clicks, focus,
 * window search and screenshots go through command line tools started by Run with DISPLAY set for
 * that command alone, so the test's own environment is left as it is. Mapping checks and close
 * requests speak to the server directly over short-lived xcb connections.
 */
#include "support/XServer.h"

#include "support/Artifacts.h"

#include <sys/stat.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace zorven::test {

XServer::XServer() {
  // Tries displays :90 to :99 and stops at the first that comes up. An existing socket or lock
  // file counts as taken.
  for (int n = 90; n < 100 && !up_; ++n) {
    const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
    const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
    struct stat st;
    if (stat(socket.c_str(), &st) == 0 || stat(lock.c_str(), &st) == 0) continue;
    // Appended rather than ":" + std::to_string(n): GCC 12 at -O3 takes that for an overlapping copy.
    display_ = ':';
    display_ += std::to_string(n);
    xvfb_ = Process({"Xvfb", display_, "-screen", "0", "1024x768x24", "-nolisten", "tcp"}, Artifact("xvfb.log"));
    // Ours only while our Xvfb runs: one that lost the display to another test run beside this
    // one exits, and the display that answers is the other run's.
    up_ = WaitFor(
        [&] {
          // True here only ends the wait early, rather than polling a dead server for 10 s; the
          // check of Running after the wait turns it into a failure.
          if (!xvfb_.Running()) return true;
          xcb_connection_t* c = xcb_connect(display_.c_str(), nullptr);
          const bool ok = xcb_connection_has_error(c) == 0;
          // xcb_connect returns an object even when it fails, and that must be released too.
          xcb_disconnect(c);
          return ok;
        },
        std::chrono::seconds(10));
    up_ = up_ && xvfb_.Running();
    if (!up_) xvfb_.Stop();
  }
}

XServer::~XServer() { xvfb_.Stop(); }

namespace {

bool ViewableOn(const std::string& display, std::uint32_t window) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  bool viewable = false;
  if (xcb_connection_has_error(c) == 0) {
    xcb_get_window_attributes_reply_t* a =
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr);
    // The reply is null when the window no longer exists. Viewable also requires every ancestor to
    // be mapped, not just the window itself.
    viewable = a != nullptr && a->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(a);
  }
  xcb_disconnect(c);
  return viewable;
}

}  // namespace

std::uint32_t XServer::FindWindow(const std::string& Title, std::chrono::milliseconds Timeout) const {
  std::uint32_t id = 0;
  WaitFor(
      [&] {
        // xdotool takes the name as a regular expression. The anchors keep a longer title that
        // merely contains Title from matching.
        const auto r = Run({"env", "DISPLAY=" + display_, "xdotool", "search", "--onlyvisible", "--name", "^" + Title + "$"});
        if (r.Status != 0 || r.Output.empty()) return false;
        // Matches come one per line and stoul stops at the first line's end: "4194311\n4194320\n"
        // gives 4194311.
        id = static_cast<std::uint32_t>(std::stoul(r.Output));
        return ViewableOn(display_, id);
      },
      Timeout);
  // A window that has just been mapped has not yet painted nor taken the focus it asked for.
  if (id != 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return id;
}

void XServer::Key(const std::string& KeySym) const { Run({"env", "DISPLAY=" + display_, "xdotool", "key", KeySym}); }

void XServer::Type(const std::string& Text) const {
  // At 40 ms a key, 100 characters need about 4 s; the longer limit leaves room for some hundreds.
  Run({"env", "DISPLAY=" + display_, "xdotool", "type", "--delay", "40", Text}, "", std::chrono::seconds(30));
}

void XServer::Focus(std::uint32_t Window) const {
  Run({"env", "DISPLAY=" + display_, "xdotool", "windowfocus", "--sync", std::to_string(Window)});
}

void XServer::Click(int X, int Y) const {
  Run({"env", "DISPLAY=" + display_, "xdotool", "mousemove", "--sync", std::to_string(X), std::to_string(Y), "click",
       "1"});
}

bool XServer::Close(std::uint32_t Window) const {
  xcb_connection_t* c = xcb_connect(display_.c_str(), nullptr);
  if (xcb_connection_has_error(c) != 0) {
    xcb_disconnect(c);
    return false;
  }
  auto atom = [&](const char* name) {
    xcb_intern_atom_reply_t* r =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    // Without a reply the atom is none. The 0 passed above asks the server to create a name it
    // does not know yet.
    const xcb_atom_t a = r != nullptr ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    std::free(r);
    return a;
  };
  // A WM_PROTOCOLS message carries the protocol's atom in its first 32-bit word and a timestamp in
  // its second.
  xcb_client_message_event_t e{};
  e.response_type = XCB_CLIENT_MESSAGE;
  e.format = 32;
  e.window = Window;
  e.type = atom("WM_PROTOCOLS");
  e.data.data32[0] = atom("WM_DELETE_WINDOW");
  e.data.data32[1] = XCB_CURRENT_TIME;
  // With an empty event mask the server delivers the event to the client that created the window.
  xcb_send_event(c, 0, Window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&e));
  // Requests are buffered, so the message must be flushed before the connection closes. True means
  // that it was sent, not that the window has closed.
  xcb_flush(c);
  xcb_disconnect(c);
  return true;
}

bool XServer::Viewable(std::uint32_t Window) const { return ViewableOn(display_, Window); }

bool XServer::Screenshot(std::uint32_t Window, const std::string& Path) const {
  return Run({"env", "DISPLAY=" + display_, "import", "-window", std::to_string(Window), Path}).Status == 0;
}

}  // namespace zorven::test
