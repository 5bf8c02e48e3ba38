#pragma once
// What the PC asks of a phone's files: the engine operations the file
// manager's jobs and phone commands use, behind a narrow interface (tests
// put a scripted phone in its place), the paged listing, the phone's path
// join, the request time limits, and the check of names a phone hands over.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/engine.hpp"
#include "core/engine/transfer.hpp"

namespace zelto::files {

// Time limits of requests to the phone, by op.
struct PhoneTimings {
  std::chrono::milliseconds long_op{std::chrono::seconds(1800)};  // "delete", "copy", "move"
  std::chrono::milliseconds quick_op{std::chrono::seconds(6)};    // "roots", "status"
  std::chrono::milliseconds other_op{std::chrono::seconds(20)};   // every other op of phone_fs
  std::chrono::milliseconds list_page{std::chrono::seconds(20)};  // each page of a listing
  std::chrono::milliseconds thumb{std::chrono::seconds(20)};
  std::chrono::milliseconds mkdir{std::chrono::seconds(20)};      // a job's folder on the phone
};

// The limit of a phone_fs request, by the exact op.
std::chrono::milliseconds phone_op_timeout(const PhoneTimings& t, std::string_view op);

// A transfer that a job or command waits for: its id (empty when it failed at
// once) and its outcome.
struct StartedTransfer {
  std::string id;
  rt::OneShotReceiver<TransferOutcome> outcome;
};

// The engine as the file manager uses it. Errors are zelto::Error with the
// texts of the engine's file-system requests.
class PhoneEngine {
 public:
  virtual ~PhoneEngine() = default;
  virtual net::awaitable<FsReply> fs_request(std::string peer, std::string op, json::Value args,
                                             std::chrono::milliseconds timeout) = 0;
  // Offers a PC file (host path) into a phone folder.
  virtual net::awaitable<StartedTransfer> send_file(std::string peer, std::string path, std::string phone_dir) = 0;
  // Pulls a phone file to a host path.
  virtual net::awaitable<StartedTransfer> pull_file(std::string peer, std::string phone_path, std::string dest) = 0;
  // Ends a transfer of the peer from this side: see zelto::cancel_transfer.
  virtual void cancel_transfer(const std::string& peer, const std::string& transfer_id) = 0;
};

// The engine itself.
std::shared_ptr<PhoneEngine> engine_phone_access(std::shared_ptr<Engine> engine);

// Every entry of a phone folder ("list") or tree ("walk"), reading page after
// page from offset 0 while a reply names the `next` offset. A payload that
// is not a JSON array fails with the JSON reader's message; a `next` that
// does not pass the offset asked for, or a page carrying `next` that holds
// no entry, fails with "手机端操作失败", so a phone cannot keep it looping.
net::awaitable<std::vector<json::Value>> paged_phone_list(std::shared_ptr<PhoneEngine> engine, std::string peer,
                                                          std::string folder, std::string op,
                                                          std::chrono::milliseconds page_timeout);

// The folder with its trailing "/" removed, "/", then the name:
// ("/", "Photos") -> "/Photos".
std::string phone_join(std::string_view folder, std::string_view name);

// The last non-empty piece of a phone path split at "/", or none.
std::optional<std::string> phone_last_piece(std::string_view path);

// True for a name a phone may give for one item of a PC folder: not empty,
// not "." or "..", and without "/", "\" or NUL.
bool is_plain_name(std::string_view name);
// The pieces of a relative phone path split at "/", each a plain name; none
// when any piece is not.
std::optional<std::vector<std::string>> plain_pieces(std::string_view relative);
// A phone's text for an error line: NUL, which would cut the line short,
// shown as U+FFFD.
std::string shown_name(std::string_view text);

// The name a phone file gets on the PC: its last non-empty piece when that
// is plain, else "file".
std::string local_name_of(std::string_view phone_path);
// The name of a staged copy: the part after the last "/" when plain, else
// "file" (so a path ending in "/" is staged as "file").
std::string staged_name_of(std::string_view phone_path);

}  // namespace zelto::files
