#pragma once
// Pairing of a new phone (QR token) or PC (six-digit code) on a connection
// whose first frame is a "pair" request.
#include "core/engine/engine.hpp"

namespace zelto {

net::awaitable<void> handle_pair_request(std::shared_ptr<Engine> engine, std::shared_ptr<tcp::socket> socket,
                                         tcp::endpoint remote, json::Value first);

}  // namespace zelto
