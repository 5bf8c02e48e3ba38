/*
 * Tests spawn(), run_blocking and the Runtime's lifecycle. A task's escaped exception becomes
 * exactly one panic line, while operation_aborted and an abort() produce none. Aborting works both
 * from another thread and from the engine thread, and cancels socket reads, timers and queue
 * receives without taking queued items. run_blocking runs its function on a pool thread and
 * resumes the task on the engine thread. It passes on exceptions, move-only results and void, and
 * throws logic_error on a context with no pool. The last tests destroy runtimes with tasks parked
 * in every kind of wait, and call start, stop and join more than once.
 */
#include "core/rt/blocking.hpp"
#include "core/rt/oneshot.hpp"
#include "core/rt/session_queue.hpp"
#include "core/rt/spawn.hpp"
#include "core/rt/timeout.hpp"
#include "core/util/error.hpp"
#include "tests/unit/rt/rt_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

using namespace zelto;
using namespace zelto::rt;
using namespace zelto::rt::testing;

namespace {

net::awaitable<void> returns_normally() { co_return; }

net::awaitable<void> throws_runtime_error() {
  // The exception escapes only after the task has been suspended and resumed once.
  co_await sleep_for(1ms);
  throw std::runtime_error("boom");
}

net::awaitable<void> throws_error_with_cause() {
  // The co_return makes this a coroutine, so the throw happens when spawn runs it rather than at
  // the call.
  throw Error("cannot save", std::runtime_error("disk full"));
  co_return;
}

net::awaitable<void> throws_system_error() {
  throw boost::system::system_error(net::error::connection_reset);
  co_return;
}

net::awaitable<void> throws_aborted() {
  // operation_aborted counts as cancellation, and the case table expects no line for it.
  throw boost::system::system_error(net::error::operation_aborted);
  co_return;
}

// An hour-long sleep means that only an abort can end this task within a test.
net::awaitable<void> sleeps_forever() { co_await sleep_for(1h); }

}  // namespace

TEST(Spawn, ReportsAnEscapedExceptionOnceAndNothingElse) {
  struct Case {
    const char* name;
    net::awaitable<void> (*task)();
    std::vector<std::string> lines;
  } cases[] = {
      {"ok", returns_normally, {}},
      {"worker", throws_runtime_error, {"[panic] worker: boom"}},
      {"saver", throws_error_with_cause, {"[panic] saver: cannot save: disk full"}},
      {"reader", throws_system_error, {std::string("[panic] reader: ") + boost::system::system_error(net::error::connection_reset).what()}},
      {"cancelled", throws_aborted, {}},
  };
  // Each case gets its own reporter and context; finished() being false before run() shows that
  // spawn does not run the task inline. Lines follow "[panic] name: text", and an Error adds its
  // cause after ": ".
  for (auto& c : cases) {
    PanicLines panics;
    net::io_context ctx;
    auto handle = spawn(ctx.get_executor(), c.task(), c.name);
    EXPECT_FALSE(handle.finished());
    ctx.run();
    EXPECT_TRUE(handle.finished()) << c.name;
    EXPECT_EQ(panics.lines(), c.lines) << c.name;
  }
}

TEST(Spawn, AbortedTaskEndsWithoutPanic) {
  PanicLines panics;
  net::io_context ctx;
  auto handle = spawn(ctx.get_executor(), sleeps_forever(), "sleeper");
  ctx.poll();  // the task starts and waits
  EXPECT_FALSE(handle.finished());
  // The task is parked on its timer; run() can return only once the abort has ended it.
  handle.abort();
  ctx.run();  // returns only when the task has ended
  EXPECT_TRUE(handle.finished());
  EXPECT_TRUE(panics.lines().empty());
  handle.abort();  // after the end: nothing happens
  EXPECT_TRUE(panics.lines().empty());
}

namespace {

// Reads from the socket and reports the outcome of the read before ending.
net::awaitable<void> read_and_report(std::shared_ptr<net::ip::tcp::socket> socket,
                                     std::shared_ptr<OneShotSender<boost::system::error_code>> outcome) {
  char byte;
  boost::system::error_code ec;
  // redirect_error stores the error in ec instead of throwing, so the outcome is sent before the
  // rethrow below.
  co_await socket->async_read_some(net::buffer(&byte, 1), net::redirect_error(net::use_awaitable, ec));
  outcome->send(ec);
  if (ec) throw boost::system::system_error(ec);
}

// Receives from the queue until it ends, recording every item.
net::awaitable<void> drain_into(std::shared_ptr<SessionReceiver<int>> rx, std::shared_ptr<std::vector<int>> got) {
  for (;;) {
    auto item = co_await rx->recv();
    if (!item) co_return;
    got->push_back(*item);
  }
}

}  // namespace

TEST(Spawn, AbortFromAnotherThreadCancelsASocketRead) {
  PanicLines panics;
  Runtime rt;
  rt.start();
  // The server socket is moved into a shared_ptr so the coroutine frame shares ownership of it.
  TcpPair pair(rt.context());
  auto server = std::make_shared<net::ip::tcp::socket>(std::move(pair.server));
  auto [tx, rx] = make_oneshot<boost::system::error_code>();
  auto handle = spawn(rt.executor(), read_and_report(server, std::make_shared<decltype(tx)>(std::move(tx))), "reader");
  // Nothing arrives: the read stays pending until the abort.
  EXPECT_TRUE(rx.blocking_recv_for(20ms).is_timed_out());
  // Called from the test thread, while the read is pending on the runtime's engine thread.
  handle.abort();
  auto outcome = rx.blocking_recv_for(kHang);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome.value, net::error::operation_aborted);
  rt.stop();
  rt.join();
  EXPECT_TRUE(handle.finished());
  EXPECT_TRUE(panics.lines().empty());
}

TEST(Spawn, AbortOnTheEngineThreadStopsAQueueReceive) {
  PanicLines panics;
  net::io_context ctx;
  auto [tx, rx] = make_session_queue<int>(ctx.get_executor(), 4);
  auto shared_rx = std::make_shared<SessionReceiver<int>>(std::move(rx));
  auto got = std::make_shared<std::vector<int>>();
  ASSERT_TRUE(tx.try_send(1));
  auto writer = spawn(ctx.get_executor(), drain_into(shared_rx, got), "writer");
  ctx.poll();
  EXPECT_EQ(*got, std::vector<int>{1});
  EXPECT_FALSE(writer.finished());  // waits for the next item
  // Posting runs abort() on the thread that runs ctx, inside the context itself.
  net::post(ctx, [&writer] { writer.abort(); });
  ctx.run();
  EXPECT_TRUE(writer.finished());
  EXPECT_TRUE(panics.lines().empty());
  // The queue itself lives on: the aborted receive took nothing.
  ASSERT_TRUE(tx.try_send(2));
  tx = {};
  auto rest = std::make_shared<std::vector<int>>();
  spawn(ctx.get_executor(), drain_into(shared_rx, rest), "second writer");
  // The previous run() returned for lack of work, which leaves the context stopped; restart() lets
  // it run again.
  ctx.restart();
  ctx.run();
  EXPECT_EQ(*rest, std::vector<int>{2});
}

namespace {

struct OnPool {
  std::thread::id fn_thread;
  std::thread::id resumed_on;
  int value = 0;
};

net::awaitable<OnPool> blocking_value() {
  OnPool r;
  // Capturing r by reference works because r lives in the coroutine frame, which stays alive while
  // the task waits.
  r.value = co_await run_blocking([&r] {
    r.fn_thread = std::this_thread::get_id();
    return 42;
  });
  r.resumed_on = std::this_thread::get_id();
  co_return r;
}

net::awaitable<std::string> blocking_failure() {
  std::string seen;
  try {
    // The declared int return gives run_blocking a result type even though the body only throws.
    co_await run_blocking([]() -> int { throw Error("cannot read", std::runtime_error("no such file")); });
  } catch (const Error& e) {
    seen = e.full_text();
  }
  co_return seen;
}

net::awaitable<std::unique_ptr<int>> blocking_move_only() {
  // A unique_ptr result checks that move-only values pass through; the void call then adds 1,
  // giving 7 + 1 = 8.
  auto p = co_await run_blocking([] { return std::make_unique<int>(7); });
  int side = 0;
  co_await run_blocking([&side] { side = 1; });  // void result
  *p += side;
  co_return p;
}

net::awaitable<std::thread::id> engine_thread_id() { co_return std::this_thread::get_id(); }

}  // namespace

TEST(RunBlocking, RunsOnThePoolAndResumesOnTheEngineThread) {
  Runtime rt;
  rt.start();
  // The engine thread's id is obtained by running a trivial coroutine on the runtime's executor.
  auto engine = run_on(rt.executor(), engine_thread_id());
  auto r = run_on(rt.executor(), blocking_value());
  EXPECT_EQ(r.value, 42);
  EXPECT_NE(r.fn_thread, engine);
  EXPECT_EQ(r.resumed_on, engine);
}

TEST(RunBlocking, RethrowsTheFunctionsExceptionInTheTask) {
  Runtime rt;
  rt.start();
  EXPECT_EQ(run_on(rt.executor(), blocking_failure()), "cannot read: no such file");
  auto p = run_on(rt.executor(), blocking_move_only());
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, 8);
}

TEST(RunBlocking, RefusesAnExecutorWithoutAPool) {
  net::io_context ctx;
  // A bare io_context has no pool; the logic_error reaches the test through the future's get().
  auto result = net::co_spawn(ctx, blocking_value(), net::use_future);
  ctx.run();
  EXPECT_THROW(result.get(), std::logic_error);
}

namespace {

net::awaitable<void> wait_on_queue(std::shared_ptr<SessionReceiver<int>> rx) { co_await rx->recv(); }

// Keeps a sender copy alive in its frame while it waits, so the queue does not end on its own.
net::awaitable<void> hold_sender_and_wait(SessionSender<int> tx, std::shared_ptr<OneShotReceiver<int>> rx) {
  co_await rx->recv();
  co_await tx.send(1);
}

net::awaitable<void> wait_on_pool(std::shared_ptr<std::atomic<bool>> release) {
  // Named, not written inside the co_await: see blocking.hpp.
  auto job = [release] {
    while (!release->load()) std::this_thread::sleep_for(1ms);
  };
  co_await run_blocking(std::move(job));
}

}  // namespace

// Runtimes destroyed with tasks parked in every kind of wait release all they
// hold (the sanitizers' leak check fails the test otherwise).
TEST(Runtime, DestructionReleasesSuspendedTasks) {
  PanicLines panics;  // the reader may see its peer close first; not the point here
  // Twenty rounds vary the timing of the shutdown against the parked tasks.
  for (int round = 0; round < 20; ++round) {
    auto release = std::make_shared<std::atomic<bool>>(false);
    std::thread releaser;
    {
      Runtime rt(2);
      rt.start();
      auto [tx, rx] = make_session_queue<int>(rt.executor(), 1);
      auto shared_rx = std::make_shared<SessionReceiver<int>>(std::move(rx));
      // With the one place taken, the holder's later send would have to wait.
      ASSERT_TRUE(tx.try_send(0));
      auto [otx, orx] = make_oneshot<int>();
      spawn(rt.executor(), sleeps_forever(), "sleeper");
      spawn(rt.executor(), hold_sender_and_wait(tx, std::make_shared<OneShotReceiver<int>>(std::move(orx))),
            "holder");
      spawn(rt.executor(), wait_on_pool(release), "pool waiter");
      TcpPair pair(rt.context());
      auto server = std::make_shared<net::ip::tcp::socket>(std::move(pair.server));
      auto [etx, erx] = make_oneshot<boost::system::error_code>();
      spawn(rt.executor(), read_and_report(server, std::make_shared<decltype(etx)>(std::move(etx))), "reader");
      // A task whose frame holds the only reference to a queue it waits on.
      auto [ctx2, crx2] = make_session_queue<int>(rt.executor(), 1);
      spawn(rt.executor(), wait_on_queue(std::make_shared<SessionReceiver<int>>(std::move(crx2))), "cycle");
      // Gives the tasks time to reach their waits before the runtime is destroyed.
      std::this_thread::sleep_for(2ms);
      // The blocking job ends only after the runtime began to stop.
      releaser = std::thread([release] {
        std::this_thread::sleep_for(5ms);
        release->store(true);
      });
      (void)otx;
      (void)ctx2;
    }
    // The releaser outlives the runtime; the shared flag keeps release valid for it.
    releaser.join();
  }
}

TEST(Runtime, StartStopJoinAndUnstartedDestruction) {
  { Runtime never_started; }
  Runtime rt;
  rt.start();
  rt.start();  // already running: nothing happens
  // The test thread is not the engine thread, so this must be false.
  EXPECT_FALSE(rt.on_engine_thread());
  auto on_engine = net::co_spawn(rt.executor(), engine_thread_id(), net::use_future).get();
  EXPECT_NE(on_engine, std::this_thread::get_id());
  rt.stop();
  rt.join();
  rt.join();  // twice is harmless
}
