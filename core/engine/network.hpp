#pragma once
// Bringing the engine up on the network: the TCP listener with its accept
// loop and the UDP discovery responder on the same port.
#include <memory>

#include <boost/asio/ip/udp.hpp>

#include "core/engine/engine.hpp"
#include "core/engine/handshakes.hpp"

namespace zelto {

using udp = net::ip::udp;

// The TCP listener could not take its port (bind or listen failed): "bind
// tcp" with the system error as its cause. Only this failure is the port's.
class PortUnavailable : public Error {
 public:
  using Error::Error;
};

// config.json could not be used: read (not there counts as new), decoded or
// written back. The text names the file: "read <path>: <what>" for what is
// there and cannot be read or decoded.
class ConfigUnusable : public Error {
 public:
  using Error::Error;
};

// Loads config.json from the data folder (ConfigUnusable), binds the TCP
// listener (PortUnavailable) and the UDP discovery socket (failure only
// disables discovery, with a line on the diagnostics stream), builds the
// Engine and starts the accept loop, the discovery responder and, last, the
// outbound dialer. Any other failure is a zelto::Error of its own.
std::shared_ptr<Engine> start_engine_core(rt::Runtime& runtime, EngineOptions options);

net::awaitable<void> accept_loop(std::shared_ptr<Engine> engine, std::shared_ptr<tcp::acceptor> listener);
// `slot` is the connection's place among those not yet authenticated; it is
// freed once the peer is authenticated or the connection ends.
net::awaitable<void> serve_connection(std::shared_ptr<Engine> engine, std::shared_ptr<tcp::socket> socket,
                                      tcp::endpoint remote, std::shared_ptr<HandshakeSlot> slot = nullptr);
net::awaitable<void> discovery_responder(std::shared_ptr<Engine> engine, std::shared_ptr<udp::socket> socket);

// The answer to a discovery datagram, or none when it is not a request.
std::optional<std::string> discovery_answer(Engine& e, std::string_view datagram);

// Datagrams longer than this are not discovery requests.
constexpr std::size_t MAX_DISCOVERY_DATAGRAM = 2048;

}  // namespace zelto
