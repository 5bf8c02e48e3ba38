#include "core/shell/start_engine.hpp"

#include "core/engine/network.hpp"
#include "core/engine/outbound.hpp"
#include "core/engine/transfer.hpp"
#include "core/files/send_queue_worker.hpp"
#include "core/rt/blocking.hpp"
#include "core/rt/spawn.hpp"

namespace zelto::shell {

std::vector<std::pair<std::string, std::string>> EngineQueue::connected_peers() {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& p : zelto::connected_peers(*engine_)) out.emplace_back(p.id, p.name);
  return out;
}

std::vector<Peer> EngineQueue::list_peers() { return zelto::list_peers(*engine_); }

Settings EngineQueue::get_settings() { return zelto::get_settings(*engine_); }

net::awaitable<std::string> EngineQueue::send_file(std::string peer, std::string path, std::optional<std::string> dir,
                                                   std::optional<std::string> album) {
  co_return co_await zelto::send_file(engine_, std::move(peer), std::move(path), std::move(dir), std::move(album));
}

void migrate_settings(Engine& engine) {
  engine.config.with([](Config& c) {
    if (c.settings.compact_shell_migrated) return;
    c.settings.win_v_takeover = true;
    c.settings.compact_shell_migrated = true;
    try {
      save_config(c);
    } catch (const std::exception&) {
      // Written by the next successful save.
    }
  });
}

namespace {

// The only reader of the engine's events, in emission order.
net::awaitable<void> consume_events(rt::EventQueue<Event> events, std::function<void(Event)> handler) {
  for (;;) {
    std::optional<Event> event = co_await events.pop();
    if (!event) co_return;
    if (!handler) continue;
    // Handling writes app.log and the send queue: not on the network thread.
    // Events stay in order because each one is finished before the next is taken.
    auto handle = [&event, &handler] { handler(std::move(*event)); };
    co_await rt::run_blocking(std::move(handle));
  }
}

}  // namespace

Started start_engine(rt::Runtime& runtime, StartOptions options) {
  // The dialer is the last task to start, after the host, the watcher and the event consumer.
  const bool dial = options.engine.start_dialer;
  options.engine.start_dialer = false;
  std::shared_ptr<Engine> engine = start_engine_core(runtime, std::move(options.engine));
  if (options.pcfs_host) set_pcfs_host(*engine, options.pcfs_host);
  migrate_settings(*engine);

  auto queue_engine = std::make_shared<EngineQueue>(engine);
  auto executor = runtime.executor();
  auto queue = options.queue;
  auto drain = [executor, queue, queue_engine](const std::string& peer) {
    files::spawn_drain(executor, queue, queue_engine, peer);
  };

  ScreenshotWatcherOptions watcher = std::move(options.watcher);
  watcher.start_drain = drain;
  if (!watcher.log) watcher.log = options.log;
  rt::spawn(executor, screenshot_watcher(queue_engine, queue, std::move(watcher)), "screenshot watcher");

  rt::spawn(executor, consume_events(engine->events, std::move(options.on_event)), "event consumer");
  if (dial) rt::spawn(executor, outbound_dialer(engine), "outbound dialer");
  return Started{engine, queue_engine};
}

}  // namespace zelto::shell
