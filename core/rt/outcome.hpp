#pragma once
// A function's result or its exception, carried from the thread that ran it
// to the task that waits for it (run_blocking, run_outside).
#include <exception>
#include <optional>
#include <utility>

namespace zelto::rt::detail {

template <typename R>
struct BlockingOutcome {
  std::optional<R> value;
  std::exception_ptr error;
  template <typename F>
  void run(F& fn) {
    try {
      value.emplace(fn());
    } catch (...) {
      error = std::current_exception();
    }
  }
  R take() {
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }
};

template <>
struct BlockingOutcome<void> {
  std::exception_ptr error;
  template <typename F>
  void run(F& fn) {
    try {
      fn();
    } catch (...) {
      error = std::current_exception();
    }
  }
  void take() {
    if (error) std::rethrow_exception(error);
  }
};

}  // namespace zelto::rt::detail
