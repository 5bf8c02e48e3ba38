/*
 * Starts coroutines whose completion marks them finished and reports escaped exceptions, apart
 * from cancellations, through a replaceable process-wide reporter. Each task shares a State with
 * its TaskHandle, and abort() sends a terminal cancellation to the signal bound to the co_spawn
 * completion.
 */
#include "core/rt/spawn.hpp"

#include "core/util/error.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>

namespace zelto::rt {

namespace {

std::mutex reporter_mutex;
PanicReporter current_reporter;

void report_to_stderr(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// The text of an escaped exception, or nothing for a cancellation.
std::optional<std::string> panic_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    // A task that ended by cancellation, such as after abort(), is not reported.
    if (err.code() == net::error::operation_aborted) return std::nullopt;
    return full_error_text(err);
  } catch (const std::exception& err) {
    return full_error_text(err);
  } catch (...) {
    return std::string("unknown exception");
  }
}

}  // namespace

PanicReporter set_panic_reporter(PanicReporter reporter) {
  std::lock_guard lock(reporter_mutex);
  PanicReporter previous = std::move(current_reporter);
  current_reporter = std::move(reporter);
  return previous;
}

void report_panic(std::string_view line) {
  PanicReporter reporter;
  {
    std::lock_guard lock(reporter_mutex);
    // Copied under the lock and called outside it, so a reporter that itself calls
    // set_panic_reporter does not deadlock on the non-recursive mutex.
    reporter = current_reporter;
  }
  if (reporter) reporter(line);
  else report_to_stderr(line);
}

struct TaskHandle::State {
  explicit State(Executor ex) : executor(std::move(ex)) {}
  Executor executor;
  // Touched only on the task's executor.
  net::cancellation_signal signal;
  std::atomic<bool> finished{false};
};

void TaskHandle::abort() {
  if (!state_) return;
  // The signal is used only on the task's executor, so the emit is dispatched there, and the
  // captured shared_ptr keeps State alive after the handle is dropped.
  net::dispatch(state_->executor, [state = state_] {
    if (!state->finished.load()) state->signal.emit(net::cancellation_type::terminal);
  });
}

bool TaskHandle::finished() const { return state_ && state_->finished.load(); }

TaskHandle spawn(const Executor& executor, net::awaitable<void> task, std::string name) {
  auto state = std::make_shared<TaskHandle::State>(executor);
  auto slot = state->signal.slot();
  net::co_spawn(executor, std::move(task),
                net::bind_cancellation_slot(slot, [state, name = std::move(name)](std::exception_ptr e) {
                  // Set on every ending, whether normal, thrown or cancelled; abort() checks it so
                  // it does not emit on a task that has ended.
                  state->finished.store(true);
                  if (!e) return;
                  if (auto text = panic_text(e)) report_panic("[panic] " + name + ": " + *text);
                }));
  return TaskHandle(std::move(state));
}

}  // namespace zelto::rt
