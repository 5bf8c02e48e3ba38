#include "core/engine/fs_requests.hpp"

#include "core/engine/session.hpp"

// Placeholder bodies: the file-system requests land with the transfer work.
namespace zelto {

const char* const BROWSE_REFUSED = "这台电脑没有开启「允许已配对设备浏览文件」，请在电脑上的 Kelvornad 设置里打开";

net::awaitable<FsReply> fs_request(std::shared_ptr<Engine>, std::string, std::string, json::Value,
                                   std::chrono::milliseconds) {
  throw Error("file-system requests are not available yet");
  co_return FsReply{};
}

net::awaitable<PullJob> pull_file(std::shared_ptr<Engine>, std::string, std::string, std::filesystem::path) {
  throw Error("pulls are not available yet");
  co_return PullJob{};
}

net::awaitable<void> handle_fs(SessionContext&, const proto::WireMessage&) { co_return; }
net::awaitable<void> handle_fs_res(SessionContext&, const proto::WireMessage&) { co_return; }
void end_peer_requests(Engine&, const std::string&) {}

}  // namespace zelto
