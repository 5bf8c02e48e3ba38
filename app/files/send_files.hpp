#pragma once
// Handing files to devices through the send queue: the common step of every
// way in (queue_send), and the one of a launch with --send (send_from_file_manager).
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "core/files/send_queue.hpp"
#include "core/rt/net.hpp"

namespace zelto::app {

struct SendCounts {
  std::size_t sent = 0;    // offers started now: connected targets x paths
  std::size_t queued = 0;  // entries left waiting, when no target is connected
};

// Queues every path for every target and starts a drain for each connected
// target. Throws zelto::Error "文件没有加入发送队列" when nothing was sent or
// queued (all paths already queued for offline targets, or no paths).
SendCounts queue_send(const rt::Executor& executor, const std::shared_ptr<files::SendQueue>& queue,
                      const std::shared_ptr<files::QueueEngine>& engine, const std::vector<files::Target>& targets,
                      const std::vector<std::string>& paths, const std::optional<std::string>& album);
SendCounts queue_send(App& app, const std::vector<files::Target>& targets, const std::vector<std::string>& paths,
                      const std::optional<std::string>& album);

// Paired phones (platform "android", no `app`), with a live session only when
// `connected_only`: (device id, display name), in stored order.
std::vector<files::Target> android_peers(files::QueueEngine& engine, bool connected_only);

// The files of a --send launch: waits for any device to connect (up to 30
// checks a period apart for the program's own launch, one for a forwarded
// one), then sends to the connected phones, or queues for every paired phone.
// Without a paired phone, or when nothing could be queued, the management
// window is shown and the pages get an error toast. Paths are absolute.
net::awaitable<void> send_from_file_manager(std::shared_ptr<App> app, std::vector<std::string> paths, bool first);

}  // namespace zelto::app
