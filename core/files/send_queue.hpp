#pragma once
// The persistent send queue: files the user (or the screenshot watcher) asked
// to send to a paired device, delivered when that device is connected. An
// entry stays, across disconnections and restarts, until the engine reports
// the file delivered. The queue lives in send-queue.json in the data directory.
//
// Entry states: "queued" -> "sending" (claimed by a drain; `transfer` set once
// the offer is handed to the session) -> removed on fileDone, or back to
// "queued" on a failed offer, fileFailed or a disconnection. A drain that finds
// the file gone, or no longer a regular file (a symbolic link is never sent),
// marks it "missing"; it stays so until the next start, which drops it.
#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config/config.hpp"
#include "core/program/app_log.hpp"
#include "core/rt/clock.hpp"
#include "core/rt/guarded.hpp"
#include "core/rt/net.hpp"

namespace zelto::files {

struct Pending {
  std::uint64_t id = 0;
  std::string peer;       // Peer.id of the target device
  std::string peer_name;  // its display name when the entry was added
  std::string path;       // the PC file
  std::optional<std::string> album;
  std::uint64_t created_ms = 0;
  std::string status;  // "queued", "sending" or "missing"
  std::optional<std::string> transfer;

  bool operator==(const Pending&) const = default;
};

inline constexpr std::size_t SEND_QUEUE_CAP = 2000;
inline constexpr const char* SEND_QUEUE_FILE = "send-queue.json";
// Early finishes remembered while an offer's transfer id is not yet stored.
inline constexpr std::size_t EARLY_OUTCOME_CAP = 256;

// A target device: (device id, display name).
using Target = std::pair<std::string, std::string>;

// What the queue needs of the engine.
struct QueueEngine {
  virtual ~QueueEngine() = default;
  virtual std::vector<std::pair<std::string, std::string>> connected_peers() = 0;  // (id, display name)
  virtual std::vector<zelto::Peer> list_peers() = 0;
  virtual zelto::Settings get_settings() = 0;
  // Offers the file; returns the transfer id or throws zelto::Error with the engine's text
  // ("peer not connected", "peer disconnected", "not a file", ...). The transfer's outcome
  // arrives later as fileDone / fileFailed for that id, possibly before this returns.
  virtual net::awaitable<std::string> send_file(std::string peer, std::string path, std::optional<std::string> dir,
                                                std::optional<std::string> album) = 0;
};

// The outcome of a transfer that arrived before its entry stored the id.
struct EarlyOutcome {
  std::string transfer;
  bool delivered = false;
  std::string name;
  std::string reason;
};

struct QueueState {
  std::vector<Pending> items;  // ascending id
  std::deque<EarlyOutcome> early;
};

struct SendQueueOptions {
  program::LogFn log;                             // app_log when empty
  std::shared_ptr<const rt::WallClock> clock;   // the real clock when empty
};

// The one queue of the run, shared by the drain tasks and the event handling.
struct SendQueue {
  SendQueue(std::filesystem::path file, std::vector<Pending> items, std::uint64_t next_id,
            SendQueueOptions options = {});

  std::filesystem::path file;
  rt::Guarded<QueueState> state;
  std::atomic<std::uint64_t> next_id;
  program::LogFn log;
  std::shared_ptr<const rt::WallClock> clock;
  // Saves are serialised so that the last one writes the latest list.
  std::mutex save_mutex;

  std::vector<Pending> items() { return state.with([](QueueState& s) { return s.items; }); }
};

// Reads send-queue.json in `data_dir`: every entry back to "queued" without
// transfer, entries whose file is not a regular file dropped, the next id one
// above the largest, and the file saved at once. A missing file gives an empty
// queue silently. A file that cannot be read or is not a JSON array gives an
// empty queue and is kept as send-queue.json.bad; an entry that cannot be
// decoded is skipped with one log line (the original kept likewise), so one
// damaged entry never empties the queue.
std::shared_ptr<SendQueue> load_send_queue(const std::filesystem::path& data_dir, SendQueueOptions options = {});

// The file text: a pretty JSON array, keys in field order, `album` and
// `transfer` left out when absent, "[]" when empty.
std::string send_queue_to_text(const std::vector<Pending>& items);

struct DecodedQueue {
  std::vector<Pending> items;
  bool unreadable = false;           // not a JSON array: nothing could be taken
  std::vector<std::string> skipped;  // one error text per entry that was skipped
};
DecodedQueue decode_send_queue(std::string_view text);

// Adds one "queued" entry per (target, path), skipping a pair already in the
// queue whatever its status; keeps the newest 2000 entries; saves when
// something was added. Returns the number added.
std::size_t enqueue_send(SendQueue& q, const std::vector<Target>& targets, const std::vector<std::string>& paths,
                         const std::optional<std::string>& album);

// Writes the file atomically; creates the data directory when missing. Errors
// are dropped: the queue in memory stays authoritative for the run.
void save_send_queue(SendQueue& q);

// The device disconnected: its "sending" entries go back to "queued".
void requeue_sending(SendQueue& q, std::string_view peer);
// fileDone: the entries of that transfer are removed.
void finish_queued_transfer(SendQueue& q, std::string_view transfer, std::string_view name);
// fileFailed: the first entry of that transfer goes back to "queued".
void retry_queued_transfer(SendQueue& q, std::string_view transfer, std::string_view name, std::string_view reason);

// A drain's offer was handed to the session: stores the transfer id on the
// entry, or applies a fileDone / fileFailed that already arrived for it.
void store_transfer_id(SendQueue& q, std::uint64_t entry_id, const std::string& transfer);

// Entries waiting to go out: "queued" or "sending".
std::size_t waiting_count(SendQueue& q);

// The tray tooltip for `connected` live sessions and `waiting` entries.
std::string tray_tooltip_text(bool paused, std::size_t connected, std::size_t waiting);
// Computes the tooltip and hands it to `set_tooltip` (the tray, once it
// exists); returns the text.
std::string refresh_tray_tooltip(SendQueue& q, QueueEngine& engine, bool paused,
                                 const std::function<void(const std::string&)>& set_tooltip = {});

// True when the path names a regular file itself (a symbolic link is not one).
bool is_plain_file(const std::string& path);

}  // namespace zelto::files
