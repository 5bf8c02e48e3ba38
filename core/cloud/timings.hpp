#pragma once
// Every time limit, period and size limit of the cloud relay, with the real
// values as defaults. Tests shorten the fields they exercise.
#include <chrono>
#include <cstddef>

namespace zelto::cloud {

struct CloudTimings {
  // HTTPS requests: the connection, and the whole request (connect, send, reply).
  std::chrono::milliseconds http_connect{std::chrono::seconds(6)};
  std::chrono::milliseconds http_total{std::chrono::seconds(12)};
  // Reply bodies beyond this are refused as a network error, the transfer
  // ended where the limit is passed. The API's answers are small JSON
  // documents that mostly go on to a page; only the snippet inbox carries
  // sealed snapshots (each up to 6 MiB before base64), so it has its own.
  std::size_t max_reply_bytes = 1u << 20;
  std::size_t max_inbox_reply_bytes = 64u << 20;
  // Redirects followed per request.
  long max_redirects = 10;

  // Push channel: TCP connect, TLS handshake and WebSocket handshake, each.
  std::chrono::milliseconds ws_connect{std::chrono::seconds(10)};
  // Largest WebSocket message read; a larger one ends the connection.
  std::size_t ws_max_message = 4u << 20;
  // Longest `qid` answered by an acknowledgement. The relay's ids are short;
  // a frame with a longer one is handled but not acknowledged, so a relay
  // cannot make the program echo megabytes back.
  std::size_t max_ack_id = 256;
  // Frames waiting to be written (acknowledgements, pings), in bytes. A relay
  // that stops reading fills it: the connection is closed and made anew, and
  // what waited is dropped with it.
  std::size_t ws_outbox_bytes = 256u << 10;
  // Nothing received for this long ends the connection (a half-open link);
  // half-way through, a WebSocket keep-alive ping asks the relay for a sign.
  std::chrono::milliseconds ws_idle{std::chrono::seconds(90)};
  // The {"t":"ping"} frame, the first one at once.
  std::chrono::milliseconds ping_period{std::chrono::seconds(30)};
  // Reading the sealed snippet inbox while connected.
  std::chrono::milliseconds inbox_period{std::chrono::seconds(300)};
  // Back-off waits are counted in whole seconds (2, 4, ... 60); this is the
  // length of one of them. The idle check while the relay is off or the PC
  // unbound waits two of them.
  std::chrono::milliseconds backoff_second{std::chrono::seconds(1)};
  int backoff_first = 2;
  int backoff_max = 60;

  // Push toasts waiting for the toast worker; more are dropped.
  std::size_t toast_queue = 16;
};

}  // namespace zelto::cloud
