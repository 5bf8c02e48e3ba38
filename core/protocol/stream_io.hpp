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

#include "core/protocol/frame.hpp"
#include "core/util/error.hpp"
#include "core/util/os_error.hpp"

namespace zelto::proto {

namespace net = boost::asio;

// The stream ended where a frame would begin: the peer closed the connection
// between two frames. Its text is the one of any end inside a length prefix.
class StreamEnded : public Error {
 public:
  StreamEnded() : Error("unexpected end of file") {}
};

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
    if (ec == net::error::eof && got == 0 && !in_body) throw StreamEnded();
    throw stream_error(ec, in_body);
  }
}

template <class Stream>
net::awaitable<void> write_all(Stream& s, std::span<const std::uint8_t> data) {
  boost::system::error_code ec;
  co_await net::async_write(s, net::buffer(data.data(), data.size()), net::redirect_error(net::use_awaitable, ec));
  if (ec) {
    if (ec == net::error::operation_aborted) throw boost::system::system_error(ec);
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
