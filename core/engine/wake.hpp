#pragma once
// One-shot ADB requests of a phone: "adb_wake" (authenticated by a MAC) and
// "adb_pair" (a hint with the wireless-debugging ports).
#include <chrono>

#include "core/engine/engine.hpp"

namespace zelto {

// An accepted adb_wake is remembered so that a replay of it wakes nothing
// (the MAC does not cover the sender's address, so a replay from another host
// is answered but wakes nothing). The entry stays until BOTH this much steady
// time has passed since its acceptance AND the wall clock is past its time
// stamp's freshness window: a time stamp can stay fresh for two windows after
// acceptance (plus a second of whole-second rounding), and a wall clock stepped
// back makes an old time stamp fresh again.
inline std::chrono::seconds wake_replay_memory(std::chrono::seconds freshness) {
  return 2 * freshness + std::chrono::seconds(1);
}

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
