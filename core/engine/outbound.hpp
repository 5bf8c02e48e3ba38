#pragma once
// The outbound dialer: keeps a session open to every paired PC whose address
// is known, dialling only when this PC's device id sorts first.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/engine.hpp"

namespace zelto {

// The LAN port, assumed for a stored address that names none.
inline constexpr std::uint16_t LAN_PORT = 53317;

// A pass at once, then one every Timings::dial_period; never ends.
net::awaitable<void> outbound_dialer(std::shared_ptr<Engine> engine);

// One pass: starts connect_peer for every peer with platform "windows" and a
// last_addr whose id sorts after this PC's, unless it has a session, a key
// mismatch or a connection attempt already. Returns the ids it started.
std::vector<std::string> dial_pass(const std::shared_ptr<Engine>& engine);

// Looks a host name up; the endpoints in the order to try them. Throws the
// resolution error.
using NameLookup = net::awaitable<std::vector<tcp::endpoint>> (*)(std::string host, std::string port);
// The system's resolver (getaddrinfo), with the port taken as a number.
net::awaitable<std::vector<tcp::endpoint>> system_lookup(std::string host, std::string port);

// One outbound connection: the client side of the handshake within one time
// limit (Timings::outbound_handshake, then "连接超时"), then the session run.
// An error ends it with "[pc-link] <addr as stored>: <error>" on the
// diagnostics stream; the id leaves Engine::dialling however it ends. A host
// name goes through `lookup` (tests pass a slow one).
net::awaitable<void> connect_peer(std::shared_ptr<Engine> engine, std::string peer_id, std::string addr,
                                  std::string psk, NameLookup lookup = system_lookup);

// An address text split for dialling: "host:port" or "[v6]:port" at the last
// colon, the port a decimal number of at most 65,535 ("invalid port value"
// otherwise). `ip` is set when the host is a numeric IPv4 or IPv6 address,
// which is dialled as it is, without a name lookup.
struct DialTarget {
  std::string host;
  std::uint16_t port = 0;
  std::optional<net::ip::address> ip;
};
DialTarget parse_dial_target(const std::string& address);

// The endpoints to try for an address text: a numeric host at once, a name
// through `lookup`. The lookup runs as a task of its own whose result is
// handed over, so cancelling this wait (the attempt's time limit) ends it at
// once even while the lookup hangs (getaddrinfo cannot be interrupted); a late
// result is dropped.
net::awaitable<std::vector<tcp::endpoint>> dial_endpoints(std::string address, NameLookup lookup);

// The address to dial for a stored last_addr: ":53317" appended when the
// text has no colon.
std::string dial_address(std::string_view last_addr);

}  // namespace zelto
