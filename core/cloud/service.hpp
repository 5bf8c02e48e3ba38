#pragma once
// The cloud relay's share of the application state: the configuration it
// reads and writes, where the relay is, the services of other parts it calls
// (passed in as hooks, so this folder stands on its own), and its two small
// workers. One per run; commands, the push channel and the snippet threads
// hold it through a shared_ptr.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cloud/client.hpp"
#include "core/cloud/workers.hpp"
#include "core/config/config.hpp"
#include "core/json/reader.hpp"
#include "core/rt/guarded.hpp"
#include "core/rt/net.hpp"
#include "core/snippets/snippet.hpp"

namespace zelto::cloud {

// Services of the shell, the clipboard and the snippet store. An empty hook
// does nothing (list_snippets then lists none).
struct CloudHooks {
  // The running log (app.log and standard error).
  std::function<void(std::string_view message)> log;
  // A page event to every window; never waits.
  std::function<void(const std::string& event, const json::Value& payload)> emit;
  // One desktop notification; an error text when it could not be shown.
  std::function<std::optional<std::string>(const std::string& title, const std::vector<std::string>& lines)>
      show_toast;
  // A text routed from another device: onto the clipboard and into the
  // history, not sent on to peers. May block briefly.
  std::function<void(const std::string& text)> apply_remote_clip_text;
  // Every snippet record, deletion records included, in snapshot order.
  std::function<std::vector<Snippet>()> list_snippets;
  // Merges one received record; true when the store changed. Throws on a
  // failed save.
  std::function<bool(const Snippet& snippet)> merge_remote_snippet;
};

struct CloudServiceOptions {
  // The engine's configuration behind its lock.
  std::shared_ptr<rt::Guarded<Config>> config;
  CloudEnv env;
  CloudHooks hooks;
  // Where the push channel runs (the engine's io_context) and where the
  // snippet envelope work runs (the outside pool, in the server's share: it
  // asks the server).
  rt::Executor executor;
  rt::Executor pool;
  // Tests watch the push channel's back-off waits (in whole seconds).
  std::function<void(int seconds)> on_backoff;
};

class CloudService : public std::enable_shared_from_this<CloudService> {
 public:
  explicit CloudService(CloudServiceOptions options);
  ~CloudService();
  CloudService(const CloudService&) = delete;
  CloudService& operator=(const CloudService&) = delete;

  rt::Guarded<Config>& config() { return *options_.config; }
  const CloudEnv& env() const { return options_.env; }
  const CloudHooks& hooks() const { return options_.hooks; }
  const CloudServiceOptions& options() const { return options_; }

  void log(std::string_view message) const;
  void emit(const std::string& event, const json::Value& payload) const;
  // A copy of the settings, taken under the configuration lock.
  Settings settings();
  // Changes the settings under the configuration lock and saves config.json;
  // a failed save is ignored (the value stays changed in memory).
  void update_settings(const std::function<void(Settings&)>& change);
  // The client of the bound device, or "尚未绑定设备" / a key error.
  CloudClient client();

  // Push toasts: one worker thread with a bounded queue.
  void queue_toast(std::string title, std::vector<std::string> lines);
  // At most one inbox fetch and one upload run at a time, each with at most
  // one more queued behind it.
  SingleFlight& inbox_flight() { return inbox_; }
  SingleFlight& upload_flight() { return upload_; }

 private:
  CloudServiceOptions options_;
  ToastWorker toasts_;
  SingleFlight inbox_;
  SingleFlight upload_;
};

}  // namespace zelto::cloud
