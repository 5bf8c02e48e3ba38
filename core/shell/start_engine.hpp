#pragma once
// The program's start of the engine: the engine proper, the PC file-system
// host, the one-time settings migration, the screenshot watcher, the one
// reader of the engine's events and (through the engine) the outbound dialer.
#include <functional>
#include <memory>

#include "core/engine/engine.hpp"
#include "core/files/send_queue.hpp"
#include "core/shell/app_log.hpp"
#include "core/shell/process.hpp"
#include "core/shell/screenshot_watcher.hpp"

namespace zelto::shell {

// The engine seen through the interface of the send queue and the watcher.
class EngineQueue final : public files::QueueEngine {
 public:
  explicit EngineQueue(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}
  std::vector<std::pair<std::string, std::string>> connected_peers() override;
  std::vector<Peer> list_peers() override;
  Settings get_settings() override;
  net::awaitable<std::string> send_file(std::string peer, std::string path, std::optional<std::string> dir,
                                        std::optional<std::string> album) override;

 private:
  std::shared_ptr<Engine> engine_;
};

struct StartOptions {
  EngineOptions engine;
  std::shared_ptr<files::SendQueue> queue;
  // The application's file-system host; the plain one stays when empty.
  std::shared_ptr<const files::PcfsHost> pcfs_host;
  ScreenshotWatcherOptions watcher;  // its start_drain is filled in here
  EnvLookup env;                     // the process environment when empty
  LogFn log;                         // app_log when empty
  // Gets every event, one at a time in emission order, on the blocking pool;
  // events are read and dropped when empty.
  std::function<void(Event)> on_event;
};

struct Started {
  std::shared_ptr<Engine> engine;
  std::shared_ptr<EngineQueue> queue_engine;
};

// Throws what start_engine_core throws ("bind tcp", the configuration error).
Started start_engine(rt::Runtime& runtime, StartOptions options);

// The one-time migration: a first start turns the Win+V takeover on and marks
// the migration done. A save error is ignored; the values stay in memory.
void migrate_settings(Engine& engine);

}  // namespace zelto::shell
