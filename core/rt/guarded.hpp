#pragma once
// A value behind its own mutex. Each table of the engine is one of these, taken
// for a single lookup or update:
//
//   auto n = sessions.with([&](auto& map) { return map.size(); });
//
// The function runs under the lock and must be a plain function: never hold
// the lock across co_await (a suspended task would keep every other thread
// out), never take a second Guarded inside it, and emit events only after it
// returns. Returning an awaitable or a reference from it is refused at compile
// time. If fn throws, the lock is released and the value stays as fn left it.
#include <mutex>
#include <type_traits>
#include <utility>

namespace zelto::rt {

namespace detail {
template <typename R>
struct is_awaitable_result : std::false_type {};
template <template <typename...> class A, typename... Args>
  requires requires { typename A<Args...>::promise_type; }
struct is_awaitable_result<A<Args...>> : std::true_type {};
}  // namespace detail

template <typename T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  template <typename F>
  std::invoke_result_t<F&, T&> with(F&& fn) {
    using R = std::invoke_result_t<F&, T&>;
    static_assert(!detail::is_awaitable_result<std::remove_cvref_t<R>>::value,
                  "Guarded::with runs a plain function; never a coroutine");
    static_assert(!std::is_reference_v<R>, "a reference would outlive the lock; return a copy");
    std::lock_guard lock(mutex_);
    return std::forward<F>(fn)(value_);
  }

  T copy() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace zelto::rt
