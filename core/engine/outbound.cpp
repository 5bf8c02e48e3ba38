#include "core/engine/outbound.hpp"

// Placeholder bodies: the dialer lands with its own work.
namespace zelto {

net::awaitable<void> outbound_dialer(std::shared_ptr<Engine>) { co_return; }
net::awaitable<void> connect_peer(std::shared_ptr<Engine>, std::string, std::string, std::string) { co_return; }

}  // namespace zelto
