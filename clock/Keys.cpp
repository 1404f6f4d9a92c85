#include "clock/Keys.h"

#include <algorithm>
#include <cmath>

#include "clock/Plan.h"

namespace refclock {

std::optional<Command> KeyCommand(char Key, double Bpm, bool Running) {
  Command c;
  const auto tempo = [&](double by) {
    c.Kind = Command::What::Tempo;
    // To the next point of the step's grid that way (97.3 and + is 98, and - is 97; 119.95 and ] is 120.0),
    // held within the range.
    const double step = std::abs(by), at = Bpm / step;
    const double to = by > 0 ? std::floor(at + 1e-6) + 1 : std::ceil(at - 1e-6) - 1;
    c.Bpm = std::clamp(to * step, kMinBpm, kMaxBpm);
    return c;
  };
  switch (Key) {
    case ' ': c.Kind = Running ? Command::What::Stop : Command::What::Continue; return c;
    case 's': c.Kind = Command::What::Start; return c;
    case '+': case '=': return tempo(1);
    case '-': return tempo(-1);
    case ']': return tempo(0.1);
    case '[': return tempo(-0.1);
    case '0': c.Kind = Command::What::Locate, c.Sixteenths = 0; return c;
    case 'q': c.Kind = Command::What::Quit; return c;
    default: return std::nullopt;
  }
}

const char* KeysText() { return "keys: space stop/continue, s start, + - tempo 1 BPM, ] [ 0.1 BPM, 0 to 1.1.1, q quit"; }

}  // namespace refclock
