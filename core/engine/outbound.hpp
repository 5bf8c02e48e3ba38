#pragma once
// The outbound dialer: keeps a session open to every paired PC whose address
// is known, dialling only when this PC's device id sorts first.
#include <cstdint>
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

// One outbound connection: the client side of the handshake within one time
// limit (Timings::outbound_handshake, then "连接超时"), then the session run.
// An error ends it with "[pc-link] <addr as stored>: <error>" on the
// diagnostics stream; the id leaves Engine::dialling however it ends.
net::awaitable<void> connect_peer(std::shared_ptr<Engine> engine, std::string peer_id, std::string addr,
                                  std::string psk);

// The address to dial for a stored last_addr: ":53317" appended when the
// text has no colon.
std::string dial_address(std::string_view last_addr);

}  // namespace zelto
