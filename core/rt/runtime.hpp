#pragma once
// The engine's runtime, and which work runs where:
//
// - The engine thread (one io_context) runs every network task: sessions,
//   handshakes, discovery, the page bridge's async commands. It never blocks.
// - The blocking pool (run_blocking, a few threads) runs the short work whose
//   time the program bounds itself: reading and writing its own data folder
//   (config.json, the clip history, the send queue), hashing, decoding,
//   encoding. The sessions' own short work (a received clip, the address a
//   device connected from) waits only behind work of this kind.
// - The outside pool (run_outside, OutsideWork) runs everything that waits on
//   the outside world: a user's folder (the download folder, the folders a
//   phone browses, the file manager's places, any of which may be a network
//   mount that stops answering), a server, the keyring, the sound server, a
//   desktop service, a child program. It grows a thread per job up to its
//   bounds, each place holding at most its own share, and refuses a command
//   beyond them rather than holding anyone.
//
// So nothing the outside world does can stop a session: the phone's texts,
// clips and pings never wait behind a folder, a server or a keyring.
//
// Destroying a Runtime stops the engine thread and the blocking pool, waits
// for their running jobs, and then destroys every task that is still
// suspended, releasing what its frame holds. The outside pool is closed, not
// waited for: a job stuck in a system call ends on its own thread later.
#include "core/rt/net.hpp"
#include "core/rt/outside.hpp"

#include <cstddef>
#include <optional>
#include <thread>

namespace zelto::rt {

class Runtime {
 public:
  explicit Runtime(std::size_t blocking_threads = 4, OutsideWork::Options outside = {});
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
  // The pool for work that waits on the outside world.
  OutsideWork& outside() { return outside_; }
  net::io_context& context() { return ctx_; }
  bool on_engine_thread() { return ctx_.get_executor().running_in_this_thread(); }

 private:
  net::io_context ctx_;  // declared first: destroyed after the pool
  net::thread_pool pool_;
  OutsideWork outside_;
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
