#pragma once
// The outbound queue of one session: bounded, many senders on any thread, one
// receiver (the session's writer).
//
//   auto [tx, rx] = make_session_queue<WireMessage>(ex, timings.session_queue_capacity);
//
// - A send waits while `capacity` items are queued; waiting senders are let in
//   in the order they came, as the receiver takes items.
// - When every Sender copy is gone, the receiver still gets every queued item
//   and then nullopt: a writer drains what was queued, then ends.
// - close() (or dropping the Receiver) ends the queue at once: queued items are
//   dropped, waiting and later sends return false.
// - A receive that is cancelled (the writer aborted) takes nothing: an item is
//   removed from the queue only by a receive that returns it.
#include "core/rt/consumer.hpp"

#include <condition_variable>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

namespace zelto::rt {

namespace detail {

template <typename T>
struct SessionQueueState : ConsumerBase {
  // A sender that waits for room. It lives in the waiting sender's frame (or
  // stack); the queue reaches it only under `m`.
  struct SendWaiter {
    T* item = nullptr;
    Parker* parker = nullptr;  // a waiting coroutine; else a blocking thread
    bool done = false;
    bool ok = false;
  };

  enum class Admit { sent, closed, full };

  SessionQueueState(Executor ex, std::size_t cap) : executor(std::move(ex)), capacity(cap) {}

  const Executor executor;
  const std::size_t capacity;
  std::deque<T> items;
  std::deque<SendWaiter*> send_waiters;  // invariant: non-empty only while items are at capacity
  std::condition_variable send_cv;       // for blocking senders
  std::size_t senders = 0;
  bool closed = false;

  // With `m` held. Takes `item` only when it answers Admit::sent.
  Admit try_push(T& item) {
    if (closed) return Admit::closed;
    if (!send_waiters.empty() || items.size() >= capacity) return Admit::full;
    items.push_back(std::move(item));
    notify_consumer();
    return Admit::sent;
  }

  // With `m` held: the next item, nullopt-inside once the queue has ended, empty
  // for "not yet".
  std::optional<std::optional<T>> poll() {
    if (!items.empty()) {
      std::optional<T> v(std::move(items.front()));
      items.pop_front();
      while (!send_waiters.empty() && items.size() < capacity) {
        SendWaiter* w = send_waiters.front();
        send_waiters.pop_front();
        items.push_back(std::move(*w->item));
        finish(w, true);
      }
      return v;
    }
    if (closed || senders == 0) return std::optional<T>();
    return std::nullopt;
  }

  void finish(SendWaiter* w, bool ok) {
    w->done = true;
    w->ok = ok;
    if (w->parker) w->parker->wake();
    else send_cv.notify_all();
  }

  // With `m` held. Hands the queued items to `dropped`, to be destroyed after
  // the lock is released.
  void close(std::deque<T>& dropped) {
    closed = true;
    dropped.swap(items);
    for (SendWaiter* w : send_waiters) finish(w, false);
    send_waiters.clear();
    notify_consumer();
  }

  void forget(SendWaiter* w) {
    for (auto it = send_waiters.begin(); it != send_waiters.end(); ++it) {
      if (*it == w) {
        send_waiters.erase(it);
        return;
      }
    }
  }
};

}  // namespace detail

template <typename T>
class SessionReceiver;

template <typename T>
class SessionSender {
 public:
  SessionSender() = default;
  SessionSender(const SessionSender& other) : state_(other.state_) { attach(); }
  SessionSender(SessionSender&& other) noexcept : state_(std::move(other.state_)) {}
  SessionSender& operator=(const SessionSender& other) {
    if (this != &other) {
      detach();
      state_ = other.state_;
      attach();
    }
    return *this;
  }
  SessionSender& operator=(SessionSender&& other) noexcept {
    if (this != &other) {
      detach();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~SessionSender() { detach(); }

  // Queues the item, waiting while the queue is full. Returns false when the
  // queue is closed, also when it closes during the wait. A cancelled send
  // throws operation_aborted and leaves nothing queued, unless the item was let
  // in before the cancellation arrived: then it returns true.
  net::awaitable<bool> send(T item) { return send_to(state_, std::move(item)); }

  // Never waits: false when the queue is full or closed.
  bool try_send(T item) {
    if (!state_) return false;
    std::lock_guard lock(state_->m);
    return state_->try_push(item) == State::Admit::sent;
  }

  // For ordinary threads (blocking-pool jobs): waits while the queue is full.
  // Never call it on the thread that runs the receiver.
  bool blocking_send(T item) {
    if (!state_) return false;
    std::unique_lock lock(state_->m);
    auto admit = state_->try_push(item);
    if (admit != State::Admit::full) return admit == State::Admit::sent;
    typename State::SendWaiter w;
    w.item = &item;
    state_->send_waiters.push_back(&w);
    state_->send_cv.wait(lock, [&w] { return w.done; });
    return w.ok;
  }

  bool closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->m);
    return state_->closed;
  }

  const Executor& get_executor() const { return state_->executor; }

 private:
  using State = detail::SessionQueueState<T>;
  friend class SessionReceiver<T>;
  template <typename U>
  friend std::pair<SessionSender<U>, SessionReceiver<U>> make_session_queue(const Executor&, std::size_t);

  explicit SessionSender(std::shared_ptr<State> state) : state_(std::move(state)) { attach(); }

  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->m);
    ++state_->senders;
  }
  void detach() {
    auto state = std::move(state_);
    if (!state) return;
    std::lock_guard lock(state->m);
    if (--state->senders == 0) state->notify_consumer();
  }

  // Takes the waiter out of the queue however the send ends, including the
  // destruction of its frame by a runtime that shuts down.
  struct WaiterGuard {
    State& state;
    typename State::SendWaiter& waiter;
    ~WaiterGuard() {
      std::lock_guard lock(state.m);
      if (!waiter.done) state.forget(&waiter);
    }
  };

  static net::awaitable<bool> send_to(std::shared_ptr<State> state, T item) {
    if (!state) co_return false;
    typename State::Admit admit;
    {
      std::lock_guard lock(state->m);
      admit = state->try_push(item);
    }
    if (admit != State::Admit::full) co_return admit == State::Admit::sent;

    detail::Parker parker(co_await net::this_coro::executor);
    typename State::SendWaiter waiter;
    waiter.item = &item;
    waiter.parker = &parker;
    WaiterGuard guard{*state, waiter};
    {
      std::lock_guard lock(state->m);
      admit = state->try_push(item);
      if (admit == State::Admit::full) state->send_waiters.push_back(&waiter);
    }
    if (admit != State::Admit::full) co_return admit == State::Admit::sent;

    bool woken = false;
    try {
      woken = co_await parker.wait();
    } catch (const boost::system::system_error&) {
      woken = false;  // the task was cancelled before it parked
    }
    bool done = false, ok = false;
    {
      std::lock_guard lock(state->m);
      done = waiter.done;
      ok = waiter.ok;
    }
    if (done) co_return ok;
    (void)woken;
    detail::throw_aborted();
  }

  std::shared_ptr<State> state_;
};

template <typename T>
class SessionReceiver {
 public:
  SessionReceiver() = default;
  SessionReceiver(SessionReceiver&&) noexcept = default;
  SessionReceiver& operator=(SessionReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~SessionReceiver() { close(); }

  // The next item in order; nullopt once every Sender is gone and the queue is
  // drained, or after close(). Throws operation_aborted when cancelled, having
  // taken nothing.
  net::awaitable<std::optional<T>> recv() { return detail::receive_next<T>(state_); }

  // Ends the queue: queued items are dropped, waiting and later sends fail.
  void close() {
    if (!state_) return;
    std::deque<T> dropped;  // destroyed after the lock is released
    std::lock_guard lock(state_->m);
    state_->close(dropped);
  }

  const Executor& get_executor() const { return state_->executor; }

 private:
  using State = detail::SessionQueueState<T>;
  template <typename U>
  friend std::pair<SessionSender<U>, SessionReceiver<U>> make_session_queue(const Executor&, std::size_t);

  explicit SessionReceiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

// `executor` is the session's; every wait resumes on the waiting task's own
// executor, so senders may run anywhere.
template <typename T>
std::pair<SessionSender<T>, SessionReceiver<T>> make_session_queue(const Executor& executor,
                                                                   std::size_t capacity) {
  if (capacity == 0) throw std::invalid_argument("session queue capacity must be at least 1");
  auto state = std::make_shared<detail::SessionQueueState<T>>(executor, capacity);
  return {SessionSender<T>(state), SessionReceiver<T>(state)};
}

}  // namespace zelto::rt
