#pragma once
// A phone behind the file manager's engine interface, answering from a
// PhoneFolder: requests are recorded and may be scripted, transfers copy
// between the host folders at once or wait to be released by the test.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/phone_files/phone_requests.hpp"
#include "tests/support/peer/phone_folder.hpp"

namespace zelto::test {

struct FsCall {
  std::string op;
  json::Value args;
  std::chrono::milliseconds timeout;
};

class FakePhone final : public files::PhoneEngine {
 public:
  explicit FakePhone(std::filesystem::path root, std::size_t page_size = 500) : folder(std::move(root), page_size) {}

  PhoneFolder folder;
  bool connected = true;
  // The engine offers regular files only ("not a file" for a link); true
  // sends what a link leads to.
  bool send_links = false;
  // Ops the phone never answers: the request ends at its time limit with
  // the engine's text, or at once when the waiting task is cancelled.
  std::set<std::string> unanswered;
  // Answers a request in place of the folder when it returns a reply; may
  // throw zelto::Error as the phone's refusal.
  std::function<std::optional<FsReply>(const std::string& op, const json::Value& args)> script;
  // True: the transfer of this source path ("send": host path, "pull":
  // phone path) waits until release() or a cancel.
  std::function<bool(const std::string& kind, const std::string& path)> hold;
  // Called when a transfer has its id, before it is handed to the job.
  std::function<void(const std::string& id)> on_started;
  // Whether a held transfer counts as answered by the phone (it never moves
  // a byte while held).
  bool answer_held = true;
  // A failure text for a transfer, or none for success.
  std::function<std::optional<std::string>(const std::string& kind, const std::string& path)> transfer_error;

  net::awaitable<FsReply> fs_request(std::string peer, std::string op, json::Value args,
                                     std::chrono::milliseconds timeout) override;
  net::awaitable<files::StartedTransfer> send_file(std::string peer, std::string path, std::string phone_dir) override;
  net::awaitable<files::StartedTransfer> pull_file(std::string peer, std::string phone_path, std::string dest) override;
  void cancel_transfer(const std::string& peer, const std::string& transfer_id) override;

  // Every request and transfer in order: "list /sdcard", "send <host> -> <phone dir>",
  // "pull <phone> -> <host>", "cancel <peer> <id>".
  std::vector<std::string> log() const;
  std::vector<FsCall> requests() const;
  // Waits until a transfer is held; its id.
  std::string wait_held(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Completes a held transfer as it would have gone.
  void release(const std::string& id);
  // Drops a held transfer without an outcome.
  void drop(const std::string& id);

 private:
  struct Held {
    std::string kind, from, to;
    rt::OneShotSender<TransferOutcome> outcome;
  };
  files::StartedTransfer start(const std::string& kind, const std::string& from, const std::string& to);
  TransferOutcome complete(const std::string& kind, const std::string& from, const std::string& to);
  void note(std::string line);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> log_;
  std::vector<FsCall> requests_;
  std::map<std::string, Held> held_;
  std::size_t next_id_ = 1;
};

}  // namespace zelto::test
