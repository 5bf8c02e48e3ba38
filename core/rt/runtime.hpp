#pragma once
// The engine's runtime: one io_context run by one thread (the engine thread)
// for every network task, a thread pool for short blocking work (run_blocking:
// chunk writes, opens, metadata), and a second pool for jobs that may run for
// minutes (a peer's file-system requests, run_on), so that those never hold
// up the short ones.
//
// Destroying a Runtime stops all three, waits for running jobs, and then
// destroys every task that is still suspended, releasing what its frame holds.
#include "core/rt/net.hpp"

#include <cstddef>
#include <optional>
#include <thread>

namespace zelto::rt {

class Runtime {
 public:
  explicit Runtime(std::size_t blocking_threads = 4, std::size_t long_job_threads = 4);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts the engine thread. Calling it again while it runs does nothing.
  void start();
  // Asks the engine thread and the pool to stop; suspended tasks stay
  // suspended and are destroyed with the runtime. Any thread.
  void stop();
  // Waits for the engine thread and the pool threads to end (after stop()).
  // Never call it on the engine thread.
  void join();

  // The engine thread's executor: where tasks run.
  Executor executor() { return ctx_.get_executor(); }
  // The blocking pool's executor.
  Executor pool_executor() { return pool_.get_executor(); }
  // The executor of the pool for long jobs.
  Executor long_job_executor() { return long_jobs_.get_executor(); }
  net::io_context& context() { return ctx_; }
  bool on_engine_thread() { return ctx_.get_executor().running_in_this_thread(); }

 private:
  net::io_context ctx_;  // declared first: destroyed after the pool
  net::thread_pool pool_;
  net::thread_pool long_jobs_;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> keep_running_;
  std::thread engine_;
};

// True once the runtime that `ex` belongs to is being destroyed: its threads
// have ended and its pools may be gone, so a task's frame destroyed now (and
// what the frame holds) must not hand work to them.
bool tearing_down(const Executor& ex);

namespace detail {
// Makes `pool` the blocking pool of run_blocking for tasks of `ctx`.
void attach_blocking_pool(net::execution_context& ctx, const Executor& pool);
// The blocking pool attached to the context of `ex`; throws std::logic_error
// when there is none.
Executor blocking_pool_of(const Executor& ex);
}  // namespace detail

}  // namespace zelto::rt
