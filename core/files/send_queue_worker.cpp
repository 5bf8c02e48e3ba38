/*
 * Drains the persistent send queue toward connected devices. send_queue_worker takes a snapshot of
 * the engine's connected peers and then handles them one at a time. For each device it claims a
 * batch on the blocking pool: claim_batch marks entries "sending" under the state lock, and the
 * save follows. It then offers each claimed entry through send_file. A successful offer stores the
 * transfer id on the entry; a thrown offer releases the entry back to "queued". spawn_drain starts
 * the coroutine as a named task and returns at once.
 */
#include "core/files/send_queue_worker.hpp"

#include <vector>

#include "core/rt/blocking.hpp"
#include "core/rt/spawn.hpp"
#include "core/util/error.hpp"

namespace zelto::files {

namespace {

// Claims the device's queued entries: present ones become "sending" and are
// returned, vanished ones (or ones that are no longer regular files) "missing".
std::vector<Pending> claim_batch(SendQueue& q, const std::string& peer) {
  // Only entries still "queued" are taken, under the lock, so a second drain that overlaps this
  // one finds them "sending" and skips them. The batch holds copies; later changes reach the
  // stored entries by id.
  return q.state.with([&](QueueState& s) {
    std::vector<Pending> batch;
    for (auto& p : s.items) {
      if (p.peer != peer || p.status != "queued") continue;
      if (!is_plain_file(p.path)) {
        p.status = "missing";
        continue;
      }
      p.status = "sending";
      batch.push_back(p);
    }
    return batch;
  });
}

// The offer failed: the entry waits for the next drain.
void release_entry(SendQueue& q, std::uint64_t entry_id) {
  q.state.with([&](QueueState& s) {
    for (auto& p : s.items) {
      if (p.id != entry_id) continue;
      p.status = "queued";
      // Clearing the transfer id makes the entry look freshly queued to the next drain.
      p.transfer.reset();
      break;
    }
  });
  save_send_queue(q);
}

}  // namespace

net::awaitable<void> send_queue_worker(std::shared_ptr<SendQueue> queue, std::shared_ptr<QueueEngine> engine,
                                       std::optional<std::string> peer) {
  // The target list is a snapshot; a requested peer that is not connected gives no target, and the
  // drain ends without touching the queue.
  std::vector<std::string> targets;
  for (auto& [id, name] : engine->connected_peers()) {
    if (!peer || *peer == id) targets.push_back(id);
  }
  for (const auto& target : targets) {
    // Claiming saves the queue: the disk work runs on the blocking pool.
    auto claim = [&queue, &target] {
      std::vector<Pending> claimed = claim_batch(*queue, target);
      // Nothing claimed means nothing to write, so the save is skipped.
      if (!claimed.empty()) save_send_queue(*queue);
      return claimed;
    };
    std::vector<Pending> batch = co_await rt::run_blocking(std::move(claim));
    if (batch.empty()) continue;
    queue->log("[send] draining " + std::to_string(batch.size()) + " queued file(s) for " + target);
    for (const auto& entry : batch) {
      std::string failure;
      try {
        std::string transfer = co_await engine->send_file(target, entry.path, std::nullopt, entry.album);
        auto store = [&queue, &entry, &transfer] { store_transfer_id(*queue, entry.id, transfer); };
        co_await rt::run_blocking(std::move(store));
        // The continue skips the release below; only a thrown offer reaches it.
        continue;
      } catch (const boost::system::system_error& e) {
        // Cancellation of the task is rethrown rather than treated as a failed offer, so the
        // remaining batch entries are not released here.
        if (e.code() == net::error::operation_aborted) throw;
        failure = full_error_text(e);
      } catch (const std::exception& e) {
        failure = full_error_text(e);
      }
      auto release = [&queue, &entry] { release_entry(*queue, entry.id); };
      co_await rt::run_blocking(std::move(release));
      queue->log("[send] queued " + entry.path + " still waiting: " + failure);
    }
  }
}

void spawn_drain(const rt::Executor& executor, std::shared_ptr<SendQueue> queue, std::shared_ptr<QueueEngine> engine,
                 std::optional<std::string> peer) {
  rt::spawn(executor, send_queue_worker(std::move(queue), std::move(engine), std::move(peer)), "send-queue");
}

}  // namespace zelto::files
