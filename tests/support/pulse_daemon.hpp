#pragma once
// A private PulseAudio daemon for one test fixture: user mode (as root it only
// warns), no default script (no hardware, D-Bus or X11 modules), an anonymous
// socket in a private 0700 folder, and three endpoints: the sinks out_a
// ("CABLE Input") and out_b, the source in_a ("Mic"). Nothing of the machine's
// own sound server is touched: clients are pointed at this daemon's socket.
// The daemon dies with the test process.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace zelto::test {

class PulseDaemon {
 public:
  // Why the daemon cannot run here (no pulseaudio or pactl installed: a
  // machine with PipeWire's pulse server keeps pulseaudio out); none when it
  // can. Tests skip with this line, except under CI=true, where they fail.
  static std::optional<std::string> unavailable();

  // Starts the daemon and waits until its socket answers; throws zelto::Error.
  PulseDaemon();
  ~PulseDaemon();
  PulseDaemon(const PulseDaemon&) = delete;
  PulseDaemon& operator=(const PulseDaemon&) = delete;

  // "unix:<dir>/pulse/native", as PULSE_SERVER takes it.
  const std::string& server() const { return server_; }
  std::string socket_path() const;

  // Ends the daemon at once (SIGKILL) and waits for it.
  void kill();
  // Starts it again in the same folder, on the same socket.
  void start();

  // Runs pactl against this daemon; its standard output. Throws zelto::Error
  // when pactl fails.
  std::string pactl(const std::vector<std::string>& args) const;
  // The volume percentages pactl shows for a sink or source, one a channel.
  std::vector<int> volumes(const std::string& kind, const std::string& name) const;
  // Whether pactl shows it muted.
  bool muted(const std::string& kind, const std::string& name) const;

 private:
  TempDir dir_;
  std::string server_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace zelto::test
