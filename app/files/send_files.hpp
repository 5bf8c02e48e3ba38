#pragma once
// Handing files to devices through the send queue: the common step of every
// way in (queue_send), and the one of a launch with --send (send_from_file_manager).
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "core/files/send_queue.hpp"
#include "core/rt/net.hpp"
#include "core/rt/outside.hpp"

namespace zelto::app {

struct SendCounts {
  std::size_t sent = 0;    // offers started now: connected targets x paths
  std::size_t queued = 0;  // entries left waiting, when no target is connected
};

// What sending needs of App: the job that reads the files holds these, never App.
struct SendParts {
  std::shared_ptr<files::QueueEngine> engine;
  std::shared_ptr<files::SendQueue> queue;
};
SendParts send_parts(const App& app);

// What was queued, and the connected targets whose drains are to start.
struct QueuedSend {
  SendCounts counts;
  std::vector<std::string> drains;
};

// Queues every path for every target. It reads the files and writes the send
// queue's file: on the outside pool. Throws zelto::Error "文件没有加入发送队列"
// when nothing was sent or queued (all paths already queued for offline
// targets, or no paths).
QueuedSend enqueue_for_send(const SendParts& parts, const std::vector<files::Target>& targets,
                            const std::vector<std::string>& paths, const std::optional<std::string>& album);
// Starts the drains of a queued send on `executor`.
SendCounts start_drains(const rt::Executor& executor, const SendParts& parts, const QueuedSend& queued);
// Both at once, on the caller's thread.
SendCounts queue_send(const rt::Executor& executor, const std::shared_ptr<files::SendQueue>& queue,
                      const std::shared_ptr<files::QueueEngine>& engine, const std::vector<files::Target>& targets,
                      const std::vector<std::string>& paths, const std::optional<std::string>& album);

// Queues a send on the outside pool, in `place` (the folder of its first
// file), and starts its drains on the task's runtime. `targets` is called in
// the job, with the engine. The counts, or throws what queueing threw.
net::awaitable<SendCounts> send_outside(
    SendParts parts, rt::Place place, std::function<std::vector<files::Target>(files::QueueEngine&)> targets,
    std::vector<std::string> paths);

// Paired phones (platform "android", no `app`), with a live session only when
// `connected_only`: (device id, display name), in stored order.
std::vector<files::Target> android_peers(files::QueueEngine& engine, bool connected_only);

// The files of a --send launch: waits for any device to connect (up to 30
// checks a period apart for the program's own launch, one for a forwarded
// one), then sends to the connected phones, or queues for every paired phone.
// Without a paired phone, or when nothing could be queued, the management
// window is shown and the pages get an error toast. Paths are absolute.
net::awaitable<void> send_from_file_manager(AppLink app, SendParts parts, ShellTimings timings, rt::Place place,
                                           std::vector<std::string> paths, bool first);
// Starts send_from_file_manager on the runtime for these paths.
void start_send_from_file_manager(App& app, std::vector<std::string> paths, bool first);

}  // namespace zelto::app
