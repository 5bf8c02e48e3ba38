// The runtime's end: suspended tasks are destroyed while the pools they hand
// their last work to still exist, and jobs that outlive the runtime post to
// it harmlessly.
#include "core/rt/outside.hpp"
#include "core/rt/runtime.hpp"
#include "core/rt/spawn.hpp"
#include "tests/support/gate.hpp"
#include "tests/support/program_place.hpp"
#include "tests/unit/rt/rt_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace zelto;
using namespace zelto::rt;
using namespace zelto::rt::testing;

namespace {

bool soon(const std::function<bool()>& done) { return test::wait_until(done, kHang); }

// Held by a suspended task: on its way out it hands work to both pools, as a
// partial file's removal does.
struct LastWork {
  LastWork(OutsideWork* o, Executor p, std::shared_ptr<std::atomic<int>> h)
      : outside(o), pool(std::move(p)), handed(std::move(h)) {}
  LastWork(const LastWork&) = delete;
  LastWork& operator=(const LastWork&) = delete;
  OutsideWork* outside;
  Executor pool;
  std::shared_ptr<std::atomic<int>> handed;
  ~LastWork() {
    outside->let_go("folder:/tmp", [h = handed] { ++*h; });
    net::post(pool, [h = handed] { *h += 10; });
  }
};

net::awaitable<void> wait_forever(std::shared_ptr<LastWork> last) {
  auto [tx, rx] = make_oneshot<int>();
  co_await rx.recv();  // tx stays in this frame: never sent
  (void)last;
}

}  // namespace

TEST(Runtime, ASuspendedTaskIsDestroyedWhileThePoolsStillExist) {
  auto handed = std::make_shared<std::atomic<int>>(0);
  {
    auto rt = std::make_unique<Runtime>(1);
    rt->start();
    auto last = std::make_shared<LastWork>(&rt->outside(), rt->pool_executor(), handed);
    spawn(rt->executor(), wait_forever(std::move(last)), "forever");
    rt.reset();
  }
  // The removal still runs (the pool was closed: on a thread of its own);
  // the blocking pool's work is dropped with the runtime, never run on it.
  EXPECT_TRUE(soon([&] { return handed->load() == 1; })) << "handed: " << handed->load();
}

TEST(Runtime, JobsThatOutliveItPostToItHarmlessly) {
  auto gate = std::make_shared<test::Gate>();
  auto ran = std::make_shared<std::atomic<int>>(0);
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto rt = std::make_unique<Runtime>(1);
  rt->start();
  Executor engine = rt->lasting_executor();
  Executor pool = rt->pool_executor();
  // While the runtime lives, both run what is posted.
  net::post(engine, [ran] { ++*ran; });
  net::post(pool, [ran] { ++*ran; });
  ASSERT_TRUE(soon([&] { return ran->load() == 2; }));
  rt->outside().start("folder:/mnt/stuck", [gate, engine, pool, ran, done] {
    gate->wait();
    net::post(engine, [ran] { *ran += 100; });
    net::post(pool, [ran] { *ran += 100; });
    done->store(true);
  });
  ASSERT_TRUE(gate->reached(1));
  rt.reset();
  gate->open();
  ASSERT_TRUE(soon([&] { return done->load(); }));
  EXPECT_EQ(ran->load(), 2);
}
