#pragma once
// A live session: registration, the writer with its keep-alive, the read loop
// with its idle limit, and the clean-up when the connection ends.
#include <memory>
#include <string>

#include "core/engine/engine.hpp"
#include "core/engine/receive.hpp"

namespace zelto {

// What the dispatcher of one session works with. Owned by the session run;
// messages of one session are handled strictly one after another.
struct SessionContext {
  std::shared_ptr<Engine> engine;
  std::string peer_id;
  std::uint64_t session_id = 0;
  SessionSender sender;
  IncomingTransfers incoming;
  proto::SeenIds seen;
};

// Runs an authenticated connection as a live session until it ends. Returns on
// an orderly end (replaced by a newer session, or removed by unpairing); throws
// the error that ended it otherwise ("idle timeout", a read error, ...).
net::awaitable<void> run_session(std::shared_ptr<Engine> engine, std::string peer_id, tcp::endpoint remote,
                                 std::shared_ptr<tcp::socket> socket, proto::SealedDirection reader,
                                 proto::SealedDirection writer);

// Writes every queued message as a sealed frame until the queue ends (every
// sender gone and drained) or a write fails or stalls beyond `stall_limit`.
// Reports nothing; a failed or stalled write closes the connection, so the
// read side ends the session at once instead of waiting on a peer that stopped
// reading.
net::awaitable<void> session_writer(std::shared_ptr<tcp::socket> socket, proto::SealedDirection dir,
                                    SessionReceiver queue, std::chrono::milliseconds stall_limit);

// Queues a ping every `period` (the first one a period after the start). A tick
// that falls due while the queue is full is sent as soon as there is room, so
// keep-alives are delayed by a long transfer, never dropped.
net::awaitable<void> keep_alive(SessionSender sender, std::chrono::milliseconds period);

}  // namespace zelto
