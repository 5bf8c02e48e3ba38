#include "core/rt/parker.hpp"

#include <boost/asio/experimental/parallel_group.hpp>

namespace zelto::rt::detail {

net::execution_context::id Teardown::id;

void begin_teardown(net::execution_context& ctx) { net::use_service<Teardown>(ctx).begun.store(true); }

net::awaitable<bool> Parker::wait() {
  boost::system::error_code ec;
  co_await bell_.async_receive(net::redirect_error(net::use_awaitable, ec));
  co_return !ec;
}

net::awaitable<Wake> Parker::wait_for(Duration limit) {
  net::steady_timer timer(bell_.get_executor(), limit);
  // The first to finish cancels the other; a cancellation of the waiting task
  // reaches both.
  auto [order, bell_ec, timer_ec] =
      co_await net::experimental::make_parallel_group(bell_.async_receive(net::deferred),
                                                      timer.async_wait(net::deferred))
          .async_wait(net::experimental::wait_for_one(), net::use_awaitable);
  (void)order;
  // A wake that raced the timer still counts: the waiter looks at its state anyway.
  if (!bell_ec) co_return Wake::woken;
  if (!timer_ec) co_return Wake::timed_out;
  co_return Wake::aborted;
}

}  // namespace zelto::rt::detail
