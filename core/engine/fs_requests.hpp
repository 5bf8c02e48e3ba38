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

// Sends one request to the peer and waits for its reply or the time limit.
net::awaitable<FsReply> fs_request(std::shared_ptr<Engine> engine, std::string peer, std::string op,
                                   json::Value args, std::chrono::milliseconds timeout);

struct PullJob {
  std::string rid;
  rt::OneShotReceiver<TransferOutcome> outcome;
};
net::awaitable<PullJob> pull_file(std::shared_ptr<Engine> engine, std::string peer, std::string remote_path,
                                  std::filesystem::path dest);

// A request of the peer once browsing is allowed: starts its answer and returns.
net::awaitable<void> handle_fs(SessionContext& ctx, const proto::WireMessage& m);
// A reply to a request of this PC.
net::awaitable<void> handle_fs_res(SessionContext& ctx, const proto::WireMessage& m);

// The session of `peer_id` ended: what waits on it ends now.
void end_peer_requests(Engine& e, const std::string& peer_id);

}  // namespace zelto
