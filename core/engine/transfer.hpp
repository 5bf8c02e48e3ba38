#pragma once
// The sending side of file transfers and the clip frames: offers, the peer's
// accept / reject, the chunked stream with its closing digest.
#include <optional>
#include <string>

#include "core/engine/engine.hpp"
#include "core/files/disk.hpp"
#include "core/protocol/clip_content.hpp"

namespace zelto {

struct SessionContext;

// Offers one file to a peer; returns the transfer id once the offer is queued.
// Errors: "not a file", "peer not connected", "peer disconnected", or the I/O
// error of reading the metadata.
net::awaitable<std::string> send_file(std::shared_ptr<Engine> engine, std::string peer, std::string path,
                                      std::optional<std::string> dir, std::optional<std::string> album);

// A transfer that a job waits for: its id (empty when the offer failed), the
// receiver of its outcome, and what can be seen of it while it moves (null
// when the offer failed).
struct FileJob {
  std::string id;
  rt::OneShotReceiver<TransferOutcome> outcome;
  std::shared_ptr<const TransferActivity> activity;
};
net::awaitable<FileJob> send_file_job(std::shared_ptr<Engine> engine, std::string peer, std::string path,
                                      std::optional<std::string> dir, std::optional<std::string> album);

// What a stream says whose file's folder does not answer (Timings::folder_answer).
std::string read_silent_text(const rt::Place& place);

// Streams one accepted file; reports only through events (fileProgress at
// most once per 2 % of `size`, then exactly one fileDone or fileFailed). Only
// a regular file is sent, checked on the opened descriptor. With `have` at most
// `size` the first `have` bytes are hashed but not sent. Each chunk sent is
// counted into `activity` when there is one. The file's folder is given
// Timings::folder_answer of silence (nothing opened, nothing read) before the
// file fails with read_silent_text; a cancel ends the stream at once, also
// while a read waits. On any failure but a closed session the peer is told
// ("file.cancel"). The file is closed on its folder's side, never on the
// engine thread, and the stream never waits for a read that hangs.
net::awaitable<void> stream_file(std::shared_ptr<Engine> engine, SessionSender sender, std::string id,
                                 std::string path, std::string name, std::uint64_t size, std::uint64_t have,
                                 std::shared_ptr<TransferActivity> activity = nullptr);
// As stream_file, for a file the caller has opened and checked already, that
// lies at `place` (where its reads wait); the stream takes the descriptor.
net::awaitable<void> stream_open_file(std::shared_ptr<Engine> engine, SessionSender sender, std::string id,
                                      files::UniqueFd file, rt::Place place, std::string name,
                                      std::uint64_t size, std::uint64_t have,
                                      std::shared_ptr<TransferActivity> activity = nullptr);

// One clip to one session: clip.text, or clip.image + chunks + end.
net::awaitable<void> send_clip_frames(SessionSender sender, ClipContent clip);

// Dispatch handlers for the sending side. An accept or a reject counts only
// when it comes from the peer the file was offered to; from anyone else it
// changes nothing and the offer stays.
net::awaitable<void> handle_file_accept(SessionContext& ctx, const proto::WireMessage& m);
void handle_file_reject(SessionContext& ctx, const proto::WireMessage& m);
// Ends a transfer of `peer` from this side, at whatever stage it is: the id
// joins the cancelled transfers (a stream stops at once, also while it waits
// for a read of its file; an incoming file is dropped at its next chunk), an
// unanswered offer or pull is dropped, the peer is told with "file.cancel"
// (queued without waiting), and whoever waits for the outcome gets "已取消".
// Only `peer` hears of it.
void cancel_transfer(Engine& e, const std::string& peer, const std::string& id);

// The "file.cancel" branch for a pull stream this PC sends: true when `id` is
// a pull stream of `peer` (the stream then stops at once, as above).
bool cancel_pull_stream(Engine& e, const std::string& peer, const std::string& id);

}  // namespace zelto
