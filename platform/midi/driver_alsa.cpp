// The ALSA sequencer, through RtMidi. RtMidi's ALSA input stamps each event from the sequencer
// queue's real-time clock and hands over the time since the previous event: those deltas,
// added up from the first event's arrival, are the messages' times. Its callback runs on
// RtMidi's own input thread, which is then the delivery thread.

#include <alsa/asoundlib.h>
#include <rtmidi/RtMidi.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>

#include "midi/detail/Driver.h"

namespace midi::detail {
namespace {

// libasound writes its complaints to stderr (a missing sequencer device): the user can do
// nothing about them at every census, so they stay quiet.
void QuietAlsa(const char*, int, const char*, int, const char*, ...) {}

void SilenceLibasound() {
  static std::once_flag once;
  std::call_once(once, [] { snd_lib_error_set_handler(&QuietAlsa); });
}

bool SequencerPresent() { return access("/dev/snd/seq", R_OK | W_OK) == 0; }

/// The nearest result for an error that RtMidi reports.
Result ToResult(RtMidiError::Type type) {
  switch (type) {
    case RtMidiError::MEMORY_ERROR: return Result::NoMemory;
    case RtMidiError::INVALID_DEVICE:
    case RtMidiError::INVALID_PARAMETER: return Result::NoSuchPort;
    case RtMidiError::NO_DEVICES_FOUND:
    case RtMidiError::DRIVER_ERROR: return Result::Unavailable;
    default: return Result::Failed;
  }
}

// With an error callback set, RtMidi reports errors there instead of throwing them, and
// warnings instead of printing them. This keeps the first error of an operation.
struct ErrorTrap {
  bool Raised = false;
  RtMidiError::Type Type = RtMidiError::UNSPECIFIED;
  static void Callback(RtMidiError::Type type, const std::string&, void* user) {
    auto* trap = static_cast<ErrorTrap*>(user);
    if (type == RtMidiError::WARNING || type == RtMidiError::DEBUG_WARNING || trap->Raised) return;
    trap->Raised = true;
    trap->Type = type;
  }
};

template <class RtClass>
std::unique_ptr<RtClass> Make(Result& why) {
  SilenceLibasound();
  try {
    return std::make_unique<RtClass>(RtMidi::LINUX_ALSA, std::string(kClientName));
  } catch (const RtMidiError& e) {
    why = ToResult(e.getType());
    return nullptr;
  }
}

// Finds P again by its name (the census may be old) and opens it, or opens our own port.
template <class RtClass>
Result OpenOn(RtClass& rt, ErrorTrap& trap, const Port& p, std::string_view ours) {
  if (p.Own) {
    rt.openVirtualPort(std::string(ours));
  } else {
    unsigned index = 0;
    const unsigned count = rt.getPortCount();
    while (index < count && rt.getPortName(index) != p.Name) ++index;
    if (index == count) return Result::NoSuchPort;
    rt.openPort(index, std::string(ours));
  }
  return trap.Raised ? ToResult(trap.Type) : Result::Ok;
}

class AlsaInput final : public Input {
 public:
  explicit AlsaInput(InputSink& sink) : sink_(sink) {}
  ~AlsaInput() override {
    if (in_) {
      // Closing the port waits for RtMidi's input thread: no callback comes after this.
      in_->cancelCallback();
      in_->closePort();
      in_.reset();
    }
  }

  Result Open(const Port& p, std::string_view ours) {
    Result why = Result::Ok;
    in_ = Make<RtMidiIn>(why);
    if (!in_) return why;
    in_->setErrorCallback(&ErrorTrap::Callback, &trap_);
    // Clock, SysEx and active sensing are what a diagnosis tool is for: nothing is filtered.
    in_->ignoreTypes(false, false, false);
    in_->setCallback(&AlsaInput::OnMessage, this);
    name_ = p.Own ? std::string(kClientName) + ":" + std::string(ours) : p.Name;
    return OpenOn(*in_, trap_, p, ours);
  }

  std::string Name() const override { return name_; }

 private:
  // RtMidi's input thread.
  static void OnMessage(double delta, std::vector<unsigned char>* message, void* user) {
    auto* self = static_cast<AlsaInput*>(user);
    if (message == nullptr || message->empty()) return;
    if (self->lastNs_ == 0) {
      self->lastNs_ = NowNs();
    } else if (std::isfinite(delta) && delta > 0) {
      self->lastNs_ += static_cast<std::int64_t>(std::llround(delta * 1e9));
    }
    self->sink_.Receive(self->lastNs_, message->data(), message->size());
  }

  InputSink& sink_;
  ErrorTrap trap_;
  std::unique_ptr<RtMidiIn> in_;
  std::string name_;
  std::int64_t lastNs_ = 0;  // RtMidi's input thread's own
};

class AlsaOutput final : public Output {
 public:
  ~AlsaOutput() override {
    if (out_) {
      out_->closePort();
      out_.reset();
    }
  }

  Result Open(const Port& p, std::string_view ours) {
    Result why = Result::Ok;
    out_ = Make<RtMidiOut>(why);
    if (!out_) return why;
    out_->setErrorCallback(&ErrorTrap::Callback, &trap_);
    name_ = p.Own ? std::string(kClientName) + ":" + std::string(ours) : p.Name;
    return OpenOn(*out_, trap_, p, ours);
  }

  Result Send(const std::uint8_t* data, std::size_t size) override {
    trap_ = ErrorTrap{};
    out_->sendMessage(data, size);
    return trap_.Raised ? ToResult(trap_.Type) : Result::Ok;
  }

  std::string Name() const override { return name_; }

 private:
  ErrorTrap trap_;
  std::unique_ptr<RtMidiOut> out_;
  std::string name_;
};

class Alsa final : public Driver {
 public:
  bool Up() override {
    if (!SequencerPresent()) return false;
    Result why = Result::Ok;
    return Make<RtMidiIn>(why) != nullptr;
  }

  std::vector<Port> Ports(bool readable) override {
    return readable ? List<RtMidiIn>() : List<RtMidiOut>();
  }

  std::unique_ptr<Input> OpenInput(const Port& p, std::string_view ours, InputSink& sink, Result& why) override {
    auto in = std::make_unique<AlsaInput>(sink);
    why = in->Open(p, ours);
    if (why != Result::Ok) return nullptr;
    return in;
  }

  std::unique_ptr<Output> OpenOutput(const Port& p, std::string_view ours, Result& why) override {
    auto out = std::make_unique<AlsaOutput>();
    why = out->Open(p, ours);
    if (why != Result::Ok) return nullptr;
    return out;
  }

 private:
  template <class RtClass>
  std::vector<Port> List() {
    std::vector<Port> found;
    if (!SequencerPresent()) return found;
    Result why = Result::Ok;
    std::unique_ptr<RtClass> probe = Make<RtClass>(why);
    if (!probe) return found;
    ErrorTrap trap;
    probe->setErrorCallback(&ErrorTrap::Callback, &trap);
    const unsigned count = probe->getPortCount();
    for (unsigned i = 0; i < count && !trap.Raised; ++i) {
      const std::string port = probe->getPortName(i);
      if (!port.empty() && !OwnClientPort(port)) found.push_back({System::Alsa, port, false, 0});
    }
    return found;
  }
};

}  // namespace

Driver& AlsaDriver() {
  static Alsa* driver = new Alsa;  // never destroyed: ports may close at exit
  return *driver;
}

}  // namespace midi::detail
