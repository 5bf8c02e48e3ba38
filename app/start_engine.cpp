/*
 * Starts the engine and its companion tasks in a fixed order, with the outbound dialer last.
 * EngineQueue adapts the engine for the send queue and the screenshot watcher. The shared clip
 * state joins the clipboard listener and the sync event loop. A one-time settings migration turns
 * the Win+V takeover on.
 */
#include "app/start_engine.hpp"

#include "core/engine/network.hpp"
#include "core/engine/outbound.hpp"
#include "core/engine/transfer.hpp"
#include "core/files/send_queue_worker.hpp"
#include "core/program/panic_log.hpp"
#include "core/rt/blocking.hpp"
#include "core/rt/spawn.hpp"
#include "core/util/text.hpp"

namespace zelto::app {

std::vector<std::pair<std::string, std::string>> EngineQueue::connected_peers() {
  std::vector<std::pair<std::string, std::string>> out;
  // Only the id and name of each connected peer are kept.
  for (auto& p : zelto::connected_peers(*engine_)) out.emplace_back(p.id, p.name);
  return out;
}

std::vector<Peer> EngineQueue::list_peers() { return zelto::list_peers(*engine_); }

Settings EngineQueue::get_settings() { return zelto::get_settings(*engine_); }

net::awaitable<std::string> EngineQueue::send_file(std::string peer, std::string path, std::optional<std::string> dir,
                                                   std::optional<std::string> album) {
  co_return co_await zelto::send_file(engine_, std::move(peer), std::move(path), std::move(dir), std::move(album));
}

void start_clipboard_listener(clip::ClipSync& clip, ports::ClipChange on_change,
                              const ports::ClipboardStarter& start, const program::LogFn& log) {
  // No clipboard starter means there is no display; the engine runs without clipboard sync.
  if (!start) {
    log("[clipboard] no display: the clipboard is not synced");
    return;
  }
  try {
    clip.clipboard.set(start(std::move(on_change)));
  } catch (const ports::ClipboardUnavailable& e) {
    // An unavailable clipboard is logged with its control characters escaped and does not stop the
    // start. A failed start ends the program.
    log("[clipboard] " + text::escape_controls(e.what()) + ": the clipboard is not synced");
  } catch (const ports::ClipboardStartFailed& e) {
    program::fatal_panic(e.what());
  }
}

void migrate_settings(Engine& engine) {
  engine.config.with([](Config& c) {
    // The flag makes this run once for each configuration, so a user who later turns the takeover
    // off keeps that choice.
    if (c.settings.compact_shell_migrated) return;
    c.settings.win_v_takeover = true;
    c.settings.compact_shell_migrated = true;
    try {
      // A failed save is swallowed. The in-memory flag stays set, so the migration does not repeat
      // in this run.
      save_config(c);
    } catch (const std::exception&) {
      // Written by the next successful save.
    }
  });
}

Started start_engine(rt::Runtime& runtime, StartOptions options) {
  // The dialer is the last task to start, after the host, the watcher, the clip state and the event loop.
  const bool dial = options.engine.start_dialer;
  // The core must not dial yet; the saved choice starts the dialer at the end instead.
  options.engine.start_dialer = false;
  std::shared_ptr<Engine> engine = start_engine_core(runtime, std::move(options.engine));
  if (options.pcfs_host) set_pcfs_host(*engine, options.pcfs_host);
  migrate_settings(*engine);

  auto queue_engine = std::make_shared<EngineQueue>(engine);
  auto executor = runtime.executor();
  auto queue = options.queue;
  // Each call drains the queue for one peer on the runtime's executor.
  auto drain = [executor, queue, queue_engine](const std::string& peer) {
    files::spawn_drain(executor, queue, queue_engine, peer);
  };

  files::ScreenshotWatcherOptions watcher = std::move(options.watcher);
  watcher.start_drain = drain;
  if (!watcher.log) watcher.log = options.log;
  rt::spawn(executor, files::screenshot_watcher(queue_engine, queue, std::move(watcher)), "screenshot watcher");

  // An empty log falls back to the app log for the clipboard messages.
  program::LogFn log = options.log ? options.log : program::LogFn([](std::string_view m) { program::app_log(m); });
  // Clip history is kept in the engine's data folder under "clip-history".
  auto clip_state = std::make_shared<clip::ClipSync>(engine, engine->options.data_dir / "clip-history",
                                                     std::move(options.on_history_change), engine->options.clocks,
                                                     std::move(options.pause));
  start_clipboard_listener(*clip_state, clip::clipboard_change_callback(clip_state, runtime.pool_executor()),
                           options.start_clipboard, log);

  // Events other than Clip go to the program's handler; without one they are read and dropped.
  clip::EngineEventHandler on_event;
  if (options.on_event) on_event = [handler = std::move(options.on_event)](const Event& e) { handler(e); };
  rt::spawn(executor, clip::sync_event_loop(engine->events, clip_state, std::move(on_event)), "sync event loop");
  // Dialing starts only after every task that handles its connections is running.
  if (dial) rt::spawn(executor, outbound_dialer(engine), "outbound dialer");
  return Started{engine, queue_engine, clip_state};
}

}  // namespace zelto::app
