// The system driver: the ALSA sequencer and JACK, each through RtMidi with its API chosen
// explicitly. A system that is not there contributes no device and prints nothing.

#include <alsa/asoundlib.h>
#include <jack/jack.h>
#include <rtmidi/RtMidi.h>
#include <unistd.h>

#include <memory>
#include <mutex>

#include "winmm/detail/MidiDriver.h"

// libjack (jackd2 1.9.21) unregisters a port by erasing it from the client's own list of ports
// on the calling thread, while the client's notification thread walks that same list whenever
// the server announces a latency change, which it does for every change anywhere in the graph.
// When the two meet, the notification thread follows a freed list node and the process dies
// (seen about once in a few thousand port closes with other clients coming and going). RtMidi
// unregisters its port in closePort and again on destruction, just before it closes the port's
// client. Closing a client stops its notification thread first and then releases all its ports
// in the server, so the unregistering is left out: every JACK client of this program is one of
// RtMidi's, one per open port, and it is closed right after its port. This definition takes the
// place of libjack's for every caller in the program.
extern "C" int jack_port_unregister(jack_client_t*, jack_port_t*) { return 0; }

namespace winmm::detail {
namespace {

constexpr const char* kClientName = "ZORVEN";
constexpr const char* kInPortName = "ZORVEN In";
constexpr const char* kOutPortName = "ZORVEN Out";
// RtMidi over JACK drops a message of 16,380 bytes or more without a word: such a message is
// refused instead.
constexpr std::size_t kJackMaxMessage = 16379;

// libasound and libjack write their complaints to stderr (a missing sequencer device, a server
// that is not running): the user can do nothing about them at every census, so they stay quiet.
void QuietJack(const char*) {}
void QuietAlsa(const char*, int, const char*, int, const char*, ...) {}

void SilenceLibraries() {
  static std::once_flag once;
  std::call_once(once, [] {
    jack_set_error_function(&QuietJack);
    jack_set_info_function(&QuietJack);
    snd_lib_error_set_handler(&QuietAlsa);
  });
}

bool AlsaSequencerPresent() { return access("/dev/snd/seq", R_OK | W_OK) == 0; }

// Asks without starting a server: RtMidi's own JACK client would warn when there is none.
bool JackServerRunning() {
  SilenceLibraries();
  jack_status_t status;
  jack_client_t* c = jack_client_open(kClientName, JackNoStartServer, &status);
  if (c == nullptr) return false;
  jack_client_close(c);
  return true;
}

/// The nearest result code for an error that RtMidi reports.
MMRESULT ToMmResult(RtMidiError::Type type) {
  switch (type) {
    case RtMidiError::MEMORY_ERROR: return MMSYSERR_NOMEM;
    case RtMidiError::INVALID_DEVICE:
    case RtMidiError::INVALID_PARAMETER: return MMSYSERR_BADDEVICEID;
    case RtMidiError::NO_DEVICES_FOUND:
    case RtMidiError::DRIVER_ERROR: return MMSYSERR_NODRIVER;
    case RtMidiError::INVALID_USE: return MMSYSERR_INVALPARAM;
    default: return MMSYSERR_ERROR;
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

const char* ApiLabel(RtMidi::Api api) { return api == RtMidi::LINUX_ALSA ? "ALSA" : "JACK"; }

// Ports of this tool's own clients (named "ZORVEN", or "ZORVEN-01" and so on when several are
// up) are never offered: listening to our own output would be a loop.
bool OwnPort(const std::string& name) {
  const std::string client = name.substr(0, name.find(':'));
  return client == kClientName || client.rfind(std::string(kClientName) + "-", 0) == 0;
}

struct Device {
  RtMidi::Api Api;
  bool Virtual;       // the tool's own port, created at the open
  std::string Port;   // the port's full name, by which the open finds it again
  std::string Name;   // as listed
};

class RtInput final : public InputConnection {
 public:
  explicit RtInput(InputSink& sink) : sink_(sink) {}
  ~RtInput() override {
    if (in_) {
      // Closing the port and the client waits for RtMidi's delivery thread (ALSA) or the JACK
      // process cycle: no callback comes after this.
      in_->cancelCallback();
      in_->closePort();
      in_.reset();
    }
  }

  MMRESULT Open(const Device& d) {
    try {
      in_ = std::make_unique<RtMidiIn>(d.Api, kClientName);
    } catch (const RtMidiError& e) {
      return ToMmResult(e.getType());
    }
    in_->setErrorCallback(&ErrorTrap::Callback, &trap_);
    // Clock, SysEx and active sensing are what a diagnosis tool is for: nothing is filtered.
    in_->ignoreTypes(false, false, false);
    in_->setCallback(&RtInput::OnMessage, this);
    if (d.Virtual) {
      in_->openVirtualPort(kInPortName);
    } else {
      unsigned index = 0;
      const unsigned count = in_->getPortCount();
      while (index < count && in_->getPortName(index) != d.Port) ++index;
      if (index == count) return MMSYSERR_NODRIVER;  // the port has gone since the census
      in_->openPort(index, kInPortName);
    }
    return trap_.Raised ? ToMmResult(trap_.Type) : MMSYSERR_NOERROR;
  }

 private:
  // RtMidi's delivery thread (ALSA) or JACK's process thread.
  static void OnMessage(double, std::vector<unsigned char>* message, void* user) {
    auto* self = static_cast<RtInput*>(user);
    if (message != nullptr && !message->empty()) self->sink_.Deliver(message->data(), message->size());
  }

  InputSink& sink_;
  ErrorTrap trap_;
  std::unique_ptr<RtMidiIn> in_;
};

class RtOutput final : public OutputConnection {
 public:
  ~RtOutput() override {
    if (out_) {
      out_->closePort();
      out_.reset();
    }
  }

  MMRESULT Open(const Device& d) {
    try {
      out_ = std::make_unique<RtMidiOut>(d.Api, kClientName);
    } catch (const RtMidiError& e) {
      return ToMmResult(e.getType());
    }
    api_ = d.Api;
    out_->setErrorCallback(&ErrorTrap::Callback, &trap_);
    if (d.Virtual) {
      out_->openVirtualPort(kOutPortName);
    } else {
      unsigned index = 0;
      const unsigned count = out_->getPortCount();
      while (index < count && out_->getPortName(index) != d.Port) ++index;
      if (index == count) return MMSYSERR_NODRIVER;
      out_->openPort(index, kOutPortName);
    }
    return trap_.Raised ? ToMmResult(trap_.Type) : MMSYSERR_NOERROR;
  }

  MMRESULT Send(const BYTE* data, std::size_t size) override {
    trap_ = ErrorTrap{};
    out_->sendMessage(data, size);
    return trap_.Raised ? ToMmResult(trap_.Type) : MMSYSERR_NOERROR;
  }

  std::size_t MaxMessage() const override { return api_ == RtMidi::UNIX_JACK ? kJackMaxMessage : 0; }

 private:
  ErrorTrap trap_;
  RtMidi::Api api_ = RtMidi::UNSPECIFIED;
  std::unique_ptr<RtMidiOut> out_;
};

// The ports of a census for one direction: the tool's own virtual port first on each system
// that is up, then the system's ports (never the tool's own), ALSA before JACK.
template <class RtClass>
std::vector<Device> Census(const char* ownPort) {
  SilenceLibraries();
  std::vector<Device> found;
  for (RtMidi::Api api : {RtMidi::LINUX_ALSA, RtMidi::UNIX_JACK}) {
    if (api == RtMidi::LINUX_ALSA ? !AlsaSequencerPresent() : !JackServerRunning()) continue;
    std::unique_ptr<RtClass> probe;
    try {
      probe = std::make_unique<RtClass>(api, kClientName);
    } catch (const RtMidiError&) {
      continue;
    }
    ErrorTrap trap;
    probe->setErrorCallback(&ErrorTrap::Callback, &trap);
    found.push_back({api, true, "", std::string(ownPort) + " (" + ApiLabel(api) + ")"});
    const unsigned count = probe->getPortCount();
    for (unsigned i = 0; i < count && !trap.Raised; ++i) {
      const std::string port = probe->getPortName(i);
      if (port.empty() || OwnPort(port)) continue;
      found.push_back({api, false, port, port});
    }
  }
  return found;
}

std::vector<CensusEntry> Entries(const std::vector<Device>& devices) {
  std::vector<CensusEntry> census;
  for (const Device& d : devices) census.push_back({d.Name});
  return census;
}

class SystemDriver final : public MidiDriver {
 public:
  const char* Name() const override { return "system"; }

  std::vector<CensusEntry> InputCensus() override {
    std::vector<Device> found = Census<RtMidiIn>(kInPortName);
    std::vector<CensusEntry> census = Entries(found);
    std::lock_guard lock(lock_);
    inputs_ = std::move(found);
    return census;
  }

  MMRESULT OpenInput(UINT Index, InputSink& Sink, std::unique_ptr<InputConnection>& Connection) override {
    Device d;
    {
      std::lock_guard lock(lock_);
      if (Index >= inputs_.size()) return MMSYSERR_BADDEVICEID;
      d = inputs_[Index];
    }
    auto c = std::make_unique<RtInput>(Sink);
    const MMRESULT r = c->Open(d);
    if (r != MMSYSERR_NOERROR) return r;
    Connection = std::move(c);
    return MMSYSERR_NOERROR;
  }

  std::vector<CensusEntry> OutputCensus() override {
    std::vector<Device> found = Census<RtMidiOut>(kOutPortName);
    std::vector<CensusEntry> census = Entries(found);
    std::lock_guard lock(lock_);
    outputs_ = std::move(found);
    return census;
  }

  MMRESULT OpenOutput(UINT Index, std::unique_ptr<OutputConnection>& Connection) override {
    Device d;
    {
      std::lock_guard lock(lock_);
      if (Index >= outputs_.size()) return MMSYSERR_BADDEVICEID;
      d = outputs_[Index];
    }
    auto c = std::make_unique<RtOutput>();
    const MMRESULT r = c->Open(d);
    if (r != MMSYSERR_NOERROR) return r;
    Connection = std::move(c);
    return MMSYSERR_NOERROR;
  }

 private:
  std::mutex lock_;
  std::vector<Device> inputs_;
  std::vector<Device> outputs_;
};

}  // namespace

MidiDriver& SystemMidiDriver() {
  static SystemDriver* driver = new SystemDriver;  // never destroyed: ports may close at exit
  return *driver;
}

}  // namespace winmm::detail
