/*
 * Tests a bounded queue between sending and receiving tasks: a full queue refuses try_send at
 * once, send waits for room, and waiting senders get in in the order they came. The receiver
 * drains what is queued and then ends once every sender copy is gone. close() or dropping the
 * receiver drops queued items and fails waiting and later sends. The file also checks that
 * cancelled sends and receives lose or add nothing, that senders on several threads keep their own
 * order, and that capacity 0 is refused. The helpers record outcomes in shared objects so the test
 * can inspect them after polling the context.
 */
#include "core/rt/session_queue.hpp"
#include "core/rt/spawn.hpp"
#include "core/rt/timings.hpp"
#include "tests/unit/rt/rt_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

using namespace zelto;
using namespace zelto::rt;
using namespace zelto::rt::testing;

namespace {

// The outcome of a send, seen from outside the task.
struct SendResult {
  // Set only after send() returns, so a false value after an abort means cancellation ended the
  // coroutine before any result existed.
  bool done = false;
  bool ok = false;
};

template <typename T>
net::awaitable<void> send_one(SessionSender<T> tx, T item, std::shared_ptr<SendResult> result) {
  result->ok = co_await tx.send(std::move(item));
  result->done = true;
}

net::awaitable<void> recv_all(std::shared_ptr<SessionReceiver<int>> rx, std::shared_ptr<std::vector<int>> got) {
  for (;;) {
    auto item = co_await rx->recv();
    // An empty optional means the queue has ended, so the loop returns and run_to_end can finish.
    if (!item) co_return;
    got->push_back(*item);
  }
}

net::awaitable<std::optional<int>> recv_one(std::shared_ptr<SessionReceiver<int>> rx) { co_return co_await rx->recv(); }

// A queue whose receiver several tasks of the test share.
struct Queue {
  // The test that fills to 32 passes Timings{}.session_queue_capacity and relies on it being 32.
  explicit Queue(net::io_context& ctx, std::size_t capacity = 32) {
    auto [t, r] = make_session_queue<int>(ctx.get_executor(), capacity);
    tx = std::move(t);
    // Held through a shared_ptr so recv_one and recv_all, run one after another, can each take the
    // same receiver by value.
    rx = std::make_shared<SessionReceiver<int>>(std::move(r));
  }
  SessionSender<int> tx;
  std::shared_ptr<SessionReceiver<int>> rx;
};

}  // namespace

TEST(SessionQueue, TheThirtyThirdSendWaitsUntilOneIsReceived) {
  net::io_context ctx;
  Queue q(ctx, Timings{}.session_queue_capacity);
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(q.tx.try_send(i)) << i;
  EXPECT_FALSE(q.tx.try_send(99));  // full: refused at once
  auto result = std::make_shared<SendResult>();
  // poll() runs only ready handlers and never blocks, so the send starts, finds the queue full and
  // stays parked.
  spawn(ctx.get_executor(), send_one(q.tx, 32, result), "sender");
  ctx.poll();
  EXPECT_FALSE(result->done);  // waits for room

  // Receiving 0 frees one place, and the parked send fills it with 32. The queue then holds 1 to
  // 32, which is 32 items and full again.
  EXPECT_EQ(run_to_end(ctx, recv_one(q.rx)), 0);
  EXPECT_TRUE(result->done);
  EXPECT_TRUE(result->ok);
  EXPECT_FALSE(q.tx.try_send(99));  // the waiting item took the freed place

  // The spawned sender's copy ended with its coroutine, so this is the only sender left; dropping
  // it lets recv_all see 1..32 and then the end.
  q.tx = {};  // the last sender: the receiver drains and ends
  auto got = std::make_shared<std::vector<int>>();
  run_to_end(ctx, recv_all(q.rx, got));
  std::vector<int> expected;
  for (int i = 1; i <= 32; ++i) expected.push_back(i);
  EXPECT_EQ(*got, expected);
}

TEST(SessionQueue, WaitingSendersGetInInTheOrderTheyCame) {
  net::io_context ctx;
  // With capacity 1 already filled, each sender parks; the poll after each spawn fixes the order
  // in which they start waiting.
  Queue q(ctx, 1);
  ASSERT_TRUE(q.tx.try_send(0));
  std::vector<std::shared_ptr<SendResult>> results;
  for (int i = 1; i <= 3; ++i) {
    results.push_back(std::make_shared<SendResult>());
    spawn(ctx.get_executor(), send_one(q.tx, i, results.back()), "sender");
    ctx.poll();
  }
  q.tx = {};
  auto got = std::make_shared<std::vector<int>>();
  run_to_end(ctx, recv_all(q.rx, got));
  EXPECT_EQ(*got, (std::vector<int>{0, 1, 2, 3}));
  for (const auto& r : results) EXPECT_TRUE(r->done && r->ok);
}

TEST(SessionQueue, ReceiverDrainsThenEndsWhenEverySenderIsGone) {
  net::io_context ctx;
  Queue q(ctx, 8);
  // This copy keeps the queue open after q.tx is dropped, so the writer must park instead of
  // ending.
  auto copy = q.tx;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(q.tx.try_send(i));
  q.tx = {};
  auto got = std::make_shared<std::vector<int>>();
  auto writer = spawn(ctx.get_executor(), recv_all(q.rx, got), "writer");
  ctx.poll();
  EXPECT_EQ(*got, (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(writer.finished());  // a copy still lives: the queue stays open
  ASSERT_TRUE(copy.try_send(3));
  ctx.poll();
  { auto last = std::move(copy); }
  ctx.run();
  EXPECT_TRUE(writer.finished());
  EXPECT_EQ(*got, (std::vector<int>{0, 1, 2, 3}));
}

// close() and dropping the receiver end the queue the same way: queued items
// are dropped, a sender that waits returns false instead of hanging, and every
// later send fails at once.
TEST(SessionQueue, ClosingReleasesWaitingSendersAndDropsQueuedItems) {
  for (bool drop_receiver : {false, true}) {
    SCOPED_TRACE(drop_receiver ? "receiver dropped" : "close()");
    net::io_context ctx;
    // Items are shared_ptrs so use_count shows whether the queue or the parked sender still holds
    // a copy.
    auto [tx, rx] = make_session_queue<std::shared_ptr<int>>(ctx.get_executor(), 2);
    auto tracked = std::make_shared<int>(1);
    ASSERT_TRUE(tx.try_send(tracked));
    ASSERT_TRUE(tx.try_send(tracked));
    auto waiting = std::make_shared<SendResult>();
    // The third send finds both places taken and parks.
    spawn(ctx.get_executor(), send_one(tx, tracked, waiting), "sender");
    ctx.poll();
    ASSERT_FALSE(waiting->done);
    EXPECT_FALSE(tx.closed());

    if (drop_receiver) {
      auto gone = std::move(rx);
    } else {
      rx.close();
    }
    ctx.run();
    EXPECT_TRUE(waiting->done);
    EXPECT_FALSE(waiting->ok);
    EXPECT_TRUE(tx.closed());
    EXPECT_EQ(tracked.use_count(), 1);  // nothing of the queue holds it any more
    EXPECT_FALSE(tx.try_send(tracked));
    // The send returns false without waiting, so run_to_end finishes as soon as the context has no
    // work.
    EXPECT_FALSE(run_to_end(ctx, tx.send(tracked)));
    if (!drop_receiver) {
      // Only in the close() case does rx still exist; a closed receiver yields nullopt.
      EXPECT_EQ(run_to_end(ctx, rx.recv()), std::nullopt);
    }
  }
}

TEST(SessionQueue, CancelledReceiveLosesNothing) {
  for (bool abort_first : {true, false}) {
    SCOPED_TRACE(abort_first ? "abort first" : "item first");
    PanicLines panics;
    net::io_context ctx;
    Queue q(ctx);
    auto got = std::make_shared<std::vector<int>>();
    auto writer = spawn(ctx.get_executor(), recv_all(q.rx, got), "writer");
    ctx.poll();  // parked in recv()
    // abort() only requests cancellation; it takes effect when the context next runs the writer.
    writer.abort();
    // When the abort is handled before any item exists, the writer cannot take anything, so both
    // items must stay queued for the second receiver.
    if (abort_first) ctx.poll();
    ASSERT_TRUE(q.tx.try_send(1));
    ASSERT_TRUE(q.tx.try_send(2));
    ctx.run();
    EXPECT_TRUE(writer.finished());
    q.tx = {};
    auto rest = std::make_shared<std::vector<int>>();
    // Collects what the aborted writer left, so together both vectors must hold 1 and 2 exactly
    // once.
    run_to_end(ctx, recv_all(q.rx, rest));
    std::vector<int> all = *got;
    all.insert(all.end(), rest->begin(), rest->end());
    EXPECT_EQ(all, (std::vector<int>{1, 2}));
    if (abort_first) {
      EXPECT_TRUE(got->empty());
    }
    EXPECT_TRUE(panics.lines().empty());
  }
}

TEST(SessionQueue, CancelledWaitingSendQueuesNothing) {
  PanicLines panics;
  net::io_context ctx;
  Queue q(ctx, 1);
  ASSERT_TRUE(q.tx.try_send(0));
  auto result = std::make_shared<SendResult>();
  auto sender = spawn(ctx.get_executor(), send_one(q.tx, 1, result), "sender");
  ctx.poll();
  // The parked send is cancelled by the following poll, before the receiver frees any room.
  sender.abort();
  ctx.poll();
  EXPECT_TRUE(sender.finished());
  EXPECT_FALSE(result->done);  // ended by the cancellation, not by a result
  q.tx = {};
  auto got = std::make_shared<std::vector<int>>();
  run_to_end(ctx, recv_all(q.rx, got));
  EXPECT_EQ(*got, std::vector<int>{0});
  EXPECT_TRUE(panics.lines().empty());
}

namespace {

net::awaitable<void> send_range(SessionSender<int> tx, int producer, int count) {
  for (int i = 0; i < count; ++i) {
    // Each item encodes producer and index, for example 200005 for producer 2, index 5. The order
    // check splits it again with / and %.
    bool ok = co_await tx.send(producer * 100000 + i);
    // Throwing would add a panic line, and the test requires none.
    if (!ok) throw std::runtime_error("send refused");
  }
}

}  // namespace

// Threads with blocking sends and tasks on the blocking pool fill a small queue
// that a task on the engine thread drains: nothing lost, each sender's order kept.
TEST(SessionQueue, SendersOnManyThreads) {
  constexpr int kEach = 300;
  PanicLines panics;
  Runtime rt(4);
  rt.start();
  // Capacity 4 against 1500 items makes the threads and tasks wait for room repeatedly.
  auto [tx, rx] = make_session_queue<int>(rt.executor(), 4);
  auto got = std::make_shared<std::vector<int>>();
  auto receiver = net::co_spawn(rt.executor(), recv_all(std::make_shared<SessionReceiver<int>>(std::move(rx)), got),
                                net::use_future);
  std::vector<std::thread> threads;
  for (int p = 0; p < 3; ++p)
    threads.emplace_back([tx, p]() mutable {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.blocking_send(p * 100000 + i));
    });
  for (int p = 3; p < 5; ++p) spawn(rt.pool_executor(), send_range(tx, p, kEach), "pool sender");
  // The queue ends, and recv_all's future becomes ready, only after the threads' and pool tasks'
  // copies are gone too.
  tx = {};
  for (auto& t : threads) t.join();
  ASSERT_EQ(receiver.wait_for(kHang), std::future_status::ready);
  ASSERT_EQ(got->size(), std::size_t(5 * kEach));
  std::map<int, int> next;
  // next[p] is the index expected next from producer p, so any gap or reordering within one
  // producer fails.
  for (int item : *got) EXPECT_EQ(item % 100000, next[item / 100000]++);
  EXPECT_TRUE(panics.lines().empty());
}

TEST(SessionQueue, BlockingSendWaitsForRoom) {
  net::io_context ctx;
  Queue q(ctx, 1);
  ASSERT_TRUE(q.tx.try_send(0));
  std::atomic<bool> sent{false};
  // The queue of capacity 1 is already full, so blocking_send blocks this thread until room
  // appears.
  std::thread producer([tx = q.tx, &sent]() mutable {
    EXPECT_TRUE(tx.blocking_send(1));
    sent = true;
  });
  std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(sent.load());
  // Receiving 0 frees the place, which lets the producer's blocking_send return; join then waits
  // for it.
  EXPECT_EQ(run_to_end(ctx, recv_one(q.rx)), 0);
  producer.join();
  EXPECT_TRUE(sent.load());
  EXPECT_EQ(run_to_end(ctx, recv_one(q.rx)), 1);
}

TEST(SessionQueue, CapacityMustBePositive) {
  net::io_context ctx;
  EXPECT_THROW(make_session_queue<int>(ctx.get_executor(), 0), std::invalid_argument);
}
