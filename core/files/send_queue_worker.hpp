#pragma once
// Draining the send queue: one short task per call, for one device or for
// every connected one. A drain claims a device's "queued" entries by marking
// them "sending" under the lock, so overlapping drains never offer an entry
// twice, then offers them one after another through the engine.
#include <memory>
#include <optional>
#include <string>

#include "core/files/send_queue.hpp"
#include "core/rt/net.hpp"

namespace zelto::files {

// The drain task. With no device it serves every connected device; with one,
// that device alone and only while it is connected.
net::awaitable<void> send_queue_worker(std::shared_ptr<SendQueue> queue, std::shared_ptr<QueueEngine> engine,
                                       std::optional<std::string> peer);

// Starts one drain task on `executor` and returns at once.
void spawn_drain(const rt::Executor& executor, std::shared_ptr<SendQueue> queue, std::shared_ptr<QueueEngine> engine,
                 std::optional<std::string> peer);

}  // namespace zelto::files
