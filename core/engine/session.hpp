#pragma once
// A live session: registration, the writer with its keep-alive, the read loop
// with its idle limit, and the clean-up when the connection ends.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/engine/buffer_bin.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/receive.hpp"

namespace zelto {

// Ends a live session from outside its read loop: the engine's shutdown.
// Engine thread only.
struct SessionStop {
  // The first request counts: the session ends with `error`, or quietly (as
  // an orderly end) without one. What it is doing is cancelled at once.
  void request(std::optional<std::string> error);

  bool requested = false;
  std::optional<std::string> error;
  net::cancellation_signal* loop = nullptr;  // the read loop while it runs
};

// Records at least this large are read into spare chunk buffers.
constexpr std::size_t SPARE_BUFFER_LEAST = 64 * 1024;

// What the dispatcher of one session works with. Owned by the session run;
// messages of one session are handled strictly one after another.
struct SessionContext {
  std::shared_ptr<Engine> engine;
  std::string peer_id;
  std::uint64_t session_id = 0;
  // Another PC (platform "windows", not the companion app): the only kind of
  // session that snippets are sent to, and so the only one they come from.
  bool snippet_peer = false;
  SessionSender sender;
  IncomingTransfers incoming;
  std::uint64_t images_opened = 0;  // numbers the clip images in `incoming` in the order they came
  proto::SeenIds seen;
  std::shared_ptr<SessionStop> stop = std::make_shared<SessionStop>();
  // Chunk buffers going round between the socket and the files' writers:
  // as many as a full writer's queue holds, so a long transfer allocates none.
  std::shared_ptr<BufferBin> spare_buffers;
};

// Ends every live session as if its connection had dropped (partial incoming
// files deleted, fileFailed "连接断开" for each) and refuses new ones; waits
// at most `limit` for their ends and the removal of those files (a folder
// that does not answer is not waited for past it). True when all sessions
// have ended. For the program's quit; never call it on the engine thread.
bool shutdown_sessions(Engine& e, std::chrono::milliseconds limit);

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
