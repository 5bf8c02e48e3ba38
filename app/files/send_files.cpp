/*
 * Turns files and target devices into send-queue entries and running drains. enqueue_for_send does
 * the blocking work of reading the files and writing the queue, and returns a QueuedSend.
 * start_drains then spawns one drain per connected target. send_outside runs the first step on the
 * outside pool and the second on the coroutine's runtime, while queue_send runs both on the
 * caller's thread. send_from_file_manager waits for a device, picks phones and sends through
 * send_outside.
 */
#include "app/files/send_files.hpp"

#include <set>

#include "app/desktop/windows.hpp"
#include "app/files/file_desk.hpp"
#include "core/files/send_queue_worker.hpp"
#include "core/rt/outside.hpp"
#include "core/rt/spawn.hpp"
#include "core/util/error.hpp"

namespace zelto::app {

SendParts send_parts(const App& app) { return SendParts{app.queue_engine, app.send_queue}; }

QueuedSend enqueue_for_send(const SendParts& parts, const std::vector<files::Target>& targets,
                            const std::vector<std::string>& paths, const std::optional<std::string>& album) {
  // The connected set is read before queueing, so a target counts as connected only if it already
  // was when the call began.
  std::set<std::string> live;
  for (auto& [id, name] : parts.engine->connected_peers()) live.insert(id);
  const std::size_t added = files::enqueue_send(*parts.queue, targets, paths, album);
  QueuedSend out;
  for (const files::Target& t : targets) {
    if (live.count(t.first)) out.drains.push_back(t.first);
  }
  // Example: 3 paths to 2 targets, one of them connected, with 6 entries added, gives sent = 1 × 3
  // = 3 and queued = 0. With neither target connected, it gives sent = 0 and queued = 6.
  out.counts.sent = out.drains.size() * paths.size();
  out.counts.queued = out.drains.empty() ? added : 0;
  // Reached with an empty path list, or when nothing was added and no target is connected.
  if (out.counts.sent + out.counts.queued == 0) throw Error("文件没有加入发送队列");
  return out;
}

SendCounts start_drains(const rt::Executor& executor, const SendParts& parts, const QueuedSend& queued) {
  for (const std::string& peer : queued.drains) files::spawn_drain(executor, parts.queue, parts.engine, peer);
  return queued.counts;
}

SendCounts queue_send(const rt::Executor& executor, const std::shared_ptr<files::SendQueue>& queue,
                      const std::shared_ptr<files::QueueEngine>& engine, const std::vector<files::Target>& targets,
                      const std::vector<std::string>& paths, const std::optional<std::string>& album) {
  const SendParts parts{engine, queue};
  return start_drains(executor, parts, enqueue_for_send(parts, targets, paths, album));
}

net::awaitable<SendCounts> send_outside(
    SendParts parts, rt::Place place, std::function<std::vector<files::Target>(files::QueueEngine&)> targets,
    std::vector<std::string> paths) {
  // The job holds the queue and the engine's interface; the drains start
  // here, on the runtime, never from the pool's thread.
  auto job = [parts, targets = std::move(targets), paths = std::move(paths)] {
    return enqueue_for_send(parts, targets(*parts.engine), paths, std::nullopt);
  };
  // A throw from enqueue_for_send, or from `targets`, inside the job comes back out of this
  // co_await, so no drain starts.
  QueuedSend queued = co_await rt::run_outside(std::move(place), std::move(job));
  // The executor is read after resuming, so the drains are spawned on the runtime this coroutine
  // came back to, not on the pool.
  const rt::Executor executor = co_await net::this_coro::executor;
  co_return start_drains(executor, parts, queued);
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

net::awaitable<void> send_from_file_manager(AppLink app, SendParts parts, ShellTimings timings, rt::Place place,
                                           std::vector<std::string> paths, bool first) {
  const unsigned checks = first ? timings.send_wait_checks_first : timings.send_wait_checks_forwarded;
  auto executor = co_await net::this_coro::executor;
  net::steady_timer timer(executor);
  // Each round checks first and then waits one period. With checks = 30, the loop ends at the
  // first round that finds any connected device, of any platform, or after 30 periods. With checks
  // = 0 there is no wait at all.
  for (unsigned i = 0; i < checks; ++i) {
    if (!parts.engine->connected_peers().empty()) break;
    timer.expires_after(timings.send_wait_period);
    co_await timer.async_wait(net::use_awaitable);
  }

  std::optional<std::string> failure;
  std::vector<files::Target> targets = android_peers(*parts.engine, true);
  // Taken before the fallback, so the log reads connected=0 when the send goes to all paired
  // phones instead.
  const std::size_t connected = targets.size();
  if (targets.empty()) targets = android_peers(*parts.engine, false);
  if (targets.empty()) {
    failure = "没有已配对的手机";
  } else {
    app.run([&](App& a) {
      a.log("[send] Explorer -> " + std::to_string(targets.size()) + " phone(s), " + std::to_string(paths.size()) +
            " file(s), connected=" + std::to_string(connected));
    });
    try {
      // Queueing reads the files (a user's folder, which may be a mount that
      // stops answering) and writes send-queue.json: on the outside pool.
      auto chosen = [targets](files::QueueEngine&) { return targets; };
      SendCounts counts = co_await send_outside(parts, place, std::move(chosen), paths);
      app.run([&](App& a) {
        a.log("[send] Explorer completed: sent=" + std::to_string(counts.sent) +
              ", queued=" + std::to_string(counts.queued));
      });
    } catch (const Error& e) {
      failure = e.what();
    }
  }
  if (failure) {
    app.run([&](App& a) {
      a.post_ui([link = app] { link.run([](App& live) { show_main_window(live); }); });
      a.emit("toast", json::Value{{"kind", "error"}, {"text", *failure}});
    });
  }
}

void start_send_from_file_manager(App& app, std::vector<std::string> paths, bool first) {
  const rt::Place place = folder_place(app.files, paths.empty() ? std::string("/") : paths.front());
  rt::spawn(app.runtime.executor(),
            send_from_file_manager(AppLink(app), send_parts(app), app.timings, place, std::move(paths), first),
            "file manager send");
}

}  // namespace zelto::app
