#include "support/XServer.h"

#include "support/Artifacts.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace zorven::test {

// Xvfb chooses the display itself (-displayfd): it takes the first number whose socket it can
// bind and writes it on the pipe once it accepts connections, so two test runs side by side
// cannot both take one number, and a server that is still ending cannot answer for ours.
// -noreset: the server does not start over when its last client leaves (our own check below,
// before the program under test has connected).
XServer::XServer() {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return;
  xvfb_ = Process(Process::PassFd{pipeFds[1]},
                  {"Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"},
                  Artifact("xvfb.log"));
  close(pipeFds[1]);
  std::string told;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (told.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{pipeFds[0], POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buf[16];
    const ssize_t n = read(pipeFds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // it ended without telling
    told.append(buf, static_cast<std::size_t>(n));
  }
  close(pipeFds[0]);
  const auto newline = told.find('\n');
  if (newline == std::string::npos || newline == 0 || told.find_first_not_of("0123456789") != newline) {
    xvfb_.Stop();
    return;
  }
  display_ = ':' + told.substr(0, newline);
  xcb_connection_t* c = xcb_connect(display_.c_str(), nullptr);
  up_ = xcb_connection_has_error(c) == 0 && xvfb_.Running();
  xcb_disconnect(c);
  if (!up_) xvfb_.Stop();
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
    const xcb_atom_t a = r != nullptr ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    std::free(r);
    return a;
  };
  xcb_client_message_event_t e{};
  e.response_type = XCB_CLIENT_MESSAGE;
  e.format = 32;
  e.window = Window;
  e.type = atom("WM_PROTOCOLS");
  e.data.data32[0] = atom("WM_DELETE_WINDOW");
  e.data.data32[1] = XCB_CURRENT_TIME;
  // Checked, so that the server has done it before we leave: the requests of a client that has
  // closed its connection may be dropped unread, and then the window never hears of the close.
  xcb_generic_error_t* error =
      xcb_request_check(c, xcb_send_event_checked(c, 0, Window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&e)));
  const bool sent = error == nullptr;
  std::free(error);
  xcb_disconnect(c);
  return sent;
}

bool XServer::Viewable(std::uint32_t Window) const { return ViewableOn(display_, Window); }

bool XServer::Screenshot(std::uint32_t Window, const std::string& Path) const {
  return Run({"env", "DISPLAY=" + display_, "import", "-window", std::to_string(Window), Path}).Status == 0;
}

}  // namespace zorven::test
