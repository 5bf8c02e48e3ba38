#pragma once
// The PC's mobile hotspot: read its state, name and pass phrase, turn it on
// (when it is not on already) and off. Blocking calls for pool threads.
#include <string>
#include <variant>

namespace zelto::platform {

struct HotspotInfo {
  std::string ssid;
  std::string passphrase;
  bool on = false;
  bool operator==(const HotspotInfo&) const = default;
};

// The hotspot as read, or the error text for the page.
using HotspotResult = std::variant<HotspotInfo, std::string>;

class Hotspot {
 public:
  virtual ~Hotspot() = default;
  virtual HotspotResult read_hotspot() = 0;
  // Starts the hotspot unless it is on, then reads it.
  virtual HotspotResult start_hotspot() = 0;
  // Failures are ignored.
  virtual void stop_hotspot() = 0;
};

}  // namespace zelto::platform
