#pragma once
// Time limits on awaitables. with_timeout runs the operation and a timer side
// by side; when the timer wins, the operation is cancelled (a socket read is
// really cancelled, not left pending) and TimeoutError is thrown.
#include "core/rt/net.hpp"
#include "core/util/error.hpp"

#include <boost/asio/experimental/parallel_group.hpp>

#include <exception>
#include <type_traits>
#include <utility>

namespace zelto::rt {

class TimeoutError : public Error {
 public:
  TimeoutError() : Error("timed out") {}
};

net::awaitable<void> sleep_for(Duration duration);

namespace detail {

// After both sides have finished: the operation's result wins whenever it
// succeeded; a cancellation from outside stays a cancellation.
inline void check_timeout_race(std::size_t first, const std::exception_ptr& op_error,
                               const boost::system::error_code& timer_ec) {
  if (!op_error) return;
  if (first == 1 && !timer_ec) throw TimeoutError();
  std::rethrow_exception(op_error);
}

}  // namespace detail

template <typename T>
net::awaitable<T> with_timeout(net::awaitable<T> op, Duration limit) {
  auto ex = co_await net::this_coro::executor;
  net::steady_timer timer(ex, limit);
  if constexpr (std::is_void_v<T>) {
    auto [order, op_error, timer_ec] =
        co_await net::experimental::make_parallel_group(net::co_spawn(ex, std::move(op), net::deferred),
                                                        timer.async_wait(net::deferred))
            .async_wait(net::experimental::wait_for_one(), net::use_awaitable);
    detail::check_timeout_race(order[0], op_error, timer_ec);
  } else {
    auto [order, op_error, value, timer_ec] =
        co_await net::experimental::make_parallel_group(net::co_spawn(ex, std::move(op), net::deferred),
                                                        timer.async_wait(net::deferred))
            .async_wait(net::experimental::wait_for_one(), net::use_awaitable);
    detail::check_timeout_race(order[0], op_error, timer_ec);
    co_return std::move(value);
  }
}

}  // namespace zelto::rt
