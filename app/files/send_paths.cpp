#include "app/files/send_paths.hpp"

#include <set>

#include "app/state.hpp"
#include "core/rt/spawn.hpp"
#include "core/util/error.hpp"

namespace zelto::app {

SendCounts enqueue_paths(App& app, const std::optional<std::string>& peer, const std::vector<std::string>& paths) {
  std::vector<Peer> peers = app.queue_engine->list_peers();
  std::set<std::string> live;
  for (const auto& [id, name] : app.queue_engine->connected_peers()) live.insert(id);
  auto pick = [&](bool connected_only) {
    std::vector<files::Target> targets;
    for (const Peer& p : peers) {
      if (p.app || (peer && p.id != *peer) || (connected_only && !live.count(p.id))) continue;
      targets.emplace_back(p.id, p.display_name());
    }
    return targets;
  };
  std::vector<files::Target> targets = pick(true);
  if (targets.empty()) targets = pick(false);
  if (targets.empty()) throw Error("没有已配对的设备");
  return queue_send(app, targets, paths, std::nullopt);
}

void pick_and_send(const std::shared_ptr<App>& app, std::optional<std::string> peer) {
  if (!app->desktop.dialogs) return;
  std::weak_ptr<App> weak = app;
  app->desktop.dialogs->pick_files("选择要发送到手机的文件",
                                   [weak, peer](std::optional<std::vector<std::string>> picked) {
                                     auto a = weak.lock();
                                     if (!a || !picked) return;
                                     send_result_toast(a, peer, std::move(*picked));
                                   });
}

json::Value send_result_toast_payload(std::size_t sent, std::size_t queued) {
  std::string text;
  if (queued == 0)
    text = "已开始发送 " + std::to_string(sent) + " 个文件";
  else if (sent > 0)
    text = "已发送 " + std::to_string(sent) + " 个，离线排队 " + std::to_string(queued) + " 个";
  else
    text = "设备离线，" + std::to_string(queued) + " 个文件已排队，上线后自动发送";
  return json::Value{{"text", text}};
}

namespace {

net::awaitable<void> send_and_toast(std::shared_ptr<App> app, std::optional<std::string> peer,
                                    std::vector<std::string> paths) {
  json::Value payload;
  try {
    SendCounts counts = enqueue_paths(*app, peer, paths);
    payload = send_result_toast_payload(counts.sent, counts.queued);
  } catch (const std::exception& e) {
    payload = json::Value{{"kind", "error"}, {"text", std::string(e.what())}};
  }
  app->emit("toast", payload);
  co_return;
}

}  // namespace

void send_result_toast(const std::shared_ptr<App>& app, std::optional<std::string> peer,
                       std::vector<std::string> paths) {
  rt::spawn(app->runtime.executor(), send_and_toast(app, std::move(peer), std::move(paths)), "send toast");
}

}  // namespace zelto::app
