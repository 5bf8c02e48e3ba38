#pragma once
// A parked coroutine that any thread can wake. The queues of the runtime keep
// their items under their own mutex; a waiting consumer or producer registers a
// Parker there, and whoever changes the state wakes it. The waiter then looks at
// the state again, so a wake carries no data and can never lose an item.
//
// A Parker lives in the waiting coroutine's frame. Its wait is an operation of
// the executor's own context, so when a runtime is destroyed with the coroutine
// still parked, the context destroys the frame (and the frame's guard takes the
// Parker out of the queue) instead of leaking it through the queue.
#include "core/rt/net.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <atomic>

namespace zelto::rt::detail {

enum class Wake { woken, timed_out, aborted };

// Set on a context whose threads have ended and which is being destroyed.
// Its channels are torn down before the parked frames that hold them, so a
// frame destroyed meanwhile must not ring the bell of one still waiting.
class Teardown : public net::execution_context::service {
 public:
  using key_type = Teardown;
  static net::execution_context::id id;
  explicit Teardown(net::execution_context& ctx) : net::execution_context::service(ctx) {}
  std::atomic<bool> begun{false};

 private:
  void shutdown() override {}
};

// Marks `ctx` as being torn down (see Teardown). Only once nothing runs on it.
void begin_teardown(net::execution_context& ctx);

class Parker {
 public:
  explicit Parker(const Executor& ex)
      : bell_(ex, 1), teardown_(net::use_service<Teardown>(net::query(ex, net::execution::context))) {}
  Parker(const Parker&) = delete;
  Parker& operator=(const Parker&) = delete;

  // Any thread. Never runs the waiter inline (its resumption is posted to its
  // executor), so it is safe to call while holding the queue's mutex. A wake
  // that comes before wait() is kept; repeated wakes collapse into one.
  void wake() noexcept {
    if (!teardown_.begun.load(std::memory_order_relaxed)) bell_.try_send(boost::system::error_code{});
  }

  // Waits for a wake. Returns false when the waiting task was cancelled (a task
  // already cancelled before the wait gets operation_aborted thrown instead).
  net::awaitable<bool> wait();
  // Waits for a wake or the end of the time limit, whichever comes first.
  net::awaitable<Wake> wait_for(Duration limit);

 private:
  net::experimental::concurrent_channel<void(boost::system::error_code)> bell_;
  Teardown& teardown_;
};

}  // namespace zelto::rt::detail
