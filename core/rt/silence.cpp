/*
 * Keeps a per-thread current Heard that heard() notifies, and HeardScope installs one and restores
 * the previous, so scopes nest.
 */
#include "core/rt/silence.hpp"

namespace zelto::rt {

namespace {
thread_local Heard* current_heard = nullptr;
}  // namespace

void heard() noexcept {
  if (current_heard) current_heard->now();
}

HeardScope::HeardScope(Heard* h) noexcept : previous_(current_heard) { current_heard = h; }

HeardScope::~HeardScope() { current_heard = previous_; }

}  // namespace zelto::rt
