#include "app/files/send_files.hpp"

#include <set>

#include "app/desktop/windows.hpp"
#include "app/files/file_desk.hpp"
#include "core/files/send_queue_worker.hpp"
#include "core/rt/outside.hpp"
#include "core/util/error.hpp"

namespace zelto::app {

SendCounts queue_send(const rt::Executor& executor, const std::shared_ptr<files::SendQueue>& queue,
                      const std::shared_ptr<files::QueueEngine>& engine, const std::vector<files::Target>& targets,
                      const std::vector<std::string>& paths, const std::optional<std::string>& album) {
  std::set<std::string> live;
  for (auto& [id, name] : engine->connected_peers()) live.insert(id);
  const std::size_t added = files::enqueue_send(*queue, targets, paths, album);
  std::size_t connected = 0;
  for (const files::Target& t : targets) {
    if (!live.count(t.first)) continue;
    files::spawn_drain(executor, queue, engine, t.first);
    ++connected;
  }
  SendCounts counts;
  counts.sent = connected * paths.size();
  counts.queued = connected == 0 ? added : 0;
  if (counts.sent + counts.queued == 0) throw Error("文件没有加入发送队列");
  return counts;
}

SendCounts queue_send(App& app, const std::vector<files::Target>& targets, const std::vector<std::string>& paths,
                      const std::optional<std::string>& album) {
  return queue_send(app.runtime.executor(), app.send_queue, app.queue_engine, targets, paths, album);
}

std::vector<files::Target> android_peers(files::QueueEngine& engine, bool connected_only) {
  std::set<std::string> live;
  if (connected_only)
    for (auto& [id, name] : engine.connected_peers()) live.insert(id);
  std::vector<files::Target> out;
  for (const Peer& p : engine.list_peers()) {
    if (p.platform != "android" || p.app) continue;
    if (connected_only && !live.count(p.id)) continue;
    out.emplace_back(p.id, p.display_name());
  }
  return out;
}

net::awaitable<void> send_from_file_manager(std::shared_ptr<App> app, std::vector<std::string> paths, bool first) {
  const unsigned checks = first ? app->timings.send_wait_checks_first : app->timings.send_wait_checks_forwarded;
  auto executor = co_await net::this_coro::executor;
  net::steady_timer timer(executor);
  for (unsigned i = 0; i < checks; ++i) {
    if (!app->queue_engine->connected_peers().empty()) break;
    timer.expires_after(app->timings.send_wait_period);
    co_await timer.async_wait(net::use_awaitable);
  }

  std::optional<std::string> failure;
  std::vector<files::Target> targets = android_peers(*app->queue_engine, true);
  const std::size_t connected = targets.size();
  if (targets.empty()) targets = android_peers(*app->queue_engine, false);
  if (targets.empty()) {
    failure = "没有已配对的手机";
  } else {
    app->log("[send] Explorer -> " + std::to_string(targets.size()) + " phone(s), " + std::to_string(paths.size()) +
             " file(s), connected=" + std::to_string(connected));
    try {
      // Queueing reads the files (a user's folder, which may be a mount that
      // stops answering) and writes send-queue.json: on the outside pool.
      auto job = [app, targets, paths] { return queue_send(*app, targets, paths, std::nullopt); };
      const rt::Place place = folder_place(app->files, paths.empty() ? std::string("/") : paths.front());
      SendCounts counts = co_await rt::run_outside(place, std::move(job));
      app->log("[send] Explorer completed: sent=" + std::to_string(counts.sent) +
               ", queued=" + std::to_string(counts.queued));
    } catch (const Error& e) {
      failure = e.what();
    }
  }
  if (failure) {
    app->post_ui([weak = std::weak_ptr<App>(app)] {
      if (auto a = weak.lock()) show_main_window(*a);
    });
    app->emit("toast", json::Value{{"kind", "error"}, {"text", *failure}});
  }
}

}  // namespace zelto::app
