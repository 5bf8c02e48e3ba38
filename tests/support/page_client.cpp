/*
 * Acts as a page on the bridge's WebSocket. The constructor takes the port and token from the page
 * URL, connects and does the handshake. A reader thread then parses each incoming frame into a
 * shared list under the mutex. invoke and wait_event scan that list under the same mutex, wake on
 * every new frame, and stop once the reader marks the connection ended.
 */
#include "tests/support/page_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "core/util/error.hpp"

namespace zelto::test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// Kept behind a pointer so that the reader thread can hold one fixed address for it.
struct PageClient::Impl {
  net::io_context io;
  websocket::stream<tcp::socket> ws{io};
  std::thread reader;
  mutable std::mutex mutex;
  std::condition_variable cv;
  std::vector<nlohmann::json> frames;
  bool ended = false;
  std::uint64_t next_id = 1;
};

PageClient::PageClient(const std::string& url, const std::string& page) : impl_(std::make_unique<Impl>()) {
  // http://127.0.0.1:PORT/TOKEN/index.html
  const std::string prefix = "http://127.0.0.1:";
  if (url.rfind(prefix, 0) != 0) throw Error("not a page host address: " + url);
  auto slash = url.find('/', prefix.size());
  std::string port = url.substr(prefix.size(), slash - prefix.size());
  std::string token = url.substr(slash + 1, url.find('/', slash + 1) - slash - 1);
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(port)));
  impl_->ws.next_layer().connect(ep);
  std::string host = "127.0.0.1:" + port;
  impl_->ws.set_option(websocket::stream_base::decorator(
      [host](websocket::request_type& req) { req.set(beast::http::field::origin, "http://" + host); }));
  impl_->ws.handshake(host, "/" + token + "/ws/" + page);
  impl_->reader = std::thread([impl = impl_.get()] {
    for (;;) {
      beast::flat_buffer buffer;
      beast::error_code ec;
      impl->ws.read(buffer, ec);
      std::lock_guard lock(impl->mutex);
      // Any read error, including the one caused when the destructor closes the socket, ends the
      // loop. Every waiter is woken so that none sleeps until its limit.
      if (ec) {
        impl->ended = true;
        impl->cv.notify_all();
        return;
      }
      // A frame that is not JSON is dropped, but waiters are still woken.
      try {
        impl->frames.push_back(nlohmann::json::parse(beast::buffers_to_string(buffer.data())));
      } catch (const std::exception&) {
      }
      impl->cv.notify_all();
    }
  });
}

PageClient::~PageClient() {
  beast::error_code ec;
  // Shutting down the socket makes the reader's blocking read fail, which lets the join below
  // return.
  impl_->ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
  impl_->ws.next_layer().close(ec);
  if (impl_->reader.joinable()) impl_->reader.join();
}

bool PageClient::closed() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->ended;
}

std::optional<PageClient::Reply> PageClient::invoke(const std::string& command, const nlohmann::json& args,
                                                    std::chrono::milliseconds limit) {
  std::uint64_t id;
  {
    std::lock_guard lock(impl_->mutex);
    id = impl_->next_id++;
  }
  nlohmann::json frame = {{"k", "invoke"}, {"id", id}, {"cmd", command}, {"args", args}};
  beast::error_code ec;
  impl_->ws.write(net::buffer(frame.dump()), ec);
  if (ec) return std::nullopt;
  std::unique_lock lock(impl_->mutex);
  std::optional<Reply> reply;
  // Frames are never removed, so each check scans every frame received so far. The wait ends on
  // the matching reply, on the end of the connection, or at the limit; in the last two cases no
  // reply is returned.
  impl_->cv.wait_for(lock, limit, [&] {
    for (const auto& f : impl_->frames) {
      if (f.value("k", "") == "reply" && f.value("id", std::uint64_t{0}) == id) {
        bool ok = f.value("ok", false);
        reply = Reply{ok, ok ? f["value"] : f["error"]};
        return true;
      }
    }
    return impl_->ended;
  });
  return reply;
}

std::optional<nlohmann::json> PageClient::wait_event(const std::string& name,
                                                     const std::function<bool(const nlohmann::json&)>& match,
                                                     std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mutex);
  std::optional<nlohmann::json> found;
  impl_->cv.wait_for(lock, limit, [&] {
    for (const auto& f : impl_->frames) {
      if (f.value("k", "") == "event" && f.value("event", "") == name && match(f["payload"])) {
        found = f["payload"];
        return true;
      }
    }
    return impl_->ended;
  });
  return found;
}

}  // namespace zelto::test
