// zorven-probe: measures the MIDI clock on one input port, headless.

#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "probe/Options.h"
#include "probe/Session.h"
#include "session/Interrupt.h"

namespace {

// Stays -1 when no pipe can be made; Run then waits without it.
int interruptPipe[2] = {-1, -1};

}  // namespace

int main(int argc, char** argv) {
  const probe::Parsed parsed = probe::Parse(argc, argv);
  if (!parsed.Error.empty()) {
    std::fprintf(stderr, "zorven-probe: %s\n", parsed.Error.c_str());
    return probe::kExitUsage;
  }
  if (parsed.Opt.Help) {
    std::fputs(probe::HelpText(), stdout);
    return probe::kExitDone;
  }
  if (parsed.Opt.Version) {
    std::fputs(probe::VersionText(), stdout);
    return probe::kExitDone;
  }
  // Placed before Run, so that a signal during a live session ends its loop and the summary is
  // still written.
  session::CatchInterrupts(interruptPipe);
  probe::Io io;
  // With stdout a pipe or a file, the default format is text.
  io.Terminal = isatty(fileno(stdout)) != 0;
  return probe::Run(parsed.Opt, io, interruptPipe[0]);
}
