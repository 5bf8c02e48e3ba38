/*
 * Tests EventQueue in four ways: each producer's order is kept across threads, items queued before
 * close are still delivered, blocking_pop_for reports a value, a timeout or closed as distinct
 * outcomes, and an aborted pop takes nothing. Queues are passed by value into coroutines and
 * thread lambdas, and the tests rely on every copy reaching the same queue.
 */
#include "core/rt/event_queue.hpp"
#include "core/rt/spawn.hpp"
#include "tests/unit/rt/rt_fixture.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace zelto;
using namespace zelto::rt;
using namespace zelto::rt::testing;

namespace {

struct Item {
  int producer;
  int seq;
};

// Pops until `count` items arrived or the queue ended.
net::awaitable<std::vector<Item>> collect(EventQueue<Item> q, std::size_t count) {
  std::vector<Item> got;
  while (got.size() < count) {
    auto item = co_await q.pop();
    // An empty result means the queue is closed and has nothing left, so the loop stops here
    // instead of waiting for items that will never come.
    if (!item) break;
    got.push_back(*item);
  }
  co_return got;
}

// The results go into a shared vector so the test can still read them after the coroutine has
// ended or been aborted.
net::awaitable<void> pop_into(EventQueue<int> q, std::shared_ptr<std::vector<int>> got) {
  for (;;) {
    auto item = co_await q.pop();
    if (!item) co_return;
    got->push_back(*item);
  }
}

}  // namespace

TEST(EventQueue, KeepsEachProducersOrderAcrossThreads) {
  constexpr int kProducers = 4, kEach = 2000;
  Runtime rt;
  rt.start();
  EventQueue<Item> q;
  // The consumer is spawned before any producer starts, so its pops interleave with pushes from
  // four threads, 8000 items in all.
  auto consumer = net::co_spawn(rt.executor(), collect(q, kProducers * kEach), net::use_future);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([q, p]() mutable {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(q.push({p, i}));
    });
  for (auto& t : producers) t.join();
  ASSERT_EQ(consumer.wait_for(kHang), std::future_status::ready);
  auto got = consumer.get();
  ASSERT_EQ(got.size(), std::size_t(kProducers * kEach));
  // next[p] holds the seq expected from producer p. Producers may interleave freely, but producer
  // 2's third item, for example, must carry seq 2.
  std::vector<int> next(kProducers, 0);
  for (const auto& item : got) EXPECT_EQ(item.seq, next[item.producer]++) << "producer " << item.producer;
}

TEST(EventQueue, DeliversInPushOrderThenEndsAfterClose) {
  EventQueue<int> q;
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(q.push(i));
  EXPECT_FALSE(q.is_closed());
  q.close();
  EXPECT_TRUE(q.is_closed());
  EXPECT_FALSE(q.push(99));  // dropped
  // Queued items are still delivered, then the end.
  net::io_context ctx;
  auto got = std::make_shared<std::vector<int>>();
  run_to_end(ctx, pop_into(q, got));
  EXPECT_EQ(*got, (std::vector<int>{0, 1, 2, 3, 4}));
  // Once the queue is closed and drained, even a zero wait reports closed rather than a timeout.
  EXPECT_TRUE(q.blocking_pop_for(0ms).is_closed());
}

TEST(EventQueue, BlockingPopTellsValueTimeoutAndClosedApart) {
  EventQueue<int> q;
  // An open, empty queue waited on for 5ms reports a timeout.
  EXPECT_TRUE(q.blocking_pop_for(5ms).is_timed_out());
  q.push(1);
  auto got = q.blocking_pop_for(0ms);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got.value, 1);
  std::thread closer([q]() mutable {
    // The 2ms sleep lets the main thread park in blocking_pop_for first, so the close has to wake
    // it.
    std::this_thread::sleep_for(2ms);
    q.close();
  });
  EXPECT_TRUE(q.blocking_pop_for(kHang).is_closed());  // woken by the close
  closer.join();
}

// An item is taken only by a pop that returns it: whether the cancellation or
// the item reaches the waiting consumer first, the item is delivered once.
TEST(EventQueue, CancelledPopTakesNothing) {
  for (bool abort_first : {true, false}) {
    SCOPED_TRACE(abort_first ? "abort first" : "item first");
    PanicLines panics;
    net::io_context ctx;
    EventQueue<int> q;
    auto got = std::make_shared<std::vector<int>>();
    auto consumer = spawn(ctx.get_executor(), pop_into(q, got), "consumer");
    ctx.poll();  // parked in pop()
    consumer.abort();
    // Polling here lets the abort finish before the push. Without it, the abort and the item race
    // inside run().
    if (abort_first) ctx.poll();
    q.push(7);
    ctx.run();
    EXPECT_TRUE(consumer.finished());
    auto rest = q.blocking_pop_for(0ms);
    if (abort_first) {
      EXPECT_TRUE(got->empty());
      EXPECT_EQ(rest.value, 7);
    } else {
      // Either the consumer got 7 or it is still queued, but never both and never neither.
      EXPECT_EQ(got->size() + (rest.has_value() ? 1 : 0), 1u);
    }
    EXPECT_TRUE(panics.lines().empty());
  }
}
