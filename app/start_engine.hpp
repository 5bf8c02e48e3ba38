#pragma once
// The program's start of the engine: the engine proper, the PC file-system
// host, the one-time settings migration, the screenshot watcher, the clip
// state with its history, the clipboard listener, the one reader of the
// engine's events and (last) the outbound dialer.
#include <functional>
#include <memory>

#include "core/clip/clip_sync.hpp"
#include "core/clip/flow.hpp"
#include "core/engine/engine.hpp"
#include "core/files/screenshot_watcher.hpp"
#include "core/files/send_queue.hpp"
#include "core/program/app_log.hpp"
#include "core/program/process.hpp"

namespace zelto::app {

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
  files::ScreenshotWatcherOptions watcher;  // its start_drain is filled in here
  program::EnvLookup env;                     // the process environment when empty
  program::LogFn log;                         // app_log when empty
  // Called after every saved change of the clipboard history (the program
  // emits clipHistory); may be empty.
  std::function<void()> on_history_change;
  // Starts the clipboard listener; empty when there is no display. Without a
  // listener clips still travel, but the PC clipboard is neither read nor written.
  ports::ClipboardStarter start_clipboard;
  // The run's pause deadline, shared with the pause commands; a new one when empty.
  std::shared_ptr<clip::PauseState> pause;
  // Gets every event other than Clip (which the clip state applies) on the
  // blocking pool: SnippetSync in the lane of its sending device (see
  // sync_event_loop), the rest one at a time in emission order; read and
  // dropped when empty.
  std::function<void(Event)> on_event;
};

struct Started {
  std::shared_ptr<Engine> engine;
  std::shared_ptr<EngineQueue> queue_engine;
  std::shared_ptr<clip::ClipSync> clip;
};

// Throws what start_engine_core throws ("bind tcp", the configuration error).
// A clipboard listener that cannot be started ends the program.
Started start_engine(rt::Runtime& runtime, StartOptions options);

// Starts the listener and keeps its handle in the clip state. Without a
// starter, or when the display cannot be used, one log line and no listener;
// a listener thread that cannot start ends the program.
void start_clipboard_listener(clip::ClipSync& clip, ports::ClipChange on_change,
                              const ports::ClipboardStarter& start, const program::LogFn& log);

// The one-time migration: a first start turns the Win+V takeover on and marks
// the migration done. A save error is ignored; the values stay in memory.
void migrate_settings(Engine& engine);

}  // namespace zelto::app
