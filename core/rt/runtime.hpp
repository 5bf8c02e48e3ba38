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
// suspended, releasing what its frame holds, while both pools still exist:
// what a frame lets go of on its way out (a file to remove on its folder's
// side) still finds them. The outside pool is closed, not waited for: a job
// stuck in a system call ends on its own thread later. Such a job may hold
// lasting_executor()s and post to them after the runtime is gone: that work
// is dropped, never run on what is gone.
#include "core/rt/net.hpp"
#include "core/rt/outside.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <thread>

namespace zelto::rt {

namespace detail {
// Whether a runtime's contexts still exist, for the executors that outlive it.
struct Lifeline {
  std::shared_mutex m;
  bool alive = true;
};
}  // namespace detail

// An executor of a runtime (its engine thread or its blocking pool) that a job
// on another thread may keep and post to at any time: while the runtime lives
// the work runs there, never inline; once the runtime is being destroyed it is
// dropped on the posting thread.
class LastingExecutor {
 public:
  LastingExecutor(Executor inner, std::shared_ptr<detail::Lifeline> life)
      : inner_(net::require(std::move(inner), net::execution::blocking.never)), life_(std::move(life)) {}

  net::execution_context& query(net::execution::context_t) const noexcept {
    return net::query(inner_, net::execution::context);
  }
  static constexpr net::execution::blocking_t query(net::execution::blocking_t) noexcept {
    return net::execution::blocking.never;
  }
  LastingExecutor require(net::execution::blocking_t::never_t) const { return *this; }
  LastingExecutor prefer(net::execution::outstanding_work_t::tracked_t) const { return *this; }
  LastingExecutor prefer(net::execution::outstanding_work_t::untracked_t) const { return *this; }
  LastingExecutor prefer(net::execution::relationship_t::fork_t) const { return *this; }
  LastingExecutor prefer(net::execution::relationship_t::continuation_t) const { return *this; }

  template <class F>
  void execute(F&& f) const {
    {
      std::shared_lock lock(life_->m);
      if (life_->alive) {
        inner_.execute(std::forward<F>(f));
        return;
      }
    }
    // Gone: `f` is destroyed by the caller, after the lock.
  }

  bool operator==(const LastingExecutor& other) const noexcept {
    return inner_ == other.inner_ && life_ == other.life_;
  }
  bool operator!=(const LastingExecutor& other) const noexcept { return !(*this == other); }

 private:
  Executor inner_;
  std::shared_ptr<detail::Lifeline> life_;
};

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
  // The engine thread, for jobs that may outlive the runtime (LastingExecutor).
  Executor lasting_executor() { return LastingExecutor(ctx_.get_executor(), life_); }
  // The blocking pool's executor; it may outlive the runtime (LastingExecutor).
  Executor pool_executor() { return LastingExecutor(pool_.get_executor(), life_); }
  // The pool for work that waits on the outside world.
  OutsideWork& outside() { return outside_; }
  net::io_context& context() { return ctx_; }
  bool on_engine_thread() { return ctx_.get_executor().running_in_this_thread(); }

 private:
  // The engine thread's context; its suspended tasks can be destroyed before
  // the pools (see ~Runtime).
  class Context : public net::io_context {
   public:
    using net::execution_context::shutdown;
  };
  std::shared_ptr<detail::Lifeline> life_ = std::make_shared<detail::Lifeline>();
  Context ctx_;  // declared before the pools: destroyed after them
  OutsideWork outside_;
  net::thread_pool pool_;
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
