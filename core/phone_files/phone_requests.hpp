#pragma once
// What the PC asks of a phone's files: the engine operations the file
// manager's jobs and phone commands use, behind a narrow interface (tests
// put a scripted phone in its place), the paged listing, the phone's path
// join, the request time limits, and the check of names a phone hands over.
// This folder sits above the engine, which itself uses the PC side of
// core/files/; its units keep the files:: namespace.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/engine.hpp"
#include "core/engine/transfer.hpp"

namespace zelto::files {

// How much of a phone's listing is read. A real folder fits well inside
// (pages of a few hundred entries, names of a few dozen bytes); a phone that
// keeps answering "more follows" reaches a limit and the listing fails with
// LIST_TOO_LONG, so neither the time nor the memory it takes grows without end.
struct ListingLimits {
  std::size_t pages = 5000;
  std::size_t entries = 100000;
  std::size_t bytes = std::size_t(64) << 20;  // payload bytes of all pages together
};

// Time limits of requests to the phone, by op, and the bounds of a listing.
struct PhoneTimings {
  std::chrono::milliseconds long_op{std::chrono::seconds(1800)};  // "delete", "copy", "move"
  std::chrono::milliseconds quick_op{std::chrono::seconds(6)};    // "roots", "status"
  std::chrono::milliseconds other_op{std::chrono::seconds(20)};   // every other op of phone_fs
  std::chrono::milliseconds list_page{std::chrono::seconds(20)};  // each page of a listing
  std::chrono::milliseconds thumb{std::chrono::seconds(20)};
  std::chrono::milliseconds mkdir{std::chrono::seconds(20)};      // a job's folder on the phone
  // A job's file: the phone answers the offer or the pull within
  // `transfer_answer`; after that a whole `transfer_stall` without a byte
  // moving ends it. A phone busy with a large file still moves bytes every
  // second; one that moves none for a minute has stopped.
  std::chrono::milliseconds transfer_answer{std::chrono::seconds(20)};
  std::chrono::milliseconds transfer_stall{std::chrono::seconds(60)};
  // A job's step on a PC folder that has not ended by then shows the entry
  // as waiting for the folder's place, until it ends.
  std::chrono::milliseconds place_note{1500};
  ListingLimits listing;
};

// A request that found no answer in time.
extern const char* const PHONE_SILENT;
// A listing that passed a limit of ListingLimits.
extern const char* const LIST_TOO_LONG;
// A job's transfer that stopped moving.
extern const char* const TRANSFER_STALLED;

// The limit of a phone_fs request, by the exact op.
std::chrono::milliseconds phone_op_timeout(const PhoneTimings& t, std::string_view op);

// A transfer that a job or command waits for: its id (empty when it failed at
// once), its outcome, and what can be seen of it while it moves (null when
// nothing can).
struct StartedTransfer {
  std::string id;
  rt::OneShotReceiver<TransferOutcome> outcome;
  std::shared_ptr<const TransferActivity> activity;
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
// no entry, fails with "手机端操作失败"; more pages, entries or payload bytes
// than `limits` allow fail with LIST_TOO_LONG, so a phone cannot keep it
// looping.
net::awaitable<std::vector<json::Value>> paged_phone_list(std::shared_ptr<PhoneEngine> engine, std::string peer,
                                                          std::string folder, std::string op,
                                                          std::chrono::milliseconds page_timeout,
                                                          ListingLimits limits = {});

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
