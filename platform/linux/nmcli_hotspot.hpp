#pragma once
// The hotspot through NetworkManager's command-line client, on the profile
// named "Hotspot" (the one GNOME's settings and `nmcli device wifi hotspot`
// make). NetworkManager picks its name and pass phrase; this program never
// sets them.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/proc/child.hpp"
#include "platform/hotspot.hpp"

namespace zelto::platform::linux_desktop {

// nmcli is not installed: the hotspot is NetworkManager's.
inline constexpr std::string_view NMCLI_MISSING =
    "找不到 nmcli，无法开启移动热点。移动热点需要 NetworkManager（Debian 软件包 network-manager）。";

struct NmcliOptions {
  std::string program = "nmcli";  // looked up on PATH
  // Environment changes for every call, on top of LC_ALL=C (tests: PATH).
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  // Longer than nmcli's own 90 s wait for an activation.
  std::chrono::milliseconds deadline{std::chrono::seconds(120)};
  // Ends a call under way (and every later one) at quit; none: untied.
  std::shared_ptr<proc::Stopper> stop;
};

class NmcliHotspot : public Hotspot {
 public:
  explicit NmcliHotspot(NmcliOptions options = {}) : options_(std::move(options)) {}
  HotspotResult read_hotspot() override;
  HotspotResult start_hotspot() override;
  void stop_hotspot() override;

 private:
  // nmcli that could not be started: the system's error.
  struct NotStarted {
    int code = 0;
    std::string text;
  };
  // The result of one call.
  std::variant<proc::Finished, NotStarted> call(std::vector<std::string> args) const;
  // The output of a call that must succeed, or the "not supported" error.
  struct Checked {
    std::string out;
    std::optional<std::string> error;
  };
  Checked checked(std::vector<std::string> args) const;
  // What the checks before any hotspot call found.
  struct Manager {
    bool on = false;     // the "Hotspot" profile is active
    std::string device;  // a free Wi-Fi device (needed only to start)
    std::optional<std::string> error;
  };
  // Connectivity, whether the hotspot is on, and a Wi-Fi device that serves
  // no other network (unless the hotspot is on already).
  Manager manager() const;
  HotspotResult read(bool on) const;

  NmcliOptions options_;
};

}  // namespace zelto::platform::linux_desktop
