#include "core/engine/wake.hpp"

// Placeholder bodies: wake requests land with their own work.
namespace zelto {

net::awaitable<void> handle_adb_wake(std::shared_ptr<Engine>, std::shared_ptr<tcp::socket>, tcp::endpoint,
                                     json::Value) {
  throw Error("wake requests are not available yet");
  co_return;
}

net::awaitable<void> handle_adb_pair(std::shared_ptr<Engine>, std::shared_ptr<tcp::socket>, tcp::endpoint,
                                     json::Value) {
  throw Error("adb pairing hints are not available yet");
  co_return;
}

}  // namespace zelto
