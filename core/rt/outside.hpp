#pragma once
// Work that waits on the outside world: a user's folder (which may be a
// network mount that stops answering), a server, the keyring, the sound
// server, a desktop service, a child program. None of it runs where the
// sessions' own short work runs (Runtime's blocking pool): however many such
// waits hang, the phone link goes on.
//
// Each job names the Place it waits on. A job runs on a thread of its own:
// an idle thread of this pool, or a new one, up to Options::threads running at
// once in all and Options::per_place for one place, so that a place that
// stops answering holds only the jobs that asked it. Beyond its place's share
// a job waits behind that place's running jobs, at most
// Options::waiting_per_place of them; threads that are idle for
// Options::idle end.
//
// Two ways in:
// - try_start (run_outside): a command that someone is waiting for. It is
//   refused, never held, when its place already has as many jobs running and
//   waiting as it may, or when every thread is taken: the caller answers
//   with the refusal's text (refusal_text).
// - start and executor(place) (a file's reads and writes): never refused;
//   beyond the bounds the job waits for its place or for a free thread.
//
// Who asks (Asker): the desktop user, whose commands these are by default
// (and the program's own work), or a paired device (its `fs` requests). A
// device's jobs have a share of their own, and the user keeps room that no
// device can take. With the defaults:
// - Devices together never run more than threads - user_threads (96) jobs at
//   once, nor more than per_place - user_per_place (6) for one place, nor have
//   more than waiting_per_place - user_waiting_per_place (24) waiting behind
//   one place. So whatever devices send, the user's command finds 32 threads,
//   and in every place 2 running and 8 waiting slots, that no device holds: it
//   is refused only when the user's own jobs (or the program's) fill them, and
//   a place that answers answers the user however many devices wait on it.
// - One device runs at most device_threads (8) jobs at once and holds at most
//   device_jobs (32) running and waiting; for one place at most
//   device_per_place (3) running and device_waiting_per_place (12) waiting; and
//   at most device_large_jobs (2) large jobs (a walk, which holds up to 50,000
//   entries, some 8 MiB) running. Two devices each have their whole share of a place (2 x 3 <= 6,
//   2 x 12 <= 24), and twelve of the pool's (12 x 8 <= 96).
// - A device's job that its place (or its large share) cannot run yet waits
//   behind the place, within the waiting shares; beyond its own share the
//   device alone is answered busy ("这台设备同时请求的操作太多，请稍后再试"),
//   beyond the devices' share of a place or of the threads with the place's
//   and the pool's texts. Never the user.
// - Memory: a device's large jobs hold at most 2 x what one holds at a time;
//   once the last large job of every device has ended, the memory they freed
//   is handed back to the system (Options::trim), so a burst of walks leaves
//   none behind.
//
// The pool never waits for a running job: a job that is stuck in a system
// call keeps its thread until it returns, which may be after the pool (and
// the runtime) are gone. close() drops what waits; threads end as their jobs
// return. A job must therefore hold what it uses (shared_ptr, by value) and
// hand its result over through something that outlives the runtime, as
// run_outside does with a OneShot.
//
// A result that comes after its asker gave up belongs to nobody, and is let
// go of in one way: it is destroyed on a thread of its place (its destructor
// closes what it holds, removes the file it made), never handed into a
// session and never on the engine thread. run_outside does it for every
// result; let_go() is the way for anything else a job made or met late.
#include "core/rt/net.hpp"
#include "core/rt/oneshot.hpp"
#include "core/rt/outcome.hpp"
#include "core/rt/silence.hpp"
#include "core/util/error.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace zelto::rt {

// What a job waits on. Jobs with one key share that key's threads.
struct Place {
  std::string key;   // "folder:/mnt/docs", "server:api.example.com", "keyring"...
  std::string name;  // as the user knows it, for the messages: "文档", "云服务器"
};

// Who asks for a job: the desktop user (and the program itself), or a paired
// device, whose jobs have a bounded share (see above).
struct Asker {
  std::string device;  // the device's id; empty: the desktop user
  bool large = false;  // it holds much memory while it runs (a walk)

  static Asker device_of(std::string id, bool large = false) { return Asker{std::move(id), large}; }
  bool is_device() const { return !device.empty(); }
};

// A place that already holds its share of jobs, or a pool whose threads are
// all taken, or a device that holds its share: the command is answered with
// this, never held.
class OutsideBusy : public Error {
 public:
  using Error::Error;
};

// A place that did not answer within the time the caller gives it.
class PlaceSilent : public Error {
 public:
  using Error::Error;
};

class OutsideWork : public net::execution_context {
  struct State;

 public:
  enum class JobStage {
    returned,  // the job has returned; it still counts against its place and the pool
    answered,  // it counts no more, and its answer has been handed over
  };
  struct Options {
    std::size_t threads = 128;            // jobs running at once, in all
    std::size_t per_place = 8;            // jobs running at once for one place
    std::size_t waiting_per_place = 32;   // try_start jobs waiting behind a full place
    Duration idle = std::chrono::seconds(30);  // an idle thread ends after this
    // The desktop user's room, which no device's job takes.
    std::size_t user_threads = 32;           // of `threads`
    std::size_t user_per_place = 2;          // of each place's `per_place`
    std::size_t user_waiting_per_place = 8;  // of each place's `waiting_per_place`
    // One device's share.
    std::size_t device_threads = 8;             // its jobs running at once, in all
    std::size_t device_jobs = 32;               // its jobs running and waiting, in all
    std::size_t device_per_place = 3;           // its jobs running at once for one place
    std::size_t device_waiting_per_place = 12;  // its jobs waiting behind one place
    std::size_t device_large_jobs = 2;          // its large jobs running at once
    // Hands freed memory back to the system once no device's large job runs
    // or waits; empty: return_free_memory(). Runs on the thread of the job
    // that ended last.
    std::function<void()> trim;
    // Tests: runs on a job's thread at each of its stages (JobStage).
    std::function<void(JobStage)> stage;
  };
  // device_busy: the asking device holds its own share.
  enum class Start { started, waiting, place_full, all_busy, device_busy, closed };

  struct Counts {
    std::size_t running = 0;  // jobs running, in all
    std::size_t waiting = 0;  // jobs waiting, in all
    std::size_t threads = 0;  // threads alive (running or idle)
  };

  explicit OutsideWork(Options options);
  OutsideWork() : OutsideWork(Options{}) {}
  ~OutsideWork();
  OutsideWork(const OutsideWork&) = delete;
  OutsideWork& operator=(const OutsideWork&) = delete;

  using Job = std::function<void()>;

  // Runs `job` for `place` or queues it behind its place (started, waiting),
  // within `who`'s share; otherwise the job is dropped unrun and the refusal
  // returned. Any thread. `answer` hands the job's result to whoever waits
  // for it. It runs on the job's thread once the pool counts the job as
  // ended, so that a caller who has its answer and asks again is never
  // refused for the job it was answered by; it is dropped unrun with the job.
  Start try_start(const std::string& place, Job job, Job answer = nullptr, const Asker& who = {});
  static bool taken(Start s) { return s == Start::started || s == Start::waiting; }
  // The text a refused command of `who` is answered with.
  std::string refusal_text(const Place& place, Start refusal, const Asker& who = {}) const;
  // Runs `job` for `place` as soon as its place and a thread allow. Any thread.
  void start(const std::string& place, Job job);
  // Lets go of what a job made or met after its asker gave up: `drop` (which
  // holds it; its destructor or its body closes, removes or drops it) runs in
  // `place`'s share like start(), and after close() too, on a thread of its
  // own then, so that neither the engine thread nor a quit ever waits on the
  // place for it. Any thread.
  void let_go(const std::string& place, Job drop);

  // Drops every waiting job and lets idle threads end. Later jobs are dropped
  // unrun. Running jobs go on to their end. Any thread.
  void close();

  // Waits up to `limit` until no job runs or waits (what a quit lets finish:
  // the removal of files it cut off). True when none is left. Any thread but
  // the pool's own.
  bool wait_idle(Duration limit) const;

  Counts counts() const;
  // Jobs running plus waiting for one place.
  std::size_t load(const std::string& place) const;
  // Jobs of one device running plus waiting, in all.
  std::size_t device_load(const std::string& device) const;
  const Options& options() const { return options_; }

  // An executor whose work runs as start(place, work): for consumers that
  // post their steps to an executor (a file's chunk reads or writes).
  class executor_type {
   public:
    executor_type(OutsideWork& work, std::string place)
        : work_(&work), state_(work.state_), place_(std::make_shared<const std::string>(std::move(place))) {}

    net::execution_context& query(net::execution::context_t) const noexcept { return *work_; }
    static constexpr net::execution::blocking_t query(net::execution::blocking_t) noexcept {
      return net::execution::blocking.never;
    }
    executor_type require(net::execution::blocking_t::never_t) const { return *this; }
    executor_type prefer(net::execution::outstanding_work_t::tracked_t) const { return *this; }
    executor_type prefer(net::execution::outstanding_work_t::untracked_t) const { return *this; }
    executor_type prefer(net::execution::relationship_t::fork_t) const { return *this; }
    executor_type prefer(net::execution::relationship_t::continuation_t) const { return *this; }

    template <class F>
    void execute(F&& f) const {
      // Asio hands over move-only function objects; the pool keeps copyable ones.
      // The state, not the pool, takes it: a job may post its next step
      // after the runtime is gone, and is dropped then.
      auto held = std::make_shared<std::decay_t<F>>(std::forward<F>(f));
      start_on(state_, *place_, [held] { (*held)(); });
    }

    // As OutsideWork::let_go, from whoever holds this executor (a job may
    // outlive the pool object).
    void let_go(Job drop) const { let_go_on(state_, *place_, std::move(drop)); }

    bool operator==(const executor_type& other) const noexcept {
      return state_ == other.state_ && *place_ == *other.place_;
    }
    bool operator!=(const executor_type& other) const noexcept { return !(*this == other); }

   private:
    OutsideWork* work_;  // for query(context) only
    std::shared_ptr<State> state_;
    std::shared_ptr<const std::string> place_;
  };

  Executor executor(std::string place) { return Executor(executor_type(*this, std::move(place))); }
  executor_type place_executor(std::string place) { return executor_type(*this, std::move(place)); }

 private:
  static void start_on(const std::shared_ptr<State>& state, const std::string& place, Job job);
  static void let_go_on(const std::shared_ptr<State>& state, const std::string& place, Job drop);
  const Options options_;
  std::shared_ptr<State> state_;
};

// "无法访问「name」：N 秒内没有响应"
std::string silent_text(const Place& place, Duration waited);

namespace detail {
// Makes `work` the pool of run_outside for tasks of `ctx`.
void attach_outside_work(net::execution_context& ctx, OutsideWork& work);
// The pool attached to the context of `ex`; throws std::logic_error when none.
OutsideWork& outside_work_of(const Executor& ex);
}  // namespace detail

namespace detail {

// What run_outside waits for, and what it lets go of when it stops waiting
// before the answer: a result that came meanwhile is destroyed on its place.
template <typename Outcome>
class OutsideAnswer {
 public:
  OutsideAnswer(OutsideWork::executor_type place, OneShotReceiver<Outcome> rx)
      : place_(std::move(place)), rx_(std::move(rx)) {}
  OutsideAnswer(const OutsideAnswer&) = delete;
  OutsideAnswer& operator=(const OutsideAnswer&) = delete;
  // Also when the waiting task is cancelled or destroyed with its runtime.
  ~OutsideAnswer() { let_go(stop_waiting()); }

  OneShotReceiver<Outcome>& rx() { return rx_; }

  // No more waiting: a later answer is refused (and dropped on the job's own
  // thread); one that came already is handed back.
  std::optional<Outcome> stop_waiting() {
    std::optional<Outcome> came = rx_.close();
    return came;
  }

  // Lets go of an answer nobody takes, on its place.
  void let_go(std::optional<Outcome> came) {
    if (!came) return;
    auto held = std::make_shared<std::optional<Outcome>>(std::move(came));
    place_.let_go([held] { held->reset(); });
  }

 private:
  OutsideWork::executor_type place_;
  OneShotReceiver<Outcome> rx_;
};

}  // namespace detail

// Runs fn on a thread of the outside pool of the calling task's runtime, for
// `place`, and resumes the task with fn's result (or rethrows fn's exception).
// Throws OutsideBusy at once when the pool refuses the job (see try_start).
// With `silence`, throws PlaceSilent once the place has given no sign for
// that long: fn's start counts as one, and so does every rt::heard() it calls
// (an entry listed, a range flushed), so a slow job that moves is never given
// up. fn then runs on to its end unobserved; its result, whenever it comes, is
// let go of on its place (see above), as is one that comes after the task was
// cancelled. `who` asks (see OutsideWork). As with run_blocking, name fn
// before the co_await.
template <typename F, typename R = std::invoke_result_t<F&>>
net::awaitable<R> run_outside(Place place, F fn, std::optional<Duration> silence, Asker who) {
  OutsideWork& work = detail::outside_work_of(co_await net::this_coro::executor);
  using Outcome = std::shared_ptr<detail::BlockingOutcome<R>>;
  auto [tx, rx] = make_oneshot<Outcome>();
  detail::OutsideAnswer<Outcome> waiting(work.place_executor(place.key), std::move(rx));
  auto sender = std::make_shared<OneShotSender<Outcome>>(std::move(tx));
  auto held = std::make_shared<F>(std::move(fn));
  auto outcome = std::make_shared<detail::BlockingOutcome<R>>();
  auto heard = std::make_shared<Heard>();
  auto job = [outcome, held, heard] {
    heard->now();
    HeardScope scope(heard.get());
    outcome->run(*held);
  };
  // The last hold on the result: when nobody waits any more, send() refuses
  // it and it is destroyed here, on the job's thread.
  auto answer = [sender, outcome]() mutable { sender->send(std::move(outcome)); };
  // Nothing of the job stays in this frame, which may end on the engine
  // thread before the job does.
  held.reset();
  outcome.reset();
  const OutsideWork::Start started = work.try_start(place.key, std::move(job), std::move(answer), who);
  if (!OutsideWork::taken(started)) throw OutsideBusy(work.refusal_text(place, started, who));
  TimedRecv<Outcome> got;
  if (silence) {
    for (;;) {
      const Heard::Clock::time_point last = heard->last();
      got = co_await waiting.rx().recv_until(last + *silence);
      if (!got.is_timed_out()) break;
      if (heard->last() != last) continue;  // slow, not silent
      std::optional<Outcome> came = waiting.stop_waiting();
      if (!came) throw PlaceSilent(silent_text(place, *silence));
      got = TimedRecv<Outcome>::of(std::move(*came));  // it answered just in time
      break;
    }
  } else {
    std::optional<Outcome> value = co_await waiting.rx().recv();
    got = TimedRecv<Outcome>::from(std::move(value));
  }
  // Dropped unrun: the pool was closed, as the program ends.
  if (!got.has_value()) throw OutsideBusy(work.refusal_text(place, OutsideWork::Start::closed));
  co_return (*got.value)->take();
}

// As above, asked by the desktop user. (Not a coroutine: g++ 12 does not copy
// a coroutine's defaulted class-type argument into its frame.)
template <typename F, typename R = std::invoke_result_t<F&>>
net::awaitable<R> run_outside(Place place, F fn, std::optional<Duration> silence = std::nullopt) {
  return run_outside<F, R>(std::move(place), std::move(fn), silence, Asker{});
}

}  // namespace zelto::rt
