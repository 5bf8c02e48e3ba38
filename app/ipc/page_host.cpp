#include "app/ipc/page_host.hpp"

#include <deque>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/asio/steady_timer.hpp>
#include <openssl/crypto.h>

#include "core/crypto/bytes.hpp"
#include "core/program/process.hpp"
#include "core/rt/spawn.hpp"
#include "platform/web_assets.hpp"

namespace zelto::app {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// Window label of a page file: "index.html" is "main", and any other name loses its last
// extension, so "files.html" gives "files". A name without a dot is kept whole, because rfind
// gives npos and substr then takes everything.
std::string label_for_page(std::string_view page) {
  if (page == "index.html") return "main";
  std::string_view stem = page.substr(0, page.rfind('.'));
  return std::string(stem);
}

// Searches a lowercase copy, whose offsets match the original because tolower changes no lengths;
// "<HEAD><title>" gets the tag at offset 6. A head tag with attributes, such as "<head lang=x>",
// does not match "<head>", so the script goes at offset 0.
std::string with_bridge_script(std::string_view html) {
  static constexpr std::string_view script = "<script src=\"bridge.js\"></script>";
  std::string out(html);
  // The first "<head>" (any letter case); without one the script goes first.
  std::string lower = out;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto at = lower.find("<head>");
  // 6 is the length of "<head>".
  out.insert(at == std::string::npos ? 0 : at + 6, script);
  return out;
}

namespace {

bool same_secret(std::string_view given, std::string_view token) {
  // Lengths are compared first and return at once when they differ; equal-length inputs go through
  // CRYPTO_memcmp, whose running time does not depend on where the bytes differ.
  return given.size() == token.size() && CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

bool is_page(std::string_view name) {
  // The name needs at least one character before ".html", so ".html" alone is not a page, and it
  // must also be a bundled asset.
  return name.size() > 5 && name.substr(name.size() - 5) == ".html" && platform::find_web_asset(name).has_value();
}

}  // namespace

RequestVerdict check_request(std::string_view method, std::string_view target, std::optional<std::string_view> host,
                             std::optional<std::string_view> origin, bool websocket, std::uint16_t port,
                             std::string_view token) {
  const std::string own_host = "127.0.0.1:" + std::to_string(port);
  const std::string own_origin = "http://" + own_host;
  // Another name for this address (a rebinding attack), or another page's
  // script, is refused before the path is looked at.
  if (!host || *host != own_host) return {403, {}};
  // A WebSocket must carry exactly this host's origin. A plain request may send no Origin at all,
  // but any other origin is refused.
  if (websocket ? (!origin || *origin != own_origin) : (origin && *origin != own_origin)) return {403, {}};
  // The query is dropped before matching, so "?x=1" never reaches the asset lookup.
  std::string_view path = target.substr(0, target.find('?'));
  if (path.empty() || path.front() != '/') return {403, {}};
  path.remove_prefix(1);
  auto slash = path.find('/');
  // The token must be the whole first segment: "/T" with nothing after it, or "/T/" with a wrong
  // T, gives 403.
  if (slash == std::string_view::npos || !same_secret(path.substr(0, slash), token)) return {403, {}};
  std::string_view rest = path.substr(slash + 1);
  if (websocket) {
    // Socket paths are "ws/" plus a page name, and the returned page name later becomes the
    // socket's label.
    if (rest.substr(0, 3) != "ws/" || !is_page(rest.substr(3))) return {404, {}};
    return {200, std::string(rest.substr(3))};
  }
  if (method != "GET" && method != "HEAD") return {405, {}};
  // Exact names only (a sub-folder's file with its folder, "lib/bridge.js"):
  // no decoding, so "..", "%2e%2e" and unknown folders never match.
  if (!platform::find_web_asset(rest)) return {404, {}};
  return {200, std::string(rest)};
}

// Shared through shared_ptr by the accept loop, each connection and stop, so each coroutine keeps
// it alive while it runs.
struct PageHost::State : std::enable_shared_from_this<PageHost::State> {
  State(rt::Executor ex, std::shared_ptr<PageBridge> b, PageHostOptions o)
      : executor(ex), acceptor(ex), bridge(std::move(b)), options(std::move(o)) {}
  rt::Executor executor;
  tcp::acceptor acceptor;
  std::shared_ptr<PageBridge> bridge;
  PageHostOptions options;
  std::uint16_t port = 0;
  std::string token;
};

namespace {

// A cap of 64 MiB of unsent frames per socket.
constexpr std::size_t OUTBOX_MAX_BYTES = 64 * 1024 * 1024;

// One page's socket. Everything runs on the host's executor (the engine
// thread), so the outbox needs no lock.
struct Socket : std::enable_shared_from_this<Socket> {
  explicit Socket(beast::tcp_stream stream) : ws(std::move(stream)) {}
  websocket::stream<beast::tcp_stream> ws;
  std::deque<std::string> outbox;
  std::size_t outbox_bytes = 0;
  bool writing = false;
  bool closed = false;
};

// Only one write_out runs per socket, guarded by the writing flag, so the stream never has two
// writes in flight. After each write its size is counted off outbox_bytes; a failed write marks
// the socket closed and leaves the rest of the queue unsent.
net::awaitable<void> write_out(std::shared_ptr<Socket> s) {
  try {
    while (!s->outbox.empty() && !s->closed) {
      s->ws.text(true);
      co_await s->ws.async_write(net::buffer(s->outbox.front()), net::use_awaitable);
      s->outbox_bytes -= s->outbox.front().size();
      s->outbox.pop_front();
    }
  } catch (const std::exception&) {
    s->closed = true;
  }
  s->writing = false;
}

void enqueue(const std::shared_ptr<Socket>& s, const rt::Executor& ex, std::string frame) {
  if (s->closed) return;
  // With 63 MiB already queued, a 2 MiB frame closes the TCP socket rather than being dropped. The
  // pending read in run_socket then fails and the page is detached.
  if (s->outbox_bytes + frame.size() > OUTBOX_MAX_BYTES) {
    // A page that stopped reading does not hold the program's memory.
    s->closed = true;
    beast::get_lowest_layer(s->ws).close();
    return;
  }
  s->outbox_bytes += frame.size();
  s->outbox.push_back(std::move(frame));
  // A writer that is already running picks up this frame, because its loop checks the outbox again
  // after every write.
  if (s->writing) return;
  s->writing = true;
  rt::spawn(ex, write_out(s), "page host writer");
}

net::awaitable<void> run_socket(std::shared_ptr<PageHost::State> host, beast::tcp_stream stream,
                                http::request<http::string_body> request, std::string page) {
  auto s = std::make_shared<Socket>(std::move(stream));
  // The per-request HTTP expiry is cleared, and the WebSocket's suggested server timeouts take
  // over from here.
  beast::get_lowest_layer(s->ws).expires_never();
  s->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  s->ws.read_message_max(PAGE_HOST_MESSAGE_MAX);
  co_await s->ws.async_accept(request, net::use_awaitable);

  rt::Executor ex = host->executor;
  std::weak_ptr<Socket> weak = s;
  // The sink may be called from any thread, so it posts to the executor and the outbox is only
  // touched there. The weak pointer lets a frame for a socket that is already gone be dropped.
  std::uint64_t id = host->bridge->attach_page(label_for_page(page), [weak, ex](std::string frame) {
    net::post(ex, [weak, ex, frame = std::move(frame)]() mutable {
      if (auto socket = weak.lock()) enqueue(socket, ex, std::move(frame));
    });
  });
  try {
    for (;;) {
      beast::flat_buffer buffer;
      co_await s->ws.async_read(buffer, net::use_awaitable);
      host->bridge->on_page_frame(id, beast::buffers_to_string(buffer.data()));
    }
  } catch (const std::exception&) {
    // Closed by the page, or a message over the bound (the stream closes itself).
  }
  // Marks the socket closed so a running writer stops after its current write and any later
  // enqueue is dropped.
  s->closed = true;
  host->bridge->detach_page(id);
}

http::response<http::string_body> plain_response(unsigned status, unsigned version) {
  // The body is the status's reason phrase, for example "Not Found" for 404; version 11 is
  // HTTP/1.1.
  http::response<http::string_body> res{static_cast<http::status>(status), version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.body() = std::string(http::obsolete_reason(static_cast<http::status>(status)));
  res.prepare_payload();
  return res;
}

// Handles one connection as a keep-alive loop. The buffer lives outside the loop so bytes of a
// pipelined next request are kept. Each request gets a fresh parser with limits of 16 KiB of
// header and 64 KiB of body, and 30 seconds to arrive.
net::awaitable<void> serve(std::shared_ptr<PageHost::State> host, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  try {
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(16 * 1024);
      parser.body_limit(64 * 1024);
      stream.expires_after(std::chrono::seconds(30));
      beast::error_code read_error;
      co_await http::async_read(stream, buffer, parser, net::redirect_error(net::use_awaitable, read_error));
      if (read_error) {
        // A request HTTP cannot take (a NUL or a control byte in its path, a
        // broken request line) is answered, then the connection ends; one that
        // ended or timed out before it was whole has no one to answer.
        if (read_error.category() == http::make_error_code(http::error::bad_target).category() &&
            read_error != http::error::end_of_stream && read_error != http::error::partial_message) {
          http::response<http::string_body> bad = plain_response(400, 11);
          bad.keep_alive(false);
          co_await http::async_write(stream, bad, net::use_awaitable);
        }
        break;
      }
      http::request<http::string_body> req = parser.release();

      auto field = [&req](http::field f) -> std::optional<std::string_view> {
        auto it = req.find(f);
        if (it == req.end()) return std::nullopt;
        return std::string_view(it->value().data(), it->value().size());
      };
      const bool upgrade = websocket::is_upgrade(req);
      RequestVerdict verdict =
          check_request(std::string_view(req.method_string().data(), req.method_string().size()),
                        std::string_view(req.target().data(), req.target().size()), field(http::field::host),
                        field(http::field::origin), upgrade, host->port, host->token);
      // The stream is handed to run_socket, and the connection ends when the socket does. A
      // refused upgrade falls through to a plain response.
      if (upgrade && verdict.status == 200) {
        co_await run_socket(host, std::move(stream), std::move(req), verdict.file);
        co_return;
      }
      http::response<http::string_body> res;
      if (verdict.status != 200) {
        res = plain_response(verdict.status, req.version());
      } else {
        // check_request gives 200 for a file only after find_web_asset found that name, so the
        // optional holds a value here.
        platform::WebAsset asset = *platform::find_web_asset(verdict.file);
        res = http::response<http::string_body>{http::status::ok, req.version()};
        res.set(http::field::content_type, std::string(asset.content_type));
        res.set("X-Content-Type-Options", "nosniff");
        res.set(http::field::cache_control, "no-store");
        res.set("Referrer-Policy", "no-referrer");
        // Chromium counts the host's own ws:// address as 'self': the policy stays as it is.
        res.set("Content-Security-Policy", std::string(platform::PAGE_CSP));
        // The body is built for HEAD too, so prepare_payload sets the full Content-Length before
        // the body is cleared.
        res.body() = verdict.file.ends_with(".html") ? with_bridge_script(asset.bytes) : std::string(asset.bytes);
        res.prepare_payload();
        if (req.method() == http::verb::head) res.body().clear();
      }
      // A request that asked to upgrade and got here was refused, so the connection is not kept
      // open.
      res.keep_alive(req.keep_alive() && !upgrade);
      co_await http::async_write(stream, res, net::use_awaitable);
      if (!res.keep_alive()) break;
    }
  } catch (const std::exception&) {
    // The browser went away, or sent what HTTP cannot parse.
  }
  beast::error_code ec;
  // A shutdown error is ignored, since the peer may already be gone.
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
}

net::awaitable<void> accept_loop(std::shared_ptr<PageHost::State> host) {
  for (;;) {
    tcp::socket socket(host->executor);
    boost::system::error_code ec;
    co_await host->acceptor.async_accept(socket, net::redirect_error(net::use_awaitable, ec));
    // stop closes the acceptor, so an aborted accept, or an acceptor that is no longer open, ends
    // the loop.
    if (ec == net::error::operation_aborted || !host->acceptor.is_open()) co_return;
    if (ec) {
      const std::string line = "[page-host] accept: " + ec.message();
      if (host->options.log)
        host->options.log(line);
      else
        program::stderr_line(line);
      // Without a free descriptor the connection stays queued and the next
      // accept fails at once: pause, as the engine's listener does.
      net::steady_timer pause(host->executor, host->options.accept_pause);
      boost::system::error_code ignored;
      co_await pause.async_wait(net::redirect_error(net::use_awaitable, ignored));
      continue;
    }
    rt::close_on_exec(socket);
    rt::spawn(host->executor, serve(host, std::move(socket)), "page host connection");
  }
}

}  // namespace

// Port 0 lets the system pick a free port, which is read back after listen. Port and token are
// copied into PageHost so that url() never touches State.
std::shared_ptr<PageHost> PageHost::start(rt::Executor executor, std::shared_ptr<PageBridge> bridge,
                                          PageHostOptions options) {
  auto host = std::shared_ptr<PageHost>(new PageHost());
  host->state_ = std::make_shared<State>(executor, std::move(bridge), std::move(options));
  State& s = *host->state_;
  tcp::endpoint where(net::ip::make_address_v4("127.0.0.1"), 0);
  s.acceptor.open(where.protocol());
  rt::close_on_exec(s.acceptor);
  s.acceptor.bind(where);
  s.acceptor.listen();
  s.port = s.acceptor.local_endpoint().port();
  // 32 random bytes, hex-encoded, give a token of 64 characters.
  s.token = crypto::hex_encode(crypto::random_bytes(32));
  host->port_ = s.port;
  host->token_ = s.token;
  rt::spawn(executor, accept_loop(host->state_), "page host");
  return host;
}

std::string PageHost::url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + token_ + "/index.html";
}

// The close is posted because the acceptor belongs to the executor. Closing it completes the
// pending accept with operation_aborted, which ends accept_loop; open connections and sockets are
// not closed here.
void PageHost::stop() {
  auto state = state_;
  net::post(state->executor, [state] {
    boost::system::error_code ec;
    state->acceptor.close(ec);
  });
}

}  // namespace zelto::app
