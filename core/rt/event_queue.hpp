#pragma once
// An unbounded queue with many producers on any thread and one consumer, which
// sees the items in the order the pushes took place. A push never blocks and
// never fails while the queue is open; after close() pushes are dropped, and
// the consumer drains what was queued before it gets nullopt.
//
// EventQueue is a handle: copies share one queue, so producers keep a copy and
// the consumer another. Only one consumer may pop at a time.
#include "core/rt/consumer.hpp"
#include "core/rt/received.hpp"

#include <deque>
#include <memory>
#include <optional>
#include <utility>

namespace zelto::rt {

namespace detail {

template <typename T>
struct EventQueueState : ConsumerBase {
  std::deque<T> items;
  bool closed = false;

  // With `m` held: the next item, nullopt-inside once closed and drained,
  // empty for "not yet".
  std::optional<std::optional<T>> poll() {
    if (!items.empty()) {
      std::optional<T> v(std::move(items.front()));
      items.pop_front();
      return v;
    }
    if (closed) return std::optional<T>();
    return std::nullopt;
  }
};

}  // namespace detail

template <typename T>
class EventQueue {
 public:
  EventQueue() : state_(std::make_shared<State>()) {}

  // Any thread. Returns false (and drops the item) once the queue is closed.
  bool push(T item) {
    std::lock_guard lock(state_->m);
    if (state_->closed) return false;
    state_->items.push_back(std::move(item));
    state_->notify_consumer();
    return true;
  }

  // Later pushes are dropped; queued items are still delivered.
  void close() {
    std::lock_guard lock(state_->m);
    state_->closed = true;
    state_->notify_consumer();
  }

  bool is_closed() const {
    std::lock_guard lock(state_->m);
    return state_->closed;
  }

  // The next item; nullopt when the queue is closed and drained.
  net::awaitable<std::optional<T>> pop() { return detail::receive_next<T>(state_); }

  // For ordinary threads: blocks up to `limit`.
  TimedRecv<T> blocking_pop_for(Duration limit) {
    return detail::blocking_receive_until<T>(state_.get(), detail::Clock::now() + limit);
  }

 private:
  using State = detail::EventQueueState<T>;

  std::shared_ptr<State> state_;
};

}  // namespace zelto::rt
