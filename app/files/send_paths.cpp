/*
 * Chooses the devices for a send the user asked for and reports the outcome as a toast. Picked
 * paths go from the dialog to send_result_toast, which spawns send_and_toast on the runtime. That
 * coroutine runs send_paths, then emits a success or error toast.
 */
#include "app/files/send_paths.hpp"

#include <set>

#include "app/files/file_desk.hpp"
#include "app/state.hpp"
#include "core/rt/spawn.hpp"
#include "core/util/error.hpp"

namespace zelto::app {

std::vector<files::Target> send_targets(files::QueueEngine& engine, const std::optional<std::string>& peer) {
  std::vector<Peer> peers = engine.list_peers();
  std::set<std::string> live;
  for (const auto& [id, name] : engine.connected_peers()) live.insert(id);
  auto pick = [&](bool connected_only) {
    std::vector<files::Target> targets;
    for (const Peer& p : peers) {
      if (p.app || (peer && p.id != *peer) || (connected_only && !live.count(p.id))) continue;
      targets.emplace_back(p.id, p.display_name());
    }
    return targets;
  };
  // Example: with A and B paired and only B connected, the first pass gives [B]. With neither
  // connected, the second pass gives [A, B]. A `peer` id that matches no paired device leaves both
  // passes empty and throws.
  std::vector<files::Target> targets = pick(true);
  if (targets.empty()) targets = pick(false);
  if (targets.empty()) throw Error("没有已配对的设备");
  return targets;
}

net::awaitable<SendCounts> send_paths(SendParts parts, rt::Place place, std::optional<std::string> peer,
                                      std::vector<std::string> paths) {
  // `peer` is copied into the job, which calls send_targets on the pool, so its throw reaches the
  // caller through send_outside.
  auto targets = [peer](files::QueueEngine& engine) { return send_targets(engine, peer); };
  SendCounts counts = co_await send_outside(std::move(parts), std::move(place), std::move(targets), std::move(paths));
  co_return counts;
}

void pick_and_send(const std::shared_ptr<App>& app, std::optional<std::string> peer) {
  if (!app->desktop.dialogs) return;
  // The callback holds only a weak pointer. Once App is gone, or the dialog returns no list, the
  // pick is dropped without a toast.
  std::weak_ptr<App> weak = app;
  app->desktop.dialogs->pick_files("选择要发送到手机的文件",
                                   [weak, peer](std::optional<std::vector<std::string>> picked) {
                                     auto a = weak.lock();
                                     if (!a || !picked) return;
                                     send_result_toast(*a, peer, std::move(*picked));
                                   });
}

json::Value send_result_toast_payload(std::size_t sent, std::size_t queued) {
  std::string text;
  // Example: sent 3 and queued 0 gives the first text; sent 0 and queued 2 gives the last. A
  // success payload has no "kind", unlike an error toast.
  if (queued == 0)
    text = "已开始发送 " + std::to_string(sent) + " 个文件";
  else if (sent > 0)
    text = "已发送 " + std::to_string(sent) + " 个，离线排队 " + std::to_string(queued) + " 个";
  else
    text = "设备离线，" + std::to_string(queued) + " 个文件已排队，上线后自动发送";
  return json::Value{{"text", text}};
}

namespace {

net::awaitable<void> send_and_toast(AppLink app, SendParts parts, rt::Place place, std::optional<std::string> peer,
                                    std::vector<std::string> paths) {
  json::Value payload;
  try {
    SendCounts counts = co_await send_paths(std::move(parts), std::move(place), std::move(peer), std::move(paths));
    payload = send_result_toast_payload(counts.sent, counts.queued);
  } catch (const std::exception& e) {
    payload = json::Value{{"kind", "error"}, {"text", std::string(e.what())}};
  }
  app.run([&](App& a) { a.emit("toast", payload); });
}

}  // namespace

void send_result_toast(App& app, std::optional<std::string> peer, std::vector<std::string> paths) {
  const rt::Place place = folder_place(app.files, paths.empty() ? std::string("/") : paths.front());
  rt::spawn(app.runtime.executor(),
            send_and_toast(AppLink(app), send_parts(app), place, std::move(peer), std::move(paths)), "send toast");
}

}  // namespace zelto::app
