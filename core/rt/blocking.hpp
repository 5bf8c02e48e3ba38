#pragma once
// run_blocking(fn): runs fn on the blocking pool of the calling task's runtime
// and resumes the task on its own executor with fn's result, or rethrows fn's
// exception there. fn runs to its end even when the task is cancelled
// meanwhile; the task then sees the cancellation at its next wait.
//
// run_on(pool, fn): the same on another pool. Work that waits on the outside
// world never runs on either: see run_outside (core/rt/outside.hpp).
//
// Name the function object before the co_await:
//
//   auto job = [path] { return read_file(path); };
//   auto bytes = co_await run_blocking(std::move(job));
//
// g++ 12 destroys a capturing lambda (or any braced temporary) that is written
// inside a co_await expression twice when the suspended task is destroyed, as
// happens to every task still waiting when its runtime goes away.
#include "core/rt/outcome.hpp"
#include "core/rt/runtime.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace zelto::rt {

namespace detail {

// Posts fn to `pool`; the completion goes back to the waiting handler's own
// executor, which is kept busy (outstanding work) meanwhile.
template <typename R, typename F>
net::awaitable<void> on_pool(Executor pool, std::shared_ptr<BlockingOutcome<R>> outcome, F fn) {
  auto initiate = [](auto handler, Executor pool, std::shared_ptr<BlockingOutcome<R>> outcome, F fn) {
    auto home = net::prefer(net::get_associated_executor(handler),
                            net::execution::outstanding_work.tracked);
    net::post(pool, [handler = std::move(handler), home = std::move(home), outcome = std::move(outcome),
                     fn = std::move(fn)]() mutable {
      outcome->run(fn);
      net::post(home, std::move(handler));
    });
  };
  co_await net::async_initiate<const net::use_awaitable_t<>&, void()>(initiate, net::use_awaitable,
                                                                      std::move(pool), std::move(outcome),
                                                                      std::move(fn));
}

}  // namespace detail

template <typename F, typename R = std::invoke_result_t<F&>>
net::awaitable<R> run_on(Executor pool, F fn) {
  auto outcome = std::make_shared<detail::BlockingOutcome<R>>();
  co_await detail::on_pool<R, F>(std::move(pool), outcome, std::move(fn));
  co_return outcome->take();
}

template <typename F, typename R = std::invoke_result_t<F&>>
net::awaitable<R> run_blocking(F fn) {
  Executor pool = detail::blocking_pool_of(co_await net::this_coro::executor);
  co_return co_await run_on<F, R>(std::move(pool), std::move(fn));
}

}  // namespace zelto::rt
