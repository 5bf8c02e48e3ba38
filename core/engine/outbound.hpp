#pragma once
// The outbound dialer: keeps a session open to every paired PC whose address
// is known, dialling only when this PC's device id sorts first.
#include "core/engine/engine.hpp"

namespace zelto {

net::awaitable<void> outbound_dialer(std::shared_ptr<Engine> engine);
net::awaitable<void> connect_peer(std::shared_ptr<Engine> engine, std::string peer_id, std::string addr,
                                  std::string psk);

}  // namespace zelto
