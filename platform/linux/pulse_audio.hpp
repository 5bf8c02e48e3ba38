#pragma once
// The audio endpoints on libpulse, which PulseAudio and PipeWire's pulse
// server both speak:
//   output / input endpoint   a sink / a source that is not a monitor, each
//                             group in the server's index order
//   id                        the sink's or source's name
//   name                      its description
//   description               the active port's description, else empty
//   state                     "unplugged" when the active port is reported
//                             unavailable, else "active"
//   master scalar             the highest channel volume / PA_VOLUME_NORM;
//                             setting it scales every channel, keeping the balance
//   default per role          the one default sink (source) holds every role;
//                             setting any role sets it
//   change notifications      subscriptions to sinks, sources, server and cards
//
// Every connection is its own pa_mainloop and context on the calling thread,
// never spawns a server (PA_CONTEXT_NOAUTOSPAWN), and talks to the server
// libpulse finds (PULSE_SERVER, else $XDG_RUNTIME_DIR/pulse/native) unless
// one is named. A command's whole talk, connecting included, is bounded by
// `command_limit`; a watch's connecting and subscribing are.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/ports/audio.hpp"

namespace zelto::platform::linux_desktop {

std::shared_ptr<ports::AudioSystem> make_pulse_audio(std::chrono::milliseconds command_limit,
                                                     std::optional<std::string> server = std::nullopt);

}  // namespace zelto::platform::linux_desktop
