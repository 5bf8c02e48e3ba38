#pragma once
// Starting tasks. co_spawn with `detached` swallows a task's exception; every
// task of the program is started through spawn() instead, whose completion
// reports an escaped exception as one line "[panic] <name>: <text>" through the
// process-wide panic reporter. A task that ends because it was cancelled
// (operation_aborted) is not a panic.
#include "core/rt/net.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace zelto::rt {

using PanicReporter = std::function<void(std::string_view line)>;

// Replaces the reporter (default: the line on standard error) and returns the
// previous one. An empty function restores the default. Any thread.
PanicReporter set_panic_reporter(PanicReporter reporter);
// Reports one line through the current reporter.
void report_panic(std::string_view line);

// A handle on a spawned task. Dropping it leaves the task running.
class TaskHandle {
 public:
  TaskHandle() = default;

  // Cancels the task: the operation it waits on ends with operation_aborted,
  // and so does every later wait. Any thread; on the task's own executor
  // thread the cancellation is delivered before abort() returns. Does nothing
  // once the task has ended.
  void abort();
  // True once the task has ended, in any way.
  bool finished() const;

 private:
  struct State;
  friend TaskHandle spawn(const Executor&, net::awaitable<void>, std::string);
  explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// The one way tasks are started.
TaskHandle spawn(const Executor& executor, net::awaitable<void> task, std::string name);

}  // namespace zelto::rt
