#pragma once
// A hotspot in memory for tests: its state, the errors it gives, and the
// calls it received.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/hotspot.hpp"

namespace zelto::platform::fake {

class FakeHotspot : public Hotspot {
 public:
  HotspotResult read_hotspot() override {
    std::lock_guard lock(m);
    calls.push_back("read");
    if (manager_error) return *manager_error;
    return info;
  }
  HotspotResult start_hotspot() override {
    std::lock_guard lock(m);
    calls.push_back("start");
    if (manager_error) return *manager_error;
    if (!info.on) {
      if (start_error) return *start_error;
      info.on = true;
      ++starts;
    }
    return info;
  }
  void stop_hotspot() override {
    std::lock_guard lock(m);
    calls.push_back("stop");
    info.on = false;
  }

  std::mutex m;
  HotspotInfo info{"Zelto-PC", "pass phrase", false};
  std::optional<std::string> manager_error;  // every call but stop fails with it
  std::optional<std::string> start_error;    // starting fails with it
  int starts = 0;
  std::vector<std::string> calls;
};

}  // namespace zelto::platform::fake
