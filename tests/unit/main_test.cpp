// The program's start-up, as a launcher sees it: its exit status and what it says.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>

#include "support/Processes.h"

namespace {

struct Outcome {
  int Status;
  std::string Output;
};

// Runs the real program with a display setting of its own.
Outcome Start(const std::string& environment) {
  const auto r = zorven::test::Run({"sh", "-c", "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM " + environment +
                                                    " '" ZORVEN_BINARY "'; echo \"exit=$?\""});
  Outcome o{-1, r.Output};
  const auto at = r.Output.rfind("exit=");
  if (at != std::string::npos) {
    o.Status = std::stoi(r.Output.substr(at + 5));
    o.Output = r.Output.substr(0, at);
  }
  return o;
}

TEST(StartUp, WithNoDisplaySaysSoInOneLineAndFails) {
  const Outcome o = Start("");
  EXPECT_EQ(o.Status, 1);
  EXPECT_EQ(o.Output, "zorven: Cannot open a display: DISPLAY is not set.\n");
}

TEST(StartUp, WithADisplayThatDoesNotAnswerSaysSoInOneLineAndFails) {
  const Outcome o = Start("DISPLAY=:97 QT_QPA_PLATFORM=xcb");
  EXPECT_NE(o.Status, 0);
  EXPECT_LT(o.Status, 128) << "ended by a signal (a crash or an abort)";
  EXPECT_EQ(std::count(o.Output.begin(), o.Output.end(), '\n'), 1) << o.Output;
  EXPECT_EQ(o.Output.rfind("zorven: ", 0), 0u) << o.Output;
}

}  // namespace
