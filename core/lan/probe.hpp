#pragma once
// The LAN probe: does an address answer this program's plain greeting on a
// port? A blocking call for ordinary threads, never for the async runtime.
#include <chrono>
#include <cstdint>

#include <boost/asio/ip/address.hpp>

#include "core/protocol/frame.hpp"

namespace zelto::lan {

using IpAddress = boost::asio::ip::address;
using Ipv4 = boost::asio::ip::address_v4;

// Replies longer than this are not a greeting; the probe stops reading.
constexpr std::uint32_t PROBE_MAX_REPLY = 8192;

struct ProbeTimeouts {
  std::chrono::milliseconds connect{700};
  // Each write, each read of the length and the read of the body.
  std::chrono::milliseconds io{900};
};

// The greeting frame: the plain hello with the reserved id "probe" and a
// nonce of 32 zero bytes, which the listening side answers with its own hello
// and then closes without starting a session.
proto::Bytes probe_greeting();

// True when the address answers the greeting with a plain frame of 1 to 8,192
// bytes holding a JSON object whose "t" is the string "hello". Every failure
// is false; nothing is logged or retried, and the connection is closed before
// the call returns.
bool probe_host(const IpAddress& address, std::uint16_t port, const ProbeTimeouts& timeouts = {});

}  // namespace zelto::lan
