#pragma once
// A one-shot channel: one value, sent once from any thread, received once.
//
//   auto [tx, rx] = make_oneshot<bool>();
//   tx.send(true);                  // never blocks; false when rx is gone
//   auto v = co_await rx.recv();    // nullopt: tx dropped without sending
//
// A value sent before anyone waits is kept. A receive with a time limit tells a
// value, a closed channel and the end of the time limit apart; a value sent
// after that is kept for a later receive and dropped with the receiver.
#include "core/rt/consumer.hpp"
#include "core/rt/received.hpp"

#include <memory>
#include <optional>
#include <utility>

namespace zelto::rt {

namespace detail {

template <typename T>
struct OneShotState : ConsumerBase {
  std::optional<T> value;
  bool sender_done = false;  // sent, or dropped without sending
  bool receiver_gone = false;

  // With `m` held: the value, nullopt-inside for "closed", empty for "not yet".
  std::optional<std::optional<T>> poll() {
    if (value) {
      std::optional<T> v = std::move(value);
      value.reset();
      return v;
    }
    if (sender_done) return std::optional<T>();
    return std::nullopt;
  }
};

}  // namespace detail

template <typename T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      finish();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneShotSender() { finish(); }

  // Delivers the value. Any thread, never blocks. Returns false when the
  // receiver is gone or this sender was used already; the value is dropped then.
  bool send(T value) {
    auto state = std::move(state_);
    if (!state) return false;
    std::lock_guard lock(state->m);
    state->sender_done = true;
    bool delivered = !state->receiver_gone;
    if (delivered) state->value = std::move(value);
    state->notify_consumer();
    return delivered;
  }

  // True when a send can no longer be delivered.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->m);
    return state_->receiver_gone;
  }

 private:
  void finish() {
    auto state = std::move(state_);  // outlives the lock below
    if (!state) return;
    std::lock_guard lock(state->m);
    state->sender_done = true;
    state->notify_consumer();
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <typename T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    if (this != &other) {
      finish();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneShotReceiver() { finish(); }

  // The value, or nullopt when the sender was dropped without sending (or the
  // value was taken already).
  net::awaitable<std::optional<T>> recv() { return detail::receive_next<T>(state_); }

  // As recv(), limited in time.
  net::awaitable<TimedRecv<T>> recv_for(Duration limit) {
    return detail::receive_until<T>(state_, detail::Clock::now() + limit);
  }

  // As recv(), until `deadline`.
  net::awaitable<TimedRecv<T>> recv_until(detail::Clock::time_point deadline) {
    return detail::receive_until<T>(state_, deadline);
  }

  // The receiver stops waiting: a later send is refused, and its value stays
  // with the sender's thread. A value that came before is handed back, so
  // that the caller decides where it is let go of.
  std::optional<T> close() {
    auto state = std::move(state_);
    if (!state) return std::nullopt;
    std::lock_guard lock(state->m);
    state->receiver_gone = true;
    std::optional<T> came;
    came.swap(state->value);
    return came;
  }

  // For ordinary threads: blocks up to `limit`.
  TimedRecv<T> blocking_recv_for(Duration limit) {
    return detail::blocking_receive_until<T>(state_.get(), detail::Clock::now() + limit);
  }

 private:
  using State = detail::OneShotState<T>;

  void finish() {
    auto state = std::move(state_);
    if (!state) return;
    std::optional<T> dropped;  // destroyed after the lock is released
    std::lock_guard lock(state->m);
    state->receiver_gone = true;
    dropped.swap(state->value);
  }

  std::shared_ptr<State> state_;
};

template <typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace zelto::rt
