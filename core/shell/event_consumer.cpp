/*
 * Turns engine events into log lines and into actions on the send queue and on pairing, through
 * hooks that tests can supply. Missing log or env hooks fall back to app_log and the process
 * environment. The other hooks are optional and are skipped when empty. Automatic pair acceptance
 * and printing the pairing URI are switched on only when their environment variables are present.
 */
#include "core/shell/event_consumer.hpp"

#include <type_traits>
#include <variant>

namespace zelto::shell {

void consume_engine_event(const Event& event, const EventConsumerHooks& hooks) {
  LogFn log = hooks.log ? hooks.log : LogFn([](std::string_view m) { app_log(m); });
  EnvLookup env = hooks.env ? hooks.env : process_env();
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, ev::PeerConnected>) {
          log("[peer] connected " + e.name + " " + e.addr + " (" + e.id + ")");
          if (hooks.start_drain) hooks.start_drain(e.id);
        } else if constexpr (std::is_same_v<T, ev::PeerDisconnected>) {
          // The queue is requeued before the line is logged, and only when a queue hook was given.
          if (hooks.queue) files::requeue_sending(*hooks.queue, e.id);
          log("[peer] disconnected " + e.id);
        } else if constexpr (std::is_same_v<T, ev::PairRequest>) {
          log("[pair] request req=" + std::to_string(e.req) + " from " + e.name + " (" + e.platform +
              ") code=" + e.code);
          // Any value of the variable counts, even an empty one, since only its presence is
          // tested.
          if (env("ZORVIK_AUTO_ACCEPT_PAIR") && hooks.answer_pair) {
            hooks.answer_pair(e.req, true);
            log("[pair] auto accepted");
          }
        } else if constexpr (std::is_same_v<T, ev::Paired>) {
          log("[pair] paired " + e.name + " (" + e.id + ")");
        } else if constexpr (std::is_same_v<T, ev::PairFailed>) {
          log("[pair] failed: " + e.reason);
        } else if constexpr (std::is_same_v<T, ev::FileDone>) {
          // Received files never belong to the send queue.
          if (hooks.queue && !e.incoming) files::finish_queued_transfer(*hooks.queue, e.id, e.name);
        } else if constexpr (std::is_same_v<T, ev::FileFailed>) {
          if (hooks.queue) files::retry_queued_transfer(*hooks.queue, e.id, e.name, e.reason);
        }
      },
      event);
}

void print_pair_uri_if_asked(const EnvLookup& env, const std::function<std::string()>& pairing_uri) {
  // Presence of the variable is enough, and pairing_uri is called only then.
  if (!env("ZORVIK_PRINT_PAIR_URI")) return;
  stderr_line("[pair] uri " + pairing_uri());
}

}  // namespace zelto::shell
