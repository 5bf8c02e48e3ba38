#pragma once
// An accepted connection: its first plain frame decides what it is for (a
// probe, a session, a pairing, a one-shot ADB request).
#include "core/engine/engine.hpp"
#include "core/engine/handshakes.hpp"

namespace zelto {

// Returns on an orderly end; throws the error that ended the connection.
// `slot` (when given) is released once the peer is authenticated.
net::awaitable<void> handle_connection(std::shared_ptr<Engine> engine, std::shared_ptr<tcp::socket> socket,
                                       tcp::endpoint remote, std::shared_ptr<HandshakeSlot> slot = nullptr);

// The hello handshake on the server side, then the session.
net::awaitable<void> hello_handshake(std::shared_ptr<Engine> engine, std::shared_ptr<tcp::socket> socket,
                                     tcp::endpoint remote, json::Value hello,
                                     std::shared_ptr<HandshakeSlot> slot = nullptr);

}  // namespace zelto
