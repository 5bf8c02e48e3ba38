#include "core/cloud/relay.hpp"

#include <algorithm>
#include <deque>
#include <mutex>

#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "core/cloud/envelopes.hpp"
#include "core/cloud/status.hpp"
#include "core/net/transport_reason.hpp"
#include "core/rt/blocking.hpp"
#include "core/rt/spawn.hpp"
#include "core/rt/timeout.hpp"
#include "core/util/error.hpp"
#include "core/util/memory.hpp"
#include "core/util/percent.hpp"
#include "core/util/text.hpp"

namespace zelto::cloud {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using WsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
using SteadyTime = std::chrono::steady_clock::time_point;

namespace {

const std::string PING_FRAME = R"({"t":"ping"})";

// One connection to the relay. Touched only on the loop's executor.
struct Connection {
  Connection(const net::any_io_executor& ex, std::shared_ptr<ssl::context> context)
      : ctx(std::move(context)), ws(ex, *ctx), wake(ex), done(ex, SteadyTime::max()) {}

  std::shared_ptr<ssl::context> ctx;  // outlives the stream
  WsStream ws;
  std::deque<std::string> outbox;     // written by the timer coroutine only
  std::size_t outbox_bytes = 0;       // the texts' sizes in `outbox`
  net::steady_timer wake;             // the timer coroutine's sleep
  net::steady_timer done;             // cancelled when the timer coroutine ends
  bool ended = false;                 // the reader has finished
  bool timer_ended = false;
  bool closed_by_us = false;          // a failed write or a close request: no error recorded

  // Queues a frame for the timer coroutine; false when the queue has no room
  // for it (the relay has stopped reading).
  bool enqueue(std::string text, std::size_t limit) {
    if (outbox_bytes + text.size() > limit) return false;
    outbox_bytes += text.size();
    outbox.push_back(std::move(text));
    wake.cancel();
    return true;
  }

  std::string dequeue() {
    std::string text = std::move(outbox.front());
    outbox.pop_front();
    outbox_bytes -= text.size();
    return text;
  }

  // Ends the link at once; the pending read and write complete with errors.
  void shut() {
    closed_by_us = true;
    beast::error_code ec;
    auto& socket = beast::get_lowest_layer(ws).socket();
    socket.shutdown(net::ip::tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }
};

// The one loop of the process and the connection it holds.
struct LoopState {
  std::mutex mutex;
  bool started = false;
  // Moved by every close request; a connection opened across a move is dropped.
  std::uint64_t epoch = 0;
  std::weak_ptr<Connection> current;
};

LoopState& loop_state() {
  static LoopState state;
  return state;
}

// Held by the loop's frame: when the loop ends (its runtime goes away), a
// later start may run a new one.
struct LoopToken {
  ~LoopToken() {
    std::lock_guard lock(loop_state().mutex);
    loop_state().started = false;
    loop_state().current.reset();
  }
};

std::uint64_t current_epoch() {
  std::lock_guard lock(loop_state().mutex);
  return loop_state().epoch;
}

bool register_connection(const std::shared_ptr<Connection>& conn, std::uint64_t epoch) {
  std::lock_guard lock(loop_state().mutex);
  if (loop_state().epoch != epoch) return false;
  loop_state().current = conn;
  return true;
}

void forget_connection() {
  std::lock_guard lock(loop_state().mutex);
  loop_state().current.reset();
}

// Why the push channel could not be opened, in the program's words (the
// page shows it); the library's own words are for the log.
std::string failure_reason(const std::exception& e) {
  if (auto* sys = dynamic_cast<const boost::system::system_error*>(&e)) return transport::socket_reason(sys->code());
  if (dynamic_cast<const rt::TimeoutError*>(&e)) return transport::socket_reason(net::error::timed_out);
  return e.what();
}

std::string library_text(const std::exception& e) {
  if (auto* sys = dynamic_cast<const boost::system::system_error*>(&e)) return sys->code().message();
  return e.what();
}

std::string text_or(const json::Value& obj, const char* key, std::string fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : fallback;
}

std::shared_ptr<ssl::context> tls_context(const Trust& trust) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->set_verify_mode(ssl::verify_peer);
  if (trust.ca_file) {
    ctx->load_verify_file(*trust.ca_file);
  } else {
    ctx->set_default_verify_paths();
  }
  return ctx;
}

// TCP, TLS (with SNI and the host-name check) and the WebSocket handshake,
// each within the connect limit.
net::awaitable<std::shared_ptr<Connection>> open_connection(std::shared_ptr<CloudService> cloud, std::string device) {
  const CloudEnv& env = cloud->env();
  const CloudTimings& t = env.timings;
  std::optional<UrlParts> url = env.endpoints.ws ? parse_url(*env.endpoints.ws) : std::nullopt;
  if (!url || url->scheme != "wss") throw Error("中继地址不是 HTTPS");
  auto ex = co_await net::this_coro::executor;
  auto conn = std::make_shared<Connection>(ex, tls_context(env.trust));
  beast::tcp_stream& tcp = beast::get_lowest_layer(conn->ws);

  net::ip::tcp::resolver resolver(ex);
  auto resolve = resolver.async_resolve(url->host, std::to_string(url->port), net::use_awaitable);
  auto endpoints = co_await rt::with_timeout(std::move(resolve), t.ws_connect);
  tcp.expires_after(t.ws_connect);
  co_await tcp.async_connect(endpoints, net::use_awaitable);
  rt::close_on_exec(tcp.socket());

  SSL* ssl_handle = conn->ws.next_layer().native_handle();
  if (url->host_is_ip) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_handle), url->host.c_str()) != 1) {
      throw Error("无法校验中继的地址 " + url->host);
    }
  } else {
    if (SSL_set_tlsext_host_name(ssl_handle, url->host.c_str()) != 1 || SSL_set1_host(ssl_handle, url->host.c_str()) != 1) {
      throw Error("无法校验中继的名称 " + url->host);
    }
  }
  tcp.expires_after(t.ws_connect);
  co_await conn->ws.next_layer().async_handshake(ssl::stream_base::client, net::use_awaitable);
  tcp.expires_never();

  websocket::stream_base::timeout opt{};
  opt.handshake_timeout = t.ws_connect;
  opt.idle_timeout = t.ws_idle;
  opt.keep_alive_pings = true;
  conn->ws.set_option(opt);
  conn->ws.read_message_max(t.ws_max_message);
  conn->ws.text(true);
  std::string host = url->host.find(':') != std::string::npos ? "[" + url->host + "]" : url->host;
  if (url->port != 443) host += ":" + std::to_string(url->port);
  // The relay chose the id: escaped, it cannot end the request line or add headers.
  std::string target = url->path + "/ws?device=" + percent_encode(device);
  co_await conn->ws.async_handshake(host, target, net::use_awaitable);
  co_return conn;
}

std::string auth_frame(const CloudClient& client) {
  const std::int64_t ts = now_ms(client.clock());
  const std::string nonce = new_request_nonce();
  json::Value frame = json::Value::object();
  frame["t"] = "auth";
  frame["device"] = client.device();
  frame["ts"] = decimal_text(ts);
  frame["nonce"] = nonce;
  frame["sig"] = sign_text(client.key(), signing_string("GET", "/ws", ts, nonce, {}));
  return frame.dump();
}

// Queues a frame for the timer coroutine. A full queue means the relay has
// stopped reading: the connection is closed, and the loop makes a new one.
void send_frame(CloudService& cloud, Connection& conn, std::string text) {
  if (conn.enqueue(std::move(text), cloud.env().timings.ws_outbox_bytes) || conn.closed_by_us) return;
  cloud.log("[cloud] relay is not reading, reconnecting");
  conn.shut();
}

net::awaitable<void> apply_clip_text(std::shared_ptr<CloudService> cloud, std::string text) {
  auto job = [cloud, text] {
    if (cloud->hooks().apply_remote_clip_text) cloud->hooks().apply_remote_clip_text(text);
  };
  try {
    co_await rt::run_blocking(std::move(job));
  } catch (const std::exception& e) {
    cloud->log(std::string("[cloud] clipboard write failed: ") + e.what());
  }
}

net::awaitable<void> handle_push(std::shared_ptr<CloudService> cloud, json::Value data) {
  if (!cloud->settings().cloud_notifications) co_return;
  RELAY_LAST_SYNC = now_ms(*cloud->env().clock);
  const std::string category = text_or(data, "category", "notification");
  const std::string app = text_or(data, "app", "通知");
  const std::string summary = text_or(data, "summary", "");
  cloud->log("[cloud] push app=" + text::escape_controls(app) + " category=" + text::escape_controls(category));
  const bool verification = category == "verification";
  if (verification && data.is_object() && data.contains("code") && data["code"].is_string()) {
    std::string code = data["code"].get<std::string>();
    co_await apply_clip_text(cloud, code);
    cloud->log("[cloud] code copied to clipboard");
    json::Value clip = json::Value::object();
    clip["text"] = code;
    cloud->emit("cloud-clip", clip);
  }
  std::string title = verification ? app + " · 验证码" : app;
  cloud->queue_toast(std::move(title), {summary.empty() ? std::string("新通知") : summary});
  json::Value event = json::Value::object();
  event["push"] = true;
  event["category"] = category;
  cloud->emit("cloud", event);
}

net::awaitable<void> handle_text(std::shared_ptr<CloudService> cloud, std::shared_ptr<Connection> conn,
                                 std::string text) {
  json::Value frame;
  try {
    frame = json::parse(text);
  } catch (const Error&) {
    co_return;  // not JSON: ignored, not acknowledged
  }
  std::optional<std::string> qid;
  std::string kind;
  if (frame.is_object()) {
    auto q = frame.find("qid");
    if (q != frame.end() && q->is_string()) qid = q->get<std::string>();
    kind = text_or(frame, "t", "");
  }
  if (kind == "ready") {
    RELAY_CONNECTED = true;
    set_relay_error(std::nullopt);
    cloud->log("[cloud] relay connected");
    json::Value event = json::Value::object();
    event["connected"] = true;
    cloud->emit("cloud", event);
    spawn_snippet_inbox(cloud);
  } else if (kind == "error") {
    const std::string code = text_or(frame, "code", "");
    const std::string message = text_or(frame, "message", "中继返回了错误");
    set_relay_error(code == "text_only" ? "中继只支持文字，图片和文件请在同一 Wi-Fi 下用局域网同步"
                                        : message + "（" + code + "）");
  } else if (kind == "route") {
    auto inner = frame.find("frame");
    if (inner != frame.end() && text_or(*inner, "t", "") == "clip.text" && inner->contains("text") &&
        (*inner)["text"].is_string()) {
      std::string clip_text = (*inner)["text"].get<std::string>();
      co_await apply_clip_text(cloud, clip_text);
      json::Value event = json::Value::object();
      event["text"] = clip_text;
      cloud->emit("cloud-clip", event);
    }
  } else if (kind == "push") {
    auto data = frame.find("data");
    json::Value payload = data != frame.end() ? *data : json::Value();
    co_await handle_push(cloud, std::move(payload));
  }
  const CloudTimings& t = cloud->env().timings;
  if (qid && qid->size() <= t.max_ack_id && !conn->ended) {
    json::Value ack = json::Value::object();
    ack["t"] = "ack";
    ack["id"] = *qid;
    send_frame(*cloud, *conn, ack.dump());
  }
}

// Pings, the inbox period and every write of the connection.
net::awaitable<void> timer_loop(std::shared_ptr<CloudService> cloud, std::shared_ptr<Connection> conn) {
  const CloudTimings& t = cloud->env().timings;
  SteadyTime next_ping = std::chrono::steady_clock::now();
  SteadyTime next_inbox = next_ping + t.inbox_period;  // the first, immediate tick is skipped
  while (!conn->ended) {
    SteadyTime now = std::chrono::steady_clock::now();
    if (now >= next_ping) {
      send_frame(*cloud, *conn, PING_FRAME);
      next_ping = now + t.ping_period;
    }
    if (now >= next_inbox) {
      spawn_snippet_inbox(cloud);
      next_inbox = now + t.inbox_period;
    }
    while (!conn->outbox.empty() && !conn->ended) {
      std::string text = conn->dequeue();
      beast::error_code ec;
      co_await conn->ws.async_write(net::buffer(text), net::redirect_error(net::use_awaitable, ec));
      if (ec) {
        // The link is broken; the reader sees it end.
        conn->shut();
        break;
      }
    }
    if (conn->ended) break;
    conn->wake.expires_at(std::min(next_ping, next_inbox));
    beast::error_code ec;
    co_await conn->wake.async_wait(net::redirect_error(net::use_awaitable, ec));
  }
  conn->timer_ended = true;
  conn->done.cancel();
}

// Reads until the connection ends; the timer coroutine runs beside it.
net::awaitable<void> run_connection(std::shared_ptr<CloudService> cloud, std::shared_ptr<Connection> conn) {
  auto ex = co_await net::this_coro::executor;
  rt::spawn(ex, timer_loop(cloud, conn), "relay timer");
  beast::flat_buffer buffer;
  while (true) {
    buffer.clear();
    beast::error_code ec;
    co_await conn->ws.async_read(buffer, net::redirect_error(net::use_awaitable, ec));
    if (ec) {
      const bool end_of_stream =
          ec == websocket::error::closed || ec == net::error::eof || ec == ssl::error::stream_truncated;
      if (!end_of_stream && !conn->closed_by_us) {
        cloud->log("[cloud] ws read failed: " + ec.message());
        set_relay_error("连接中断：" + transport::socket_reason(ec));
      }
      break;
    }
    if (!conn->ws.got_text()) continue;  // binary data is not for us
    std::string text = beast::buffers_to_string(buffer.data());
    co_await handle_text(cloud, conn, std::move(text));
  }
  conn->ended = true;
  conn->wake.cancel();
  if (!conn->timer_ended) {
    // Ends a write in flight, then waits for the timer coroutine to finish.
    beast::error_code ec;
    beast::get_lowest_layer(conn->ws).socket().close(ec);
    co_await conn->done.async_wait(net::redirect_error(net::use_awaitable, ec));
  }
}

net::awaitable<void> wait_units(std::shared_ptr<CloudService> cloud, int seconds) {
  co_await rt::sleep_for(cloud->env().timings.backoff_second * seconds);
}

// `token` is only held: the frame keeps it until the loop ends.
net::awaitable<void> relay_loop(std::shared_ptr<CloudService> cloud, [[maybe_unused]] std::shared_ptr<LoopToken> token) {
  const CloudTimings& t = cloud->env().timings;
  int backoff = t.backoff_first;
  while (true) {
    const std::uint64_t epoch = current_epoch();
    const bool enabled = cloud->settings().cloud_enabled;
    std::optional<CloudClient> client;
    if (enabled) {
      try {
        client.emplace(cloud->client());
      } catch (const Error&) {
      }
    }
    if (!client) {
      RELAY_CONNECTED = false;
      co_await wait_units(cloud, t.backoff_first);
      continue;
    }

    std::shared_ptr<Connection> conn;
    std::string failure;
    try {
      conn = co_await open_connection(cloud, client->device());
    } catch (const std::exception& e) {
      failure = failure_reason(e);
      cloud->log("[cloud] ws connect failed: " + library_text(e));
    }
    if (!conn) {
      set_relay_error("无法连接中继：" + failure);
    } else if (!register_connection(conn, epoch)) {
      // Switched off, unbound or enrolled anew while connecting: look again.
      conn->shut();
      continue;
    } else {
      beast::error_code ec;
      const std::string auth = auth_frame(*client);
      co_await conn->ws.async_write(net::buffer(auth), net::redirect_error(net::use_awaitable, ec));
      if (ec) {
        conn->shut();
        forget_connection();
        continue;
      }
      backoff = t.backoff_first;
      set_relay_error(std::nullopt);
      co_await run_connection(cloud, conn);
      forget_connection();
      RELAY_CONNECTED = false;
      cloud->log("[cloud] ws closed");
      // What the connection held (its queue, large messages) goes back to the system.
      conn.reset();
      auto trim = [] { return_free_memory(); };
      co_await rt::run_blocking(std::move(trim));
    }
    if (cloud->options().on_backoff) cloud->options().on_backoff(backoff);
    co_await wait_units(cloud, backoff);
    backoff = std::min(2 * backoff, t.backoff_max);
  }
}

}  // namespace

void start_relay_loop(std::shared_ptr<CloudService> cloud) {
  {
    std::lock_guard lock(loop_state().mutex);
    if (loop_state().started) return;
    loop_state().started = true;
  }
  auto token = std::make_shared<LoopToken>();
  net::any_io_executor ex = cloud->options().executor;
  rt::spawn(ex, relay_loop(std::move(cloud), std::move(token)), "relay loop");
}

void close_relay_connection() {
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard lock(loop_state().mutex);
    ++loop_state().epoch;
    conn = loop_state().current.lock();
  }
  if (conn) net::post(conn->ws.get_executor(), [conn] { conn->shut(); });
}

bool relay_loop_running() {
  std::lock_guard lock(loop_state().mutex);
  return loop_state().started;
}

}  // namespace zelto::cloud
