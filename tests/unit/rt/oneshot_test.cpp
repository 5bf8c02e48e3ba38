/*
 * Tests the channel that make_oneshot returns. Each of three starting states (sent, sender
 * dropped, pending) is received through recv_for, blocking_recv_for and recv and must give the
 * matching status. Other tests check that the sender sees the receiver go, that a send after a
 * timeout releases its value with the channel, and that waiters are woken from other threads.
 */
#include "core/rt/oneshot.hpp"
#include "core/rt/spawn.hpp"
#include "tests/unit/rt/rt_fixture.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

using namespace zelto;
using namespace zelto::rt;
using namespace zelto::rt::testing;

namespace {

enum class Start { sent, dropped, pending };

struct Channel {
  OneShotSender<int> tx;
  OneShotReceiver<int> rx;
  // With sent, 5 is sent before anyone receives. With dropped, the sender is replaced by an empty
  // one. With pending, both ends stay live with nothing sent.
  explicit Channel(Start start) {
    auto [t, r] = make_oneshot<int>();
    tx = std::move(t);
    rx = std::move(r);
    if (start == Start::sent) {
      EXPECT_TRUE(tx.send(5));
    }
    if (start == Start::dropped) tx = {};
  }
};

// The receiver is owned through a shared_ptr so it outlives the coroutine while that coroutine
// runs on the runtime's executor.
net::awaitable<std::optional<int>> recv_on(std::shared_ptr<OneShotReceiver<int>> rx) { co_return co_await rx->recv(); }

}  // namespace

TEST(OneShot, EveryReceiveTellsValueClosedAndTimeoutApart) {
  struct Case {
    const char* name;
    Start start;
    RecvStatus expected;
  } cases[] = {
      {"value sent before anyone waits is kept", Start::sent, RecvStatus::value},
      {"sender dropped without sending", Start::dropped, RecvStatus::closed},
      {"nothing yet", Start::pending, RecvStatus::timed_out},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::io_context ctx;
    {
      Channel ch(c.start);
      auto got = run_to_end(ctx, ch.rx.recv_for(10ms));
      EXPECT_EQ(got.status, c.expected);
      if (c.expected == RecvStatus::value) {
        EXPECT_EQ(got.value, 5);
      } else {
        EXPECT_FALSE(got.value.has_value());
      }
    }
    {
      Channel ch(c.start);
      auto got = ch.rx.blocking_recv_for(10ms);
      EXPECT_EQ(got.status, c.expected);
      if (c.expected == RecvStatus::value) {
        EXPECT_EQ(got.value, 5);
      }
    }
    if (c.start != Start::pending) {  // recv() has no time limit
      Channel ch(c.start);
      auto got = run_to_end(ctx, ch.rx.recv());
      EXPECT_EQ(got.has_value(), c.expected == RecvStatus::value);
      // The value is taken once; afterwards the channel reads as closed.
      EXPECT_EQ(run_to_end(ctx, ch.rx.recv()), std::nullopt);
    }
  }
}

TEST(OneShot, SenderSeesTheReceiverGo) {
  auto [tx, rx] = make_oneshot<int>();
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  // Once the receiver is destroyed, send refuses the value.
  EXPECT_FALSE(tx.send(1));

  auto [tx2, rx2] = make_oneshot<int>();
  EXPECT_TRUE(tx2.send(1));
  EXPECT_FALSE(tx2.send(2));  // one shot: spent
  EXPECT_EQ(rx2.blocking_recv_for(0ms).value, 1);
}

TEST(OneShot, LateSendAfterTimeoutIsHarmless) {
  auto tracked = std::make_shared<int>(9);
  net::io_context ctx;
  {
    auto [tx, rx] = make_oneshot<std::shared_ptr<int>>();
    EXPECT_TRUE(run_to_end(ctx, rx.recv_for(5ms)).is_timed_out());
    // The receiver still exists: the late value is accepted and dropped with it.
    EXPECT_TRUE(tx.send(tracked));
    // A count of 2 means the channel holds a copy of the value beside tracked.
    EXPECT_EQ(tracked.use_count(), 2);
  }
  // Both ends have left scope, so the unread value was released with the channel.
  EXPECT_EQ(tracked.use_count(), 1);
  {
    auto [tx, rx] = make_oneshot<std::shared_ptr<int>>();
    EXPECT_TRUE(rx.blocking_recv_for(1ms).is_timed_out());
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send(tracked));  // the waiter gave up and went away
    // A refused send keeps no copy of the value.
    EXPECT_EQ(tracked.use_count(), 1);
  }
}

TEST(OneShot, WaitingReceiverIsWokenFromAnotherThread) {
  Runtime rt;
  rt.start();
  for (int round = 0; round < 100; ++round) {
    auto [tx, rx] = make_oneshot<int>();
    auto shared_rx = std::make_shared<OneShotReceiver<int>>(std::move(rx));
    // Rounds 3, 7, 11 and so on drop the sender. Odd rounds delay 200µs so the receiver is usually
    // already waiting, and even rounds race the send against recv.
    bool drop = round % 4 == 3;
    // tx is captured by reference. This is safe only because the thread is joined before the
    // round's pair goes out of scope.
    std::thread other([&tx, round, drop] {
      if (round % 2) std::this_thread::sleep_for(std::chrono::microseconds(200));
      if (drop) tx = {};
      else tx.send(round);
    });
    auto got = run_on(rt.executor(), recv_on(shared_rx));
    other.join();
    if (drop) {
      EXPECT_EQ(got, std::nullopt);
    } else {
      EXPECT_EQ(got, round);
    }
  }
}

TEST(OneShot, BlockingReceiveOnAThreadGetsAValueFromATask) {
  Runtime rt;
  rt.start();
  auto [tx, rx] = make_oneshot<std::string>();
  // The send runs as a handler on the runtime while the test thread blocks in blocking_recv_for.
  net::post(rt.executor(), [tx = std::make_shared<OneShotSender<std::string>>(std::move(tx))] { tx->send("ok"); });
  auto got = rx.blocking_recv_for(kHang);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got.value, "ok");
}
