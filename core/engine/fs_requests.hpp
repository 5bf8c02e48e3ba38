#pragma once
// File-system requests in both directions: this PC asking a phone ("fs" /
// "fs.res"), pulls of phone files, and the answers to a phone's requests.
#include <chrono>
#include <filesystem>
#include <string>

#include "core/engine/engine.hpp"

namespace zelto {

struct SessionContext;

// The text a phone gets while browsing this PC is not allowed.
extern const char* const BROWSE_REFUSED;

// Sends one request to the peer and waits for its reply or the caller's time
// limit. Only a reply from the peer that was asked counts. Throws zelto::Error
// with the user text: "手机未连接", "手机没有响应（手机 App 可能需要更新）",
// "连接断开" (also at once when the peer's session ends), the reply's "error",
// or "手机端操作失败".
net::awaitable<FsReply> fs_request(std::shared_ptr<Engine> engine, std::string peer, std::string op,
                                   json::Value args, std::chrono::milliseconds timeout);

// Asks the peer for one of its files and receives it into `dest` (created or
// overwritten). The outcome arrives with the transfer's fileDone / fileFailed.
struct PullJob {
  std::string rid;
  rt::OneShotReceiver<TransferOutcome> outcome;
  // Whether the peer has answered, and the bytes received since.
  std::shared_ptr<const TransferActivity> activity;
};
net::awaitable<PullJob> pull_file(std::shared_ptr<Engine> engine, std::string peer, std::string remote_path,
                                  std::filesystem::path dest);

// A request of the peer once browsing is allowed: starts its answer and returns.
net::awaitable<void> handle_fs(SessionContext& ctx, const proto::WireMessage& m);
// The answer to the peer's "pull": the file checked and opened (regular files
// only, in the device's share of the outside pool), "fs.res" {ok, size, name,
// m}, then the stream under the rid.
net::awaitable<void> answer_pull_request(std::string peer, std::string rid, std::string path,
                                         std::shared_ptr<Engine> engine, SessionSender sender);
// Any other op: the PC file-system service on the outside pool, in the share
// of the place the request names and in the share of the device `peer`, then
// "fs.res": a folder that does not answer holds only the requests for it,
// never a session, and a device that asks too much at once is refused alone.
net::awaitable<void> answer_fs_request(std::string peer, std::string rid, std::shared_ptr<const files::PcfsHost> host,
                                       json::Value request, SessionSender sender);
// A reply to a request of this PC.
net::awaitable<void> handle_fs_res(SessionContext& ctx, const proto::WireMessage& m);

// The session `session_id` ended, was replaced or was unpaired: what was sent
// on it and waits for an answer ends now. Its unanswered offers and pending
// pulls fail with "连接断开"; its request waiters wake with "连接断开". Entries
// of any other session, a newer one of the same peer included, stay.
void end_session_requests(Engine& e, std::uint64_t session_id);

}  // namespace zelto
