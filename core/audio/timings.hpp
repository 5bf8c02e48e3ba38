#pragma once
// Durations of the audio devices, with the program's values; tests shorten them.
#include <chrono>

namespace zelto::audio {

struct AudioTimings {
  // A command's whole talk with the sound server, connecting included, so a
  // server that hangs cannot hang the command.
  std::chrono::milliseconds command_limit{5000};
  // Between attempts of the change watch to reach the sound server again.
  std::chrono::milliseconds reconnect_period{2000};
  // The state worker refreshes once no wake-up came for this long...
  std::chrono::milliseconds quiet{100};
  // ...or this long after the first wake-up of a burst at the latest.
  std::chrono::milliseconds cap{500};
};

}  // namespace zelto::audio
