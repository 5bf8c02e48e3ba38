#include "core/engine/transfer.hpp"

#include "core/engine/session.hpp"

// Placeholder bodies: the sending side lands with the transfer work.
namespace zelto {

net::awaitable<std::string> send_file(std::shared_ptr<Engine>, std::string, std::string, std::optional<std::string>,
                                      std::optional<std::string>) {
  throw Error("sending files is not available yet");
  co_return std::string();
}

net::awaitable<FileJob> send_file_job(std::shared_ptr<Engine>, std::string, std::string, std::optional<std::string>,
                                      std::optional<std::string>) {
  throw Error("sending files is not available yet");
  co_return FileJob{};
}

net::awaitable<void> stream_file(std::shared_ptr<Engine>, SessionSender, std::string, std::string, std::string,
                                 std::uint64_t, std::uint64_t) {
  co_return;
}

net::awaitable<void> send_clip_frames(SessionSender, ClipContent) { co_return; }
net::awaitable<void> handle_file_accept(SessionContext&, const proto::WireMessage&) { co_return; }
void handle_file_reject(SessionContext&, const proto::WireMessage&) {}
bool cancel_pull_stream(Engine&, const std::string&) { return false; }

}  // namespace zelto
