#pragma once
// One PC's side of the cloud relay for tests: a runtime, its configuration
// (saved in a private folder), a CloudService wired to recording hooks, and
// short time limits. Talks to a RelayStandin.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/cloud/service.hpp"
#include "core/cloud/status.hpp"
#include "core/rt/runtime.hpp"
#include "tests/loopback/cloud/cloud_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace zelto::test {

// Everything the relay hooks were asked to do, in order.
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> logs;
  std::vector<std::pair<std::string, nlohmann::json>> events;
  std::vector<std::pair<std::string, std::vector<std::string>>> toasts;
  std::vector<std::string> clips;
  std::vector<int> backoffs;
  // The relay's last error as each back-off wait began.
  std::vector<std::optional<std::string>> errors_at_backoff;

  template <class F>
  auto with(F&& fn) {
    std::lock_guard lock(mutex);
    return fn(*this);
  }
  std::vector<std::string> logs_copy() {
    return with([](Recorder& r) { return r.logs; });
  }
  std::vector<std::pair<std::string, nlohmann::json>> events_copy() {
    return with([](Recorder& r) { return r.events; });
  }
  bool has_log(const std::string& line) {
    for (const auto& l : logs_copy())
      if (l == line) return true;
    return false;
  }
};

// Polls `pred` until it holds; false after `limit`.
inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

inline Config node_config(const std::string& lan_id, const std::string& name) {
  Config c;
  c.device_id = lan_id;
  c.name = name;
  return c;
}

class CloudNode {
 public:
  CloudNode(RelayStandin& relay, Config config, const std::function<void(cloud::CloudTimings&)>& tune = {},
            cloud::CloudHooks extra = {})
      : rec(std::make_shared<Recorder>()) {
    cloud::RELAY_CONNECTED = false;
    cloud::RELAY_LAST_SYNC = 0;
    cloud::set_relay_error(std::nullopt);
    config.path = dir / "config.json";
    this->config = std::make_shared<rt::Guarded<Config>>(std::move(config));
    cloud::CloudServiceOptions o;
    o.config = this->config;
    o.env = env_for(relay);
    o.env.timings.backoff_second = std::chrono::milliseconds(20);
    // Not under test: a loaded machine may take seconds over a handshake with
    // the stand-in, and a connection given up would be counted twice.
    o.env.timings.ws_connect = std::chrono::seconds(60);
    if (tune) tune(o.env.timings);
    std::shared_ptr<Recorder> r = rec;
    o.hooks.log = [r](std::string_view m) { r->with([&](Recorder& x) { x.logs.emplace_back(m); return 0; }); };
    o.hooks.emit = [r](const std::string& e, const json::Value& p) {
      r->with([&](Recorder& x) { x.events.emplace_back(e, p); return 0; });
    };
    o.hooks.show_toast = [r](const std::string& t, const std::vector<std::string>& lines) {
      r->with([&](Recorder& x) { x.toasts.emplace_back(t, lines); return 0; });
      return std::optional<std::string>();
    };
    o.hooks.apply_remote_clip_text = [r](const std::string& t) {
      r->with([&](Recorder& x) { x.clips.push_back(t); return 0; });
    };
    o.hooks.list_snippets = extra.list_snippets;
    o.hooks.merge_remote_snippet = extra.merge_remote_snippet;
    if (extra.show_toast) o.hooks.show_toast = extra.show_toast;
    o.on_backoff = [r](int s) {
      std::optional<std::string> error = cloud::RELAY_LAST_ERROR.copy();
      r->with([&](Recorder& x) {
        x.backoffs.push_back(s);
        x.errors_at_backoff.push_back(error);
        return 0;
      });
    };
    o.executor = runtime.executor();
    o.pool = runtime.pool_executor();
    cloud = std::make_shared<cloud::CloudService>(std::move(o));
    runtime.start();
  }

  ~CloudNode() {
    runtime.stop();
    runtime.join();
  }

  Settings settings() { return config->with([](Config& c) { return c.settings; }); }
  void set(const std::function<void(Settings&)>& change) {
    config->with([&](Config& c) { change(c.settings); });
  }
  // Binds this PC as `device` with `seed`, known to the stand-in.
  void bind(RelayStandin& relay, const std::string& device, const std::string& seed, bool enabled = true) {
    relay.add_device(device, seed);
    set([&](Settings& s) {
      s.cloud_device = device;
      s.cloud_secret = seed;
      s.cloud_enabled = enabled;
    });
  }
  // The settings as saved in config.json.
  Settings saved_settings() { return load_config(dir.path()).settings; }

  rt::Runtime runtime;  // first: its tasks end before anything they use
  TempDir dir;
  std::shared_ptr<rt::Guarded<Config>> config;
  std::shared_ptr<Recorder> rec;
  std::shared_ptr<cloud::CloudService> cloud;
};

}  // namespace zelto::test
