#include "support/JackClients.h"

#include <jack/midiport.h>

#include <vector>

#include "midi/detail/SharedBuffer.h"

namespace zorven::test {

// libjack (jackd2 1.9.21) can hang for ever in jack_client_close when a notification reaches the
// closing client (its notification thread is cancelled holding a lock that the close then waits
// for): seen here in 224 of the jack_lsp processes of three loops that listed ports side by side
// for a few minutes, each hung until killed. So a client the test is done with is kept here and
// goes with the test process.
void SetAside(jack_client_t* Client) {
  static auto* setAside = new std::vector<jack_client_t*>;  // reachable to the end: not a leak
  if (Client != nullptr) setAside->push_back(Client);
}

OutputClient::OutputClient(const char* Name) {
  client_ = jack_client_open(Name, JackNoStartServer, nullptr);
  if (client_ != nullptr) port_ = jack_port_register(client_, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
}

void OutputClient::Activate(JackProcessCallback Process, void* Arg) {
  if (client_ == nullptr) return;
  jack_set_process_callback(client_, Process, Arg);
  jack_activate(client_);
}

OutputClient::~OutputClient() {
  if (client_ == nullptr) return;
  jack_deactivate(client_);
  if (port_ != nullptr) jack_port_unregister(client_, port_);
  SetAside(client_);
}

std::string OutputClient::Port() const { return port_ != nullptr ? jack_port_name(port_) : ""; }

FloodSource::FloodSource(int Per, bool AtStart) : per_(Per), atStart_(AtStart), out_("flood") {
  out_.Activate(&FloodSource::Process, this);
}

FloodSource::~FloodSource() = default;

std::string FloodSource::Port() const { return out_.Port(); }

// JACK's process thread.
int FloodSource::Process(jack_nframes_t Frames, void* Arg) {
  auto* self = static_cast<FloodSource*>(Arg);
  void* buffer = jack_port_get_buffer(self->out_.Out(), Frames);
  const midi::detail::SharedBuffer shared(buffer);
  jack_midi_clear_buffer(buffer);
  self->cycles_.fetch_add(1, std::memory_order_relaxed);
  if (!self->flooding_.load(std::memory_order_relaxed)) return 0;
  for (int i = 0; i < self->per_; ++i) {
    const long long n = self->sent_.load(std::memory_order_relaxed);
    // Never velocity 0: PipeWire (0.3.65) rewrites a note-on of velocity 0 on its way.
    const jack_midi_data_t note[3] = {0x90, static_cast<jack_midi_data_t>(n & 0x7F),
                                      static_cast<jack_midi_data_t>(0x40 | ((n >> 7) & 0x3F))};
    const jack_nframes_t at = self->atStart_ ? 0 : static_cast<jack_nframes_t>(i) % Frames;
    if (jack_midi_event_write(buffer, at, note, 3) != 0) break;
    self->sent_.store(n + 1, std::memory_order_relaxed);
  }
  return 0;
}

CycleClock::CycleClock(double Bpm) : out_("cycle-clock") {
  if (!out_.Up()) return;
  framesPerClock_ = static_cast<double>(jack_get_sample_rate(out_.Client())) * 60.0 / (24.0 * Bpm);
  out_.Activate(&CycleClock::Process, this);
}

CycleClock::~CycleClock() = default;

std::string CycleClock::Port() const { return out_.Port(); }

// JACK's process thread.
int CycleClock::Process(jack_nframes_t Frames, void* Arg) {
  auto* self = static_cast<CycleClock*>(Arg);
  void* buffer = jack_port_get_buffer(self->out_.Out(), Frames);
  const midi::detail::SharedBuffer shared(buffer);
  jack_midi_clear_buffer(buffer);
  const auto end = static_cast<double>(self->frame_ + Frames);
  const jack_midi_data_t clock = 0xF8;
  while (static_cast<double>(self->next_) * self->framesPerClock_ < end && jack_midi_event_write(buffer, 0, &clock, 1) == 0) {
    ++self->next_;
  }
  self->sent_.store(self->next_, std::memory_order_relaxed);
  self->frame_ += Frames;
  return 0;
}

}  // namespace zorven::test
