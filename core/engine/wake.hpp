#pragma once
// One-shot ADB requests of a phone: "adb_wake" (authenticated by a MAC) and
// "adb_pair" (a hint with the wireless-debugging ports).
#include <chrono>

#include "core/engine/engine.hpp"

namespace zelto {

// How long an accepted adb_wake is remembered. The MAC does not cover the
// sender's address, so a replay from another host is answered but wakes
// nothing; the memory outlasts the time a time stamp stays fresh either way.
inline constexpr std::chrono::seconds WAKE_REPLAY_MEMORY{600};

// Replies {"t":"wake_ok"} and emits adbWake for a fresh wake with a good MAC
// (once per accepted message); otherwise replies "wake_rejected" with
// "unknown_device" or "bad_request" and throws the reason.
net::awaitable<void> handle_adb_wake(std::shared_ptr<Engine> engine, std::shared_ptr<tcp::socket> socket,
                                     tcp::endpoint remote, json::Value first);
// Emits adbPairHint and replies {"t":"ok"}; without a usable pair_port it
// throws "adb_pair without pair_port" and sends nothing.
net::awaitable<void> handle_adb_pair(std::shared_ptr<Engine> engine, std::shared_ptr<tcp::socket> socket,
                                     tcp::endpoint remote, json::Value first);

}  // namespace zelto
