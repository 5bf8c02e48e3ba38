/*
 * Keeps the files queued for sending to peers, in memory under a lock and in a JSON file beside
 * the data. load_send_queue reads the file, sets aside damaged text as ".bad", starts every
 * surviving entry again as "queued" and rewrites the file. Entries move between "queued" and
 * "sending": store_transfer_id attaches an offer's transfer id, finish_queued_transfer removes the
 * entry, retry_queued_transfer and requeue_sending put it back. An outcome that arrives before its
 * transfer id is stored is kept in the early list and applied when the id comes. Each change is
 * made under the state lock and then saved whole.
 */
#include "core/files/send_queue.hpp"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/json/atomic_file.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/program/product.hpp"
#include "core/util/error.hpp"
#include "core/util/read_all.hpp"

namespace zelto::files {

namespace fs = std::filesystem;
using json::Reader;

namespace {

// The order here gives the positions of the array form and matches the indexes in read_pending.
constexpr std::string_view PENDING_FIELDS[] = {"id",         "peer",   "peer_name", "path",
                                               "album",      "created_ms", "status", "transfer"};
// The array form must give every field up to `status`.
const json::RecordShape PENDING_SHAPE{"Pending", PENDING_FIELDS, 7};

Pending read_pending(Reader& r) {
  Pending p;
  r.read_record(
      PENDING_SHAPE,
      [&](std::size_t i) {
        switch (i) {
          case 0: p.id = r.read_u64(); break;
          case 1: p.peer = r.read_string(); break;
          case 2: p.peer_name = r.read_string(); break;
          case 3: p.path = r.read_string(); break;
          case 4: p.album = r.read_option_string(); break;
          case 5: p.created_ms = r.read_u64(); break;
          case 6: p.status = r.read_string(); break;
          case 7: p.transfer = r.read_option_string(); break;
        }
      },
      [](std::size_t i) { return i == 4 || i == 7; });
  return p;
}

program::LogFn log_or_default(program::LogFn log) {
  if (log) return log;
  return [](std::string_view m) { program::app_log(m); };
}

// Remembers an outcome for an offer whose id is not stored yet. Only kept
// while some entry is in that window, so unrelated transfers are not remembered.
void remember_early(QueueState& s, EarlyOutcome outcome) {
  // The window is an entry in "sending" that has no transfer id yet.
  bool awaiting = std::any_of(s.items.begin(), s.items.end(),
                              [](const Pending& p) { return p.status == "sending" && !p.transfer; });
  if (!awaiting) return;
  s.early.push_back(std::move(outcome));
  while (s.early.size() > EARLY_OUTCOME_CAP) s.early.pop_front();
}

// The first outcome for the transfer is removed and returned, so each one is used at most once.
std::optional<EarlyOutcome> take_early(QueueState& s, const std::string& transfer) {
  for (auto it = s.early.begin(); it != s.early.end(); ++it) {
    if (it->transfer != transfer) continue;
    EarlyOutcome o = std::move(*it);
    s.early.erase(it);
    return o;
  }
  return std::nullopt;
}

void log_delivered(SendQueue& q, std::string_view name) {
  q.log("[send] queued file delivered: " + std::string(name));
}

void log_retry(SendQueue& q, std::string_view name, std::string_view reason) {
  q.log("[send] queued file failed, will retry: " + std::string(name) + ": " + std::string(reason));
}

}  // namespace

SendQueue::SendQueue(fs::path file_, std::vector<Pending> items, std::uint64_t next, SendQueueOptions options)
    : file(std::move(file_)),
      state(QueueState{std::move(items), {}}),
      next_id(next),
      log(log_or_default(std::move(options.log))),
      clock(options.clock ? std::move(options.clock) : std::make_shared<rt::RealWallClock>()) {}

bool is_plain_file(const std::string& path) {
  struct stat st {};
  // lstat, so a link to a file does not count as a plain file.
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string send_queue_to_text(const std::vector<Pending>& items) {
  json::Ordered doc = json::Ordered::array();
  for (const auto& p : items) {
    json::Ordered o = json::Ordered::object();
    o["id"] = p.id;
    o["peer"] = p.peer;
    o["peer_name"] = p.peer_name;
    o["path"] = p.path;
    // Empty album and transfer are left out rather than written as null.
    if (p.album) o["album"] = *p.album;
    o["created_ms"] = p.created_ms;
    o["status"] = p.status;
    if (p.transfer) o["transfer"] = *p.transfer;
    doc.push_back(std::move(o));
  }
  return json::to_pretty(doc);
}

DecodedQueue decode_send_queue(std::string_view text) {
  DecodedQueue out;
  json::Value doc;
  try {
    doc = json::parse(text);
  } catch (const json::DecodeError&) {
    out.unreadable = true;
    return out;
  }
  if (!doc.is_array()) {
    out.unreadable = true;
    return out;
  }
  // Each entry on its own: a damaged one costs only itself.
  for (std::size_t i = 0; i < doc.size(); ++i) {
    try {
      std::string element = json::to_compact(doc[i]);
      Reader r(element);
      Pending p = read_pending(r);
      r.end();
      out.items.push_back(std::move(p));
    } catch (const json::DecodeError& e) {
      out.skipped.push_back("entry " + std::to_string(i) + ": " + e.message());
    }
  }
  return out;
}

std::shared_ptr<SendQueue> load_send_queue(const fs::path& data_dir, SendQueueOptions options) {
  const fs::path file = data_dir / SEND_QUEUE_FILE;
  program::LogFn log = log_or_default(options.log);
  DecodedQueue decoded;
  bool keep_original = false;
  try {
    if (auto text = read_regular_file(file)) {
      decoded = decode_send_queue(*text);
      // The original is kept aside whenever any part of it could not be used.
      keep_original = decoded.unreadable || !decoded.skipped.empty();
    }
  } catch (const Error&) {
    decoded.unreadable = true;
    keep_original = true;
  }
  for (const auto& why : decoded.skipped) log("[send] skipped a damaged queue entry: " + why);
  if (keep_original) {
    // The rewrite below would otherwise destroy what could not be read.
    fs::path bad = file;
    bad += ".bad";
    // If the rename fails the damaged file is overwritten by the save below.
    if (::rename(file.c_str(), bad.c_str()) == 0)
      log("[send] kept the unreadable queue file as " + bad.string());
  }

  std::vector<Pending> items;
  std::uint64_t max_id = 0;
  // No transfer id survives a restart, so each entry is queued afresh; entries whose file is gone
  // or no longer a regular file are dropped and do not raise max_id.
  for (auto& p : decoded.items) {
    p.status = "queued";
    p.transfer.reset();
    if (!is_plain_file(p.path)) continue;
    max_id = std::max(max_id, p.id);
    items.push_back(std::move(p));
  }
  // Example: kept ids 3 and 7 give a next id of 8; an empty queue starts at 1.
  auto q = std::make_shared<SendQueue>(file, std::move(items), max_id + 1,
                                       SendQueueOptions{std::move(log), std::move(options.clock)});
  save_send_queue(*q);
  return q;
}

std::size_t enqueue_send(SendQueue& q, const std::vector<Target>& targets, const std::vector<std::string>& paths,
                         const std::optional<std::string>& album) {
  // One timestamp for the whole batch, zero when the clock gives none.
  const std::uint64_t now = q.clock->unix_millis_or_zero();
  std::size_t added = q.state.with([&](QueueState& s) {
    std::size_t n = 0;
    for (const auto& [peer, peer_name] : targets) {
      for (const auto& path : paths) {
        // Duplicates are checked against entries added earlier in this call too, so a path
        // repeated in paths is queued once per peer.
        bool present = std::any_of(s.items.begin(), s.items.end(),
                                   [&](const Pending& p) { return p.peer == peer && p.path == path; });
        if (present) continue;
        s.items.push_back(Pending{q.next_id.fetch_add(1), peer, peer_name, path, album, now, "queued", std::nullopt});
        ++n;
      }
    }
    // After sorting by id, going over SEND_QUEUE_CAP drops the lowest ids, so new entries are kept
    // before old ones.
    std::stable_sort(s.items.begin(), s.items.end(), [](const Pending& a, const Pending& b) { return a.id < b.id; });
    if (s.items.size() > SEND_QUEUE_CAP)
      s.items.erase(s.items.begin(), s.items.begin() + static_cast<std::ptrdiff_t>(s.items.size() - SEND_QUEUE_CAP));
    return n;
  });
  // Nothing is written when every pair was already queued.
  if (added > 0) save_send_queue(q);
  return added;
}

void save_send_queue(SendQueue& q) {
  std::lock_guard saving(q.save_mutex);
  // The snapshot is taken while save_mutex is held, so saves reach the file in the order their
  // snapshots were taken and an older state never overwrites a newer one.
  std::string text = q.state.with([](QueueState& s) { return send_queue_to_text(s.items); });
  std::error_code ec;
  fs::create_directories(q.file.parent_path(), ec);
  try {
    json::write_file_atomic(q.file, text);
  } catch (const Error&) {
  }
}

void requeue_sending(SendQueue& q, std::string_view peer) {
  q.state.with([&](QueueState& s) {
    for (auto& p : s.items) {
      // Each of the peer's "sending" entries loses its transfer id so the next offer can store a
      // new one.
      if (p.peer != peer || p.status != "sending") continue;
      p.status = "queued";
      p.transfer.reset();
    }
  });
  save_send_queue(q);
}

void finish_queued_transfer(SendQueue& q, std::string_view transfer, std::string_view name) {
  std::size_t removed = q.state.with([&](QueueState& s) {
    std::size_t n = std::erase_if(s.items, [&](const Pending& p) { return p.transfer == transfer; });
    // No entry has the id yet: the outcome waits for store_transfer_id.
    if (n == 0) remember_early(s, EarlyOutcome{std::string(transfer), true, std::string(name), {}});
    return n;
  });
  if (removed == 0) return;
  save_send_queue(q);
  log_delivered(q, name);
}

void retry_queued_transfer(SendQueue& q, std::string_view transfer, std::string_view name, std::string_view reason) {
  bool found = q.state.with([&](QueueState& s) {
    // Only the first entry with this transfer id is put back.
    for (auto& p : s.items) {
      if (p.transfer != transfer) continue;
      p.status = "queued";
      p.transfer.reset();
      return true;
    }
    remember_early(s, EarlyOutcome{std::string(transfer), false, std::string(name), std::string(reason)});
    return false;
  });
  if (!found) return;
  save_send_queue(q);
  log_retry(q, name, reason);
}

void store_transfer_id(SendQueue& q, std::uint64_t entry_id, const std::string& transfer) {
  enum class Change { None, Stored, Delivered, Failed };
  std::optional<EarlyOutcome> early;
  Change change = q.state.with([&](QueueState& s) {
    // The early outcome is taken even when the entry is gone, so it cannot match a later entry.
    early = take_early(s, transfer);
    auto it = std::find_if(s.items.begin(), s.items.end(), [&](const Pending& p) { return p.id == entry_id; });
    if (it == s.items.end()) return Change::None;
    // A delivery removes the entry whatever its status, as the file has arrived.
    if (early && early->delivered) {
      s.items.erase(it);
      return Change::Delivered;
    }
    // A disconnection may have put the entry back meanwhile; it is offered
    // again by the next drain and must not carry this offer's id.
    if (it->status != "sending") return Change::None;
    if (early) {
      it->status = "queued";
      it->transfer.reset();
      return Change::Failed;
    }
    it->transfer = transfer;
    return Change::Stored;
  });
  if (change == Change::None) return;
  save_send_queue(q);
  // early is set whenever the change is Delivered or Failed, so these reads have a value.
  if (change == Change::Delivered) log_delivered(q, early->name);
  if (change == Change::Failed) log_retry(q, early->name, early->reason);
}

std::size_t waiting_count(SendQueue& q) {
  return q.state.with([](QueueState& s) {
    return static_cast<std::size_t>(std::count_if(s.items.begin(), s.items.end(), [](const Pending& p) {
      return p.status == "sending" || p.status == "queued";
    }));
  });
}

// Paused hides everything else; the waiting count is shown only when above zero.
std::string tray_tooltip_text(bool paused, std::size_t connected, std::size_t waiting) {
  std::string text(program::PRODUCT_NAME);
  if (paused) return text + " · 已暂停同步";
  if (connected > 0) {
    text += " · 已连接 " + std::to_string(connected) + " 台设备";
    if (waiting > 0) text += " · " + std::to_string(waiting) + " 个文件待发送";
    return text;
  }
  text += " · 等待手机连接";
  if (waiting > 0) text += " · " + std::to_string(waiting) + " 个文件排队";
  return text;
}

std::string refresh_tray_tooltip(SendQueue& q, QueueEngine& engine, bool paused,
                                 const std::function<void(const std::string&)>& set_tooltip) {
  std::string text = tray_tooltip_text(paused, engine.connected_peers().size(), waiting_count(q));
  // The text is returned even when no setter is given.
  if (set_tooltip) set_tooltip(text);
  return text;
}

}  // namespace zelto::files
