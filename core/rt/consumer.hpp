#pragma once
// The waiting side shared by the runtime's channels, which all have exactly one
// consumer: the state's mutex, the consumer's Parker (for coroutines) and a
// condition variable (for ordinary threads). Producers change the state under
// the mutex and call notify_consumer(); the consumer polls the state under the
// mutex and waits in between. Nothing is taken out of the state except by a
// successful poll, so a consumer that is cancelled while it waits loses nothing.
#include "core/rt/net.hpp"
#include "core/rt/parker.hpp"
#include "core/rt/received.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace zelto::rt::detail {

[[noreturn]] inline void throw_aborted() {
  throw boost::system::system_error(net::error::operation_aborted);
}

struct ConsumerBase {
  std::mutex m;
  std::condition_variable cv;
  Parker* waiter = nullptr;  // the parked coroutine consumer, if any

  // Called with `m` held.
  void notify_consumer() {
    if (waiter) waiter->wake();
    cv.notify_all();
  }
};

// Takes the consumer slot for one wait and gives it back however the wait ends,
// including the destruction of the coroutine frame by a runtime that shuts down.
class ConsumerSlot {
 public:
  explicit ConsumerSlot(ConsumerBase& base) : base_(base) {}
  ConsumerSlot(const ConsumerSlot&) = delete;
  ConsumerSlot& operator=(const ConsumerSlot&) = delete;
  ~ConsumerSlot() {
    std::lock_guard lock(base_.m);
    if (mine_ && base_.waiter == mine_) base_.waiter = nullptr;
  }
  // With `m` held.
  void claim(Parker* parker) {
    if (base_.waiter && base_.waiter != parker)
      throw std::logic_error("a second consumer waits on a single-consumer channel");
    base_.waiter = mine_ = parker;
  }

 private:
  ConsumerBase& base_;
  Parker* mine_ = nullptr;
};

using Clock = std::chrono::steady_clock;

// Calls poll() under the state's mutex until it returns a result, parking the
// calling coroutine in between. poll returns std::optional<R>: empty for "not
// yet". Returns nullopt when the deadline passes first (after one last poll, so
// a result that arrived together with the deadline wins). Throws
// operation_aborted when the waiting task is cancelled.
template <typename R, typename State, typename Poll>
net::awaitable<std::optional<R>> park_until(std::shared_ptr<State> state, Poll poll,
                                            std::optional<Clock::time_point> deadline) {
  ConsumerBase& base = *state;
  std::optional<R> result;
  {
    std::lock_guard lock(base.m);
    result = poll();
  }
  if (result) co_return std::move(result);
  Parker parker(co_await net::this_coro::executor);
  ConsumerSlot slot(base);
  for (;;) {
    {
      std::lock_guard lock(base.m);
      result = poll();
      if (!result) slot.claim(&parker);
    }
    if (result) co_return std::move(result);
    Wake wake = Wake::timed_out;
    if (!deadline) {
      bool woken = co_await parker.wait();
      if (!woken) wake = Wake::aborted;
      else wake = Wake::woken;
    } else if (Duration left = *deadline - Clock::now(); left > Duration::zero()) {
      wake = co_await parker.wait_for(left);
    }
    if (wake == Wake::aborted) throw_aborted();
    if (wake == Wake::timed_out) {
      std::lock_guard lock(base.m);
      result = poll();
      break;
    }
  }
  co_return std::move(result);
}

// The same for ordinary threads. Never call it on a thread that runs the
// producers' executor: it blocks that thread.
template <typename R, typename State, typename Poll>
std::optional<R> block_until(State& state, Poll poll, Clock::time_point deadline) {
  ConsumerBase& base = state;
  std::unique_lock lock(base.m);
  for (;;) {
    if (std::optional<R> r = poll()) return r;
    if (base.cv.wait_until(lock, deadline) == std::cv_status::timeout) {
      if (std::optional<R> r = poll()) return r;
      return std::nullopt;
    }
  }
}

// The receives of a channel whose state has `poll()` returning
// std::optional<std::optional<T>>: a value, nullopt-inside for the end of the
// channel, empty for "not yet".
template <typename T, typename State>
net::awaitable<std::optional<T>> receive_next(std::shared_ptr<State> state) {
  if (!state) co_return std::nullopt;
  State* s = state.get();
  auto poll = [s] { return s->poll(); };  // named: see blocking.hpp
  auto got = co_await park_until<std::optional<T>>(state, poll, std::nullopt);
  if (!got) co_return std::nullopt;
  co_return std::move(*got);
}

template <typename T, typename State>
net::awaitable<TimedRecv<T>> receive_until(std::shared_ptr<State> state, Clock::time_point deadline) {
  if (!state) co_return TimedRecv<T>::closed();
  State* s = state.get();
  auto poll = [s] { return s->poll(); };
  auto got = co_await park_until<std::optional<T>>(state, poll, deadline);
  if (!got) co_return TimedRecv<T>::timed_out();
  co_return TimedRecv<T>::from(std::move(*got));
}

template <typename T, typename State>
TimedRecv<T> blocking_receive_until(State* state, Clock::time_point deadline) {
  if (!state) return TimedRecv<T>::closed();
  auto got = block_until<std::optional<T>>(*state, [state] { return state->poll(); }, deadline);
  if (!got) return TimedRecv<T>::timed_out();
  return TimedRecv<T>::from(std::move(*got));
}

}  // namespace zelto::rt::detail
