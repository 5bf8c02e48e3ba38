#pragma once
// One-shot ADB requests of a phone: "adb_wake" (authenticated by a MAC) and
// "adb_pair" (a hint with the wireless-debugging ports).
#include "core/engine/engine.hpp"

namespace zelto {

net::awaitable<void> handle_adb_wake(std::shared_ptr<Engine> engine, std::shared_ptr<tcp::socket> socket,
                                     tcp::endpoint remote, json::Value first);
net::awaitable<void> handle_adb_pair(std::shared_ptr<Engine> engine, std::shared_ptr<tcp::socket> socket,
                                     tcp::endpoint remote, json::Value first);

}  // namespace zelto
