/*
 * Holds the cloud relay's shared state: the options it was built with, a toast worker wired to the
 * show_toast and log hooks, and two single-flight gates. The log and emit helpers call their hooks
 * only when they are set. Settings are copied out or changed in place, both under the
 * configuration lock, and a client is built from the configuration and environment on each call.
 */
#include "core/cloud/service.hpp"

#include "core/util/error.hpp"

namespace zelto::cloud {

// toasts_ is declared after options_, so its initializer reads the already moved-in options_.
CloudService::CloudService(CloudServiceOptions options)
    : options_(std::move(options)),
      toasts_(options_.hooks.show_toast, options_.hooks.log, options_.env.timings.toast_queue) {}

CloudService::~CloudService() = default;

void CloudService::log(std::string_view message) const {
  if (options_.hooks.log) options_.hooks.log(message);
}

void CloudService::emit(const std::string& event, const json::Value& payload) const {
  if (options_.hooks.emit) options_.hooks.emit(event, payload);
}

Settings CloudService::settings() {
  return config().with([](Config& c) { return clone_settings(c.settings); });
}

void CloudService::update_settings(const std::function<void(Settings&)>& change) {
  config().with([&](Config& c) {
    change(c.settings);
    try {
      save_config(c);
    } catch (const std::exception&) {
      // Ignored: the value stays changed in memory and is saved with the next change.
    }
  });
}

CloudClient CloudService::client() { return cloud_client_from_settings(config(), options_.env); }

void CloudService::queue_toast(std::string title, std::vector<std::string> lines) {
  toasts_.push(std::move(title), std::move(lines));
}

}  // namespace zelto::cloud
