#include "core/engine/pairing.hpp"

// Placeholder body: pairing lands with its own work.
namespace zelto {

net::awaitable<void> handle_pair_request(std::shared_ptr<Engine>, std::shared_ptr<tcp::socket>, tcp::endpoint,
                                         json::Value) {
  throw Error("pairing is not available yet");
  co_return;
}

}  // namespace zelto
