/*
 * Probes one address: a blocking TCP connect, the fixed greeting, then one length-prefixed reply.
 * The descriptor sits in FdCloser, so it is closed on every path. Any exception from connecting,
 * I/O or decoding turns into false.
 */
#include "core/lan/probe.hpp"

#include <array>
#include <exception>

#include <unistd.h>

#include "core/crypto/base64.hpp"
#include "core/protocol/blocking_io.hpp"

namespace zelto::lan {

namespace {

namespace io = proto::blocking;

// Closes the descriptor when its scope ends, including when exchange throws.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() { ::close(fd_); }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

bool exchange(int fd, const ProbeTimeouts& timeouts) {
  const proto::Bytes greeting = probe_greeting();
  io::write_all(fd, greeting.data(), greeting.size(), timeouts.io);

  std::uint8_t len[4];
  // A 4-byte big-endian length comes first; 0 or more than PROBE_MAX_REPLY stops the probe before
  // any body is read.
  io::read_exact(fd, len, sizeof len, timeouts.io, false);
  const std::uint32_t n = proto::read_be32(len);
  if (n == 0 || n > PROBE_MAX_REPLY) return false;

  proto::Bytes body(n);
  io::read_exact(fd, body.data(), n, timeouts.io, true);
  const json::Value reply = proto::decode_plain_body(body);
  if (!reply.is_object()) return false;
  auto t = reply.find("t");
  // t must be exactly the string "hello"; a t that is absent or not a string gives false.
  return t != reply.end() && t->is_string() && t->get_ref<const std::string&>() == "hello";
}

}  // namespace

proto::Bytes probe_greeting() {
  const std::array<std::uint8_t, 32> zeros{};
  json::Value hello = {
      {"t", "hello"},
      {"v", 1},
      {"id", "probe"},
      {"nonce", crypto::base64_encode(zeros)},
  };
  return proto::encode_plain_frame(hello);
}

bool probe_host(const IpAddress& address, std::uint16_t port, const ProbeTimeouts& timeouts) {
  try {
    // A numeric address never goes through a name lookup in connect_tcp.
    const int fd = io::connect_tcp(address.to_string(), port, timeouts.connect);
    FdCloser closer(fd);
    return exchange(fd, timeouts);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace zelto::lan
