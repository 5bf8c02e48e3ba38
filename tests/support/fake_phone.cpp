/*
 * Plays the phone for the file manager. fs_request records each request, then fails when
 * disconnected, stalls on unanswered ops, or takes a scripted reply or the PhoneFolder's answer.
 * Transfers draw ids t1, t2, … from one counter. They either complete at once through complete(),
 * which copies between host and folder, or wait in held_ until release(), cancel_transfer() or
 * drop(). One mutex guards the log, the requests, the held map and the counter, and changed_ wakes
 * wait_held.
 */
#include "tests/support/fake_phone.hpp"

#include <fstream>

#include "core/util/error.hpp"
#include "tests/support/temp_dir.hpp"

namespace zelto::test {

namespace fs = std::filesystem;

void FakePhone::note(std::string line) {
  std::lock_guard lock(mutex_);
  log_.push_back(std::move(line));
  changed_.notify_all();
}

std::vector<std::string> FakePhone::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::vector<FsCall> FakePhone::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

net::awaitable<FsReply> FakePhone::fs_request(std::string, std::string op, json::Value args,
                                              std::chrono::milliseconds timeout) {
  // A missing or non-string path gives an empty one, logged as the op alone.
  std::string path = args.contains("path") && args["path"].is_string() ? args["path"].get<std::string>() : "";
  {
    std::lock_guard lock(mutex_);
    // Recorded before the connection check, so requests that fail still show up.
    requests_.push_back({op, args, timeout});
    log_.push_back(op + (path.empty() ? "" : " " + path));
  }
  if (!connected) throw Error("手机未连接");
  if (unanswered.count(op)) {
    auto never = rt::make_oneshot<FsReply>();  // its sender is kept and never used
    // Ends at the timeout, or earlier if the waiting task is cancelled; either way the request
    // then fails with the silent-phone text.
    rt::TimedRecv<FsReply> got = co_await never.second.recv_for(timeout);
    (void)got;
    throw Error(files::PHONE_SILENT);
  }
  if (script) {
    // A script that returns none lets the folder answer.
    if (std::optional<FsReply> r = script(op, args)) co_return std::move(*r);
  }
  PhoneReply r = folder.handle(op, args);
  r.header["ok"] = true;
  co_return FsReply{std::move(r.header), std::move(r.payload)};
}

TransferOutcome FakePhone::complete(const std::string& kind, const std::string& from, const std::string& to) {
  if (transfer_error) {
    if (auto e = transfer_error(kind, from)) return TransferOutcome::failure(*e);
  }
  try {
    if (kind == "send") {
      std::error_code ec;
      // With send_links false, symlink_status describes the link itself, which is not a regular
      // file, so links are refused; status follows the link.
      fs::file_status st = send_links ? fs::status(from, ec) : fs::symlink_status(from, ec);
      if (!fs::is_regular_file(st)) return TransferOutcome::failure("not a file");
      std::ifstream in(from, std::ios::binary);
      if (!in) return TransferOutcome::failure("not a file");
      fs::path target = folder.free_target(to, fs::path(from).filename().string());
      std::ofstream(target, std::ios::binary) << in.rdbuf();
      return TransferOutcome::success();
    }
    std::string content = folder.read(from);
    fs::path dest(to);
    // As the engine's receiver: missing folders are made, and the copy is
    // dated by the pull answer's "m", the phone file's own time.
    fs::create_directories(dest.parent_path());
    std::ofstream(dest, std::ios::binary | std::ios::trunc) << content;
    // A modification time of zero leaves the copy with the time it was written.
    if (const std::uint64_t m = folder.modified(from)) set_mtime_ms(dest, m);
    return TransferOutcome::success(to);
  } catch (const std::exception& e) {
    // Any throw from the folder or the filesystem becomes a failure outcome carrying its text.
    return TransferOutcome::failure(e.what());
  }
}

files::StartedTransfer FakePhone::start(const std::string& kind, const std::string& from, const std::string& to) {
  auto [tx, rx] = rt::make_oneshot<TransferOutcome>();
  files::StartedTransfer t;
  t.outcome = std::move(rx);
  if (!connected) {
    // As the engine: a failed offer has no id, a pull has one.
    if (kind == "pull") t.id = "t" + std::to_string(next_id_++);
    // A disconnected transfer is refused without a log line, an activity or a hold check.
    tx.send(TransferOutcome::failure(kind == "send" ? "peer not connected" : "手机未连接"));
    return t;
  }
  {
    std::lock_guard lock(mutex_);
    t.id = "t" + std::to_string(next_id_++);
  }
  note(kind + " " + from + " -> " + to);
  auto activity = std::make_shared<TransferActivity>();
  t.activity = activity;
  // Runs before the hold check, so tests learn the id of held transfers too.
  if (on_started) on_started(t.id);
  if (hold && hold(kind, from)) {
    activity->answered = answer_held;
    std::lock_guard lock(mutex_);
    held_.emplace(t.id, Held{kind, from, to, std::move(tx)});
    changed_.notify_all();
    return t;
  }
  // The outcome is already in the channel when the caller receives the transfer.
  tx.send(complete(kind, from, to));
  return t;
}

net::awaitable<files::StartedTransfer> FakePhone::send_file(std::string, std::string path, std::string phone_dir) {
  co_return start("send", path, phone_dir);
}

net::awaitable<files::StartedTransfer> FakePhone::pull_file(std::string, std::string phone_path, std::string dest) {
  co_return start("pull", phone_path, dest);
}

void FakePhone::cancel_transfer(const std::string& peer, const std::string& transfer_id) {
  std::optional<Held> held;
  {
    std::lock_guard lock(mutex_);
    // Logged even when the id is not held, such as a transfer that has already completed.
    log_.push_back("cancel " + peer + " " + transfer_id);
    auto it = held_.find(transfer_id);
    if (it != held_.end()) {
      held.emplace(std::move(it->second));
      held_.erase(it);
    }
    changed_.notify_all();
  }
  // Sent after the mutex is released.
  if (held) held->outcome.send(TransferOutcome::failure("已取消"));
}

std::string FakePhone::wait_held(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, limit, [&] { return !held_.empty(); })) throw Error("no transfer was held");
  // The first id in string order, so "t10" comes before "t2" when both are held.
  return held_.begin()->first;
}

void FakePhone::release(const std::string& id) {
  std::optional<Held> held;
  {
    std::lock_guard lock(mutex_);
    auto it = held_.find(id);
    if (it == held_.end()) throw Error("no held transfer " + id);
    held.emplace(std::move(it->second));
    held_.erase(it);
  }
  // complete() runs outside the lock, as it touches only the filesystem and the folder.
  held->outcome.send(complete(held->kind, held->from, held->to));
}

void FakePhone::drop(const std::string& id) {
  std::lock_guard lock(mutex_);
  // The sender is destroyed without sending any outcome.
  if (held_.erase(id) == 0) throw Error("no held transfer " + id);
}

}  // namespace zelto::test
