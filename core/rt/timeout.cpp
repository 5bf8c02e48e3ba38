#include "core/rt/timeout.hpp"

namespace zelto::rt {

// Suspends the calling coroutine for the duration on a timer made on its own executor.
net::awaitable<void> sleep_for(Duration duration) {
  net::steady_timer timer(co_await net::this_coro::executor, duration);
  co_await timer.async_wait(net::use_awaitable);
}

}  // namespace zelto::rt
