#pragma once
// Frame readers and writers on asynchronous streams (TCP sockets of the engine).
// A reader checks the announced length before it allocates the body, so a
// frame costs at most the limit in memory however large the announcement.
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <span>
#include <string>
#include <utility>

#include "core/protocol/frame.hpp"
#include "core/util/error.hpp"
#include "core/util/os_error.hpp"

namespace zelto::proto {

namespace net = boost::asio;

// The peer left where a frame would begin: it closed the connection between
// two frames, or reset it there (a peer that closes with bytes of ours still
// unread resets it), before a frame of ours or theirs had a byte through. Its
// text is the one of the same end anywhere else (for callers to whom it is no
// orderly end): "unexpected end of file", or the reset's.
class StreamEnded : public Error {
 public:
  explicit StreamEnded(std::string text = "unexpected end of file") : Error(std::move(text)) {}
};

inline bool peer_left(const boost::system::error_code& ec) {
  return ec == net::error::eof || ec == net::error::connection_reset || ec == net::error::broken_pipe;
}

// The error text of a failed stream read: the end of the stream inside a length
// prefix is "unexpected end of file", inside a body "early eof".
inline Error stream_error(const boost::system::error_code& ec, bool in_body) {
  if (ec == net::error::eof) return Error(in_body ? "early eof" : "unexpected end of file");
  if (ec.category() == boost::system::system_category()) return Error(os_error_text(ec.value()));
  return Error(ec.message());
}

template <class Stream>
net::awaitable<void> read_exact(Stream& s, std::uint8_t* data, std::size_t n, bool in_body) {
  boost::system::error_code ec;
  std::size_t got = co_await net::async_read(s, net::buffer(data, n), net::redirect_error(net::use_awaitable, ec));
  if (ec) {
    if (ec == net::error::operation_aborted) throw boost::system::system_error(ec);
    if (peer_left(ec) && got == 0 && !in_body) throw StreamEnded(stream_error(ec, false).what());
    throw stream_error(ec, in_body);
  }
}

template <class Stream>
net::awaitable<void> write_all(Stream& s, std::span<const std::uint8_t> data) {
  boost::system::error_code ec;
  const std::size_t put =
      co_await net::async_write(s, net::buffer(data.data(), data.size()), net::redirect_error(net::use_awaitable, ec));
  if (ec) {
    if (ec == net::error::operation_aborted) throw boost::system::system_error(ec);
    if (peer_left(ec) && put == 0) throw StreamEnded(stream_error(ec, false).what());
    throw stream_error(ec, false);
  }
}

template <class Stream>
net::awaitable<json::Value> read_plain_frame(Stream& s, std::uint32_t limit = MAX_PLAIN_FRAME) {
  std::uint8_t len[4];
  co_await read_exact(s, len, 4, false);
  std::uint32_t n = read_be32(len);
  check_plain_length(n, limit);
  Bytes body(n);
  co_await read_exact(s, body.data(), n, true);
  co_return decode_plain_body(body);
}

template <class Stream>
net::awaitable<void> write_plain_frame(Stream& s, const json::Value& v) {
  Bytes frame = encode_plain_frame(v);
  co_await write_all(s, frame);
}

// Reads one sealed frame and opens it with the direction's next counter value.
template <class Stream>
net::awaitable<WireMessage> read_frame(Stream& s, SealedDirection& dir) {
  std::uint8_t len[4];
  co_await read_exact(s, len, 4, false);
  std::uint32_t n = read_be32(len);
  check_sealed_length(n);
  Bytes record(n);
  co_await read_exact(s, record.data(), n, true);
  co_return dir.open_message(record);
}

template <class Stream>
net::awaitable<void> write_frame(Stream& s, SealedDirection& dir, const WireMessage& m) {
  Bytes frame = dir.frame_for(m);
  co_await write_all(s, frame);
}

// The same through a buffer the caller keeps from frame to frame.
template <class Stream>
net::awaitable<void> write_frame(Stream& s, SealedDirection& dir, const WireMessage& m, Bytes& buf) {
  const std::size_t n = dir.frame_into(m, buf);
  co_await write_all(s, std::span<const std::uint8_t>(buf.data(), n));
}

}  // namespace zelto::proto
