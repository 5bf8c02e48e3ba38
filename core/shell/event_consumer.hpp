#pragma once
// The program's handling of engine events until the full event forwarder
// exists: the log lines of connections and pairing, automatic answers to code
// pairings for test set-ups (ZORVIK_AUTO_ACCEPT_PAIR), and the send queue's
// side of connections and file events.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/engine/event.hpp"
#include "core/files/send_queue.hpp"
#include "core/shell/app_log.hpp"
#include "core/shell/process.hpp"

namespace zelto::shell {

struct EventConsumerHooks {
  std::shared_ptr<files::SendQueue> queue;
  // Starts a drain of the send queue for a device that connected.
  std::function<void(const std::string& peer)> start_drain;
  // Answers a code pairing request (the engine's answer_pair_request).
  std::function<void(std::uint64_t req, bool accept)> answer_pair;
  EnvLookup env;  // the process environment when empty
  LogFn log;      // app_log when empty
};

// Handles one event; called for every event in emission order.
void consume_engine_event(const Event& event, const EventConsumerHooks& hooks);

// With ZORVIK_PRINT_PAIR_URI present (any value, also empty), writes
// "[pair] uri <uri>" to the standard error stream only: the URI carries a live
// pairing token, and app.log is what the diagnostics report copies.
void print_pair_uri_if_asked(const EnvLookup& env, const std::function<std::string()>& pairing_uri);

}  // namespace zelto::shell
