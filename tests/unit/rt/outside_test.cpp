// The outside pool: a place that stops answering holds only the jobs that
// asked it; the pool's bounds refuse commands instead of holding them; the
// sessions' blocking pool and the outside pool never wait on each other; a
// job stuck past the runtime's end does no harm.
#include "core/rt/blocking.hpp"
#include "core/rt/outside.hpp"
#include "core/rt/spawn.hpp"
#include "tests/support/gate.hpp"
#include "tests/unit/rt/rt_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace zelto;
using namespace zelto::rt;
using namespace zelto::rt::testing;

namespace {

using test::Gate;

// Waits until `done` holds, checking now and then.
template <class F>
bool eventually(F done) {
  const auto until = std::chrono::steady_clock::now() + kHang;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

const Place STUCK{"folder:/mnt/stuck", "文档"};
const Place OTHER{"folder:/home", "主文件夹"};

OutsideWork::Options small(std::size_t threads, std::size_t per_place, std::size_t waiting) {
  OutsideWork::Options o;
  o.threads = threads;
  o.per_place = per_place;
  o.waiting_per_place = waiting;
  return o;
}

}  // namespace

TEST(OutsideWork, AStuckPlaceHoldsOnlyTheJobsThatAskedIt) {
  OutsideWork work(small(16, 2, 3));
  auto gate = std::make_shared<Gate>();
  std::atomic<int> stuck_done{0};
  auto stuck = [gate, &stuck_done] {
    gate->wait();
    ++stuck_done;
  };
  // Its share runs and hangs; the next ones wait behind it, up to their
  // limit; the one after is refused at once.
  std::vector<OutsideWork::Start> starts;
  for (int i = 0; i < 6; ++i) starts.push_back(work.try_start(STUCK.key, stuck));
  using S = OutsideWork::Start;
  EXPECT_EQ(starts, (std::vector<S>{S::started, S::started, S::waiting, S::waiting, S::waiting, S::place_full}));
  ASSERT_TRUE(gate->reached(2));
  EXPECT_EQ(work.load(STUCK.key), 5u);

  // Other places go on, many at once.
  std::atomic<int> other_done{0};
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(work.try_start(OTHER.key + std::to_string(i), [&other_done] { ++other_done; }), S::started);
  EXPECT_TRUE(eventually([&] { return other_done == 10; }));
  EXPECT_EQ(stuck_done, 0);

  // A quit's wait for what is left ends by its limit.
  EXPECT_FALSE(work.wait_idle(20ms));

  // Released, every job that was taken runs, the waiting ones included.
  gate->open();
  EXPECT_TRUE(work.wait_idle(kHang));
  EXPECT_EQ(stuck_done, 5);
  EXPECT_EQ(work.load(STUCK.key), 0u);
}

TEST(OutsideWork, AtItsThreadBoundCommandsAreRefusedAndLanesWait) {
  OutsideWork work(small(3, 8, 8));
  auto gate = std::make_shared<Gate>();
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(work.try_start("place:" + std::to_string(i), [gate] { gate->wait(); }), OutsideWork::Start::started);
  ASSERT_TRUE(gate->reached(3));
  // A command for a fourth place: refused, not held.
  EXPECT_EQ(work.try_start("place:new", [] {}), OutsideWork::Start::all_busy);
  // A lane's step for it: taken, and run once a thread is free.
  std::atomic<bool> lane_ran{false};
  work.start("place:new", [&lane_ran] { lane_ran = true; });
  EXPECT_EQ(work.counts().waiting, 1u);
  EXPECT_FALSE(lane_ran);
  gate->open();
  EXPECT_TRUE(work.wait_idle(kHang));
  EXPECT_TRUE(lane_ran);
}

TEST(OutsideWork, IdleThreadsEndAndComeBackWhenNeeded) {
  OutsideWork::Options o = small(8, 8, 0);
  o.idle = 20ms;
  OutsideWork work(o);
  std::atomic<int> ran{0};
  for (int i = 0; i < 4; ++i) work.try_start("p" + std::to_string(i), [&ran] { ++ran; });
  EXPECT_TRUE(eventually([&] { return ran == 4; }));
  EXPECT_TRUE(eventually([&] { return work.counts().threads == 0; }));
  EXPECT_EQ(work.try_start("p", [&ran] { ++ran; }), OutsideWork::Start::started);
  EXPECT_TRUE(eventually([&] { return ran == 5; }));
}

TEST(OutsideWork, ClosingDropsWhatWaitsAndLeavesRunningJobsToEnd) {
  auto gate = std::make_shared<Gate>();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto dropped_ran = std::make_shared<std::atomic<bool>>(false);
  {
    OutsideWork work(small(4, 1, 4));
    work.try_start(STUCK.key, [gate, ended] {
      gate->wait();
      ended->store(true);
    });
    ASSERT_TRUE(gate->reached(1));
    EXPECT_EQ(work.try_start(STUCK.key, [dropped_ran] { dropped_ran->store(true); }), OutsideWork::Start::waiting);
    // The pool goes while its job is stuck: nothing waits for it.
  }
  gate->open();
  EXPECT_TRUE(eventually([&] { return ended->load(); }));
  EXPECT_FALSE(dropped_ran->load());
}

TEST(OutsideWork, ItsExecutorRunsALanesStepsForItsPlace) {
  OutsideWork work(small(8, 1, 0));
  auto gate = std::make_shared<Gate>();
  work.try_start(STUCK.key, [gate] { gate->wait(); });
  ASSERT_TRUE(gate->reached(1));
  std::atomic<int> steps{0};
  Executor other = work.executor(OTHER.key);
  Executor stuck = work.executor(STUCK.key);
  net::post(other, [&steps] { ++steps; });
  net::post(stuck, [&steps] { steps += 10; });
  EXPECT_TRUE(eventually([&] { return steps == 1; }));
  EXPECT_EQ(work.load(STUCK.key), 2u);  // the post waits behind the stuck job
  gate->open();
  EXPECT_TRUE(eventually([&] { return steps == 11; }));
}

namespace {

net::awaitable<std::thread::id> engine_id() { co_return std::this_thread::get_id(); }

net::awaitable<std::string> outside_value(Place place, std::shared_ptr<Gate> gate) {
  auto job = [gate] {
    if (gate) gate->wait();
    return std::string("done");
  };
  co_return co_await run_outside(std::move(place), std::move(job));
}

net::awaitable<std::string> outside_failure() {
  auto job = []() -> int { throw Error("磁盘已满"); };
  try {
    co_await run_outside(OTHER, std::move(job));
  } catch (const Error& e) {
    co_return e.what();
  }
  co_return "no error";
}

// The text the task sees, or "done".
net::awaitable<std::string> outside_text(Place place, std::shared_ptr<Gate> gate, std::optional<Duration> give_up) {
  auto job = [gate] {
    if (gate) gate->wait();
    return std::string("done");
  };
  try {
    co_return co_await run_outside(std::move(place), std::move(job), give_up);
  } catch (const OutsideBusy& e) {
    co_return std::string("busy: ") + e.what();
  } catch (const PlaceSilent& e) {
    co_return std::string("silent: ") + e.what();
  }
}

net::awaitable<std::thread::id> blocking_id() {
  auto job = [] { return std::this_thread::get_id(); };
  co_return co_await run_blocking(std::move(job));
}

net::awaitable<void> hold_blocking(std::shared_ptr<Gate> gate) {
  auto job = [gate] { gate->wait(); };
  co_await run_blocking(std::move(job));
}

}  // namespace

TEST(RunOutside, GivesTheResultOrTheErrorOnTheTasksOwnThread) {
  Runtime rt(2);
  rt.start();
  EXPECT_EQ(run_on(rt.executor(), outside_value(OTHER, nullptr)), "done");
  EXPECT_EQ(run_on(rt.executor(), outside_failure()), "磁盘已满");
}

TEST(RunOutside, AnswersEachWayThatAStuckPlaceEnds) {
  OutsideWork::Options o = small(16, 1, 1);
  Runtime rt(2, o);
  rt.start();
  auto gate = std::make_shared<Gate>();
  // One runs into the stuck place, one waits behind it, a third is refused.
  auto first = net::co_spawn(rt.executor(), outside_text(STUCK, gate, std::nullopt), net::use_future);
  ASSERT_TRUE(gate->reached(1));
  auto second = net::co_spawn(rt.executor(), outside_text(STUCK, gate, std::nullopt), net::use_future);
  EXPECT_TRUE(eventually([&] { return rt.outside().load(STUCK.key) == 2; }));
  EXPECT_EQ(run_on(rt.executor(), outside_text(STUCK, gate, std::nullopt)),
            "busy: 「文档」没有响应，已有 2 项操作在等待它，请稍后再试");
  // With a time to give up: the caller is answered, the job goes on alone.
  auto other_gate = std::make_shared<Gate>();
  EXPECT_EQ(run_on(rt.executor(), outside_text(OTHER, other_gate, 30ms)),
            "silent: 无法访问「主文件夹」：1 秒内没有响应");
  other_gate->open();
  EXPECT_TRUE(eventually([&] { return rt.outside().load(OTHER.key) == 0; }));
  gate->open();
  EXPECT_EQ(first.get(), "done");
  EXPECT_EQ(second.get(), "done");
}

TEST(RunOutside, TheBlockingPoolAndTheOutsidePoolNeverWaitOnEachOther) {
  Runtime rt(1, small(4, 4, 0));
  rt.start();
  const std::thread::id engine = run_on(rt.executor(), engine_id());
  const std::thread::id blocking = run_on(rt.executor(), blocking_id());

  // The blocking pool's only thread held: outside work runs.
  auto held = std::make_shared<Gate>();
  spawn(rt.executor(), hold_blocking(held), "hold");
  ASSERT_TRUE(held->reached(1));
  EXPECT_EQ(run_on(rt.executor(), outside_value(OTHER, nullptr)), "done");
  held->open();

  // Every outside thread held: the blocking pool and the engine go on.
  auto stuck = std::make_shared<Gate>();
  std::vector<std::future<std::string>> hung;
  for (int i = 0; i < 4; ++i)
    hung.push_back(net::co_spawn(rt.executor(), outside_value(Place{"p" + std::to_string(i), "p"}, stuck), net::use_future));
  ASSERT_TRUE(stuck->reached(4));
  EXPECT_EQ(run_on(rt.executor(), blocking_id()), blocking);
  EXPECT_EQ(run_on(rt.executor(), engine_id()), engine);
  EXPECT_EQ(run_on(rt.executor(), outside_text(Place{"p9", "声音服务"}, nullptr, std::nullopt)),
            "busy: 同时等待外部响应的操作太多，请稍后再试");
  stuck->open();
  for (auto& f : hung) EXPECT_EQ(f.get(), "done");
}

TEST(RunOutside, ARuntimeEndsWhileAJobIsStuckAndTheJobEndsLaterUnharmed) {
  auto gate = std::make_shared<Gate>();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  {
    Runtime rt(1, small(4, 1, 2));
    rt.start();
    auto job = [gate, ended] {
      gate->wait();
      ended->store(true);
      return 1;
    };
    auto task = [](std::function<int()> job) -> net::awaitable<void> { co_await run_outside(STUCK, std::move(job)); };
    spawn(rt.executor(), task(job), "stuck");
    ASSERT_TRUE(gate->reached(1));
    // One more waits behind it: dropped with the pool, unrun.
    spawn(rt.executor(), task([] { return 2; }), "behind");
    EXPECT_TRUE(eventually([&] { return rt.outside().load(STUCK.key) == 2; }));
    rt.stop();
    rt.join();
  }
  gate->open();
  EXPECT_TRUE(eventually([&] { return ended->load(); }));
}

// A caller that has its answer and asks again at once is never refused for
// the job it was answered by, at each bound that refuses. The thread that
// answered is held after handing over the answer, where it would still have
// counted the job had it handed the answer over first.
TEST(RunOutside, AnAnsweredJobNoLongerCountsAgainstAnyBound) {
  struct Case {
    const char* bound;
    std::size_t threads, per_place, waiting;
    Place again;  // where the caller asks next
    int asks;     // how many at once
  };
  const Place B{"folder:/srv", "共享"};
  const Case cases[] = {
      {"the pool's threads", 1, 1, 0, B, 1},
      {"its place's share", 8, 1, 0, OTHER, 1},
      {"its place's share and queue", 8, 1, 1, OTHER, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bound);
    auto held = std::make_shared<Gate>();
    OutsideWork::Options o = small(c.threads, c.per_place, c.waiting);
    o.stage = [held](OutsideWork::JobStage s) {
      if (s == OutsideWork::JobStage::answered) held->wait();
    };
    Runtime rt(1, o);
    rt.start();
    EXPECT_EQ(run_on(rt.executor(), outside_text(OTHER, nullptr, std::nullopt)), "done");
    std::vector<std::future<std::string>> again;
    for (int i = 0; i < c.asks; ++i)
      again.push_back(net::co_spawn(rt.executor(), outside_text(c.again, nullptr, std::nullopt), net::use_future));
    // A refusal would come at once; taken jobs wait for the held thread.
    EXPECT_TRUE(eventually([&] { return rt.outside().load(c.again.key) == static_cast<std::size_t>(c.asks); }));
    held->open();
    for (auto& f : again) EXPECT_EQ(f.get(), "done");
    rt.stop();
    rt.join();
  }
}

// The other side of it: while a job still counts against its place, its
// caller has no answer. Held there, a caller that gives up hears that the
// place is silent, not the job's result.
TEST(RunOutside, NoCallerIsAnsweredWhileItsJobStillCounts) {
  auto held = std::make_shared<Gate>();
  OutsideWork::Options o = small(4, 1, 0);
  o.stage = [held](OutsideWork::JobStage s) {
    if (s == OutsideWork::JobStage::returned) held->wait();
  };
  Runtime rt(1, o);
  rt.start();
  EXPECT_EQ(run_on(rt.executor(), outside_text(OTHER, nullptr, 50ms)), "silent: 无法访问「主文件夹」：1 秒内没有响应");
  EXPECT_EQ(rt.outside().load(OTHER.key), 1u);
  held->open();
  EXPECT_TRUE(eventually([&] { return rt.outside().load(OTHER.key) == 0; }));
  EXPECT_EQ(run_on(rt.executor(), outside_text(OTHER, nullptr, std::nullopt)), "done");
}

namespace {

// A job that answers `steps` times, `pause` apart, then waits at `after`
// (when given) before it returns.
net::awaitable<std::string> outside_steps(int steps, std::chrono::milliseconds pause, std::shared_ptr<Gate> after,
                                          Duration silence) {
  auto job = [steps, pause, after] {
    for (int i = 0; i < steps; ++i) {
      std::this_thread::sleep_for(pause);
      heard();
    }
    if (after) after->wait();
    return std::string("done");
  };
  try {
    co_return co_await run_outside(OTHER, std::move(job), silence);
  } catch (const PlaceSilent& e) {
    co_return std::string("silent: ") + e.what();
  }
}

}  // namespace

// Slow is not silent: a give-up counts the time since the place last
// answered, never the length of the step.
TEST(RunOutside, GivesUpOnAPlacesSilenceNeverOnALongStep) {
  const Duration silence = 200ms;
  struct Case {
    const char* shape;
    int steps;
    std::chrono::milliseconds pause;
    bool then_silent;
    const char* expected;
  };
  const Case cases[] = {
      {"answers every 20 ms for four silences", 40, 20ms, false, "done"},
      {"answers a few times, then no more", 5, 20ms, true, "silent: 无法访问「主文件夹」：1 秒内没有响应"},
      {"never answers after it starts", 0, 0ms, true, "silent: 无法访问「主文件夹」：1 秒内没有响应"},
  };
  Runtime rt(1, small(8, 4, 0));
  rt.start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shape);
    auto after = c.then_silent ? std::make_shared<Gate>() : nullptr;
    EXPECT_EQ(run_on(rt.executor(), outside_steps(c.steps, c.pause, after, silence)), c.expected);
    if (after) after->open();
    EXPECT_TRUE(eventually([&] { return rt.outside().load(OTHER.key) == 0; }));
  }
}

namespace {

// A result that records where it was let go of.
struct Witness {
  std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::thread::id> where = std::make_shared<std::thread::id>();
  std::shared_ptr<std::thread::id> made_on = std::make_shared<std::thread::id>();
};

struct LateResult {
  Witness w;
  bool live = true;
  explicit LateResult(Witness witness) : w(std::move(witness)) {}
  LateResult(LateResult&& o) noexcept : w(o.w), live(o.live) { o.live = false; }
  LateResult& operator=(LateResult&&) = delete;
  ~LateResult() {
    if (!live) return;
    *w.where = std::this_thread::get_id();
    w.gone->store(true);
  }
};

net::awaitable<std::string> outside_late(std::shared_ptr<Gate> gate, Witness w, std::optional<Duration> silence) {
  auto job = [gate, w] {
    *w.made_on = std::this_thread::get_id();
    gate->wait();
    return LateResult(w);
  };
  try {
    LateResult r = co_await run_outside(STUCK, std::move(job), silence);
    co_return "answered";
  } catch (const PlaceSilent& e) {
    co_return std::string("silent: ") + e.what();
  }
}

// A task whose answer nobody reads.
net::awaitable<void> unheard(net::awaitable<std::string> task) { co_await std::move(task); }

// A runtime whose task waits on a job held at `gate` for a LateResult.
std::unique_ptr<Runtime> asking_late(std::shared_ptr<Gate> gate, Witness w) {
  auto rt = std::make_unique<Runtime>(1, small(8, 4, 0));
  rt->start();
  spawn(rt->executor(), unheard(outside_late(gate, std::move(w), std::nullopt)), "late");
  EXPECT_TRUE(gate->reached(1));
  return rt;
}

}  // namespace

// A result that comes after its asker gave up belongs to nobody: it is
// destroyed on its place's thread, never on the engine thread, however the
// asker stopped waiting.
TEST(RunOutside, ALateResultIsLetGoOfOnItsPlace) {
  {
    SCOPED_TRACE("the asker gave up on the place's silence");
    Runtime rt(1, small(8, 4, 0));
    rt.start();
    const std::thread::id engine = run_on(rt.executor(), engine_id());
    auto gate = std::make_shared<Gate>();
    Witness w;
    EXPECT_EQ(run_on(rt.executor(), outside_late(gate, w, 50ms)), "silent: 无法访问「文档」：1 秒内没有响应");
    EXPECT_FALSE(w.gone->load());
    gate->open();
    ASSERT_TRUE(eventually([&] { return w.gone->load(); }));
    EXPECT_NE(*w.where, engine);
    EXPECT_EQ(*w.where, *w.made_on);
  }
  {
    SCOPED_TRACE("the answer came, but the asking task was destroyed with its runtime before it resumed");
    auto gate = std::make_shared<Gate>();
    Witness w;
    auto rt = asking_late(gate, w);
    rt->stop();
    rt->join();
    gate->open();
    // Answered into a task that will never run again.
    ASSERT_TRUE(eventually([&] { return rt->outside().load(STUCK.key) == 0; }));
    EXPECT_FALSE(w.gone->load());
    rt.reset();
    ASSERT_TRUE(eventually([&] { return w.gone->load(); }));
    EXPECT_NE(*w.where, std::this_thread::get_id());
  }
  {
    SCOPED_TRACE("the asking task was destroyed with its runtime before the answer came");
    auto gate = std::make_shared<Gate>();
    Witness w;
    auto rt = asking_late(gate, w);
    rt.reset();
    EXPECT_FALSE(w.gone->load());
    gate->open();
    ASSERT_TRUE(eventually([&] { return w.gone->load(); }));
    EXPECT_EQ(*w.where, *w.made_on);
  }
}

// What is let go of after the pool closed still goes, on a thread of its own.
TEST(OutsideWork, WhatIsLetGoOfAfterCloseStillGoesElsewhere) {
  OutsideWork work(small(8, 1, 0));
  auto gate = std::make_shared<Gate>();
  work.try_start(STUCK.key, [gate] { gate->wait(); });
  ASSERT_TRUE(gate->reached(1));
  auto ran = std::make_shared<std::atomic<int>>(0);
  auto where = std::make_shared<std::thread::id>();
  // One waits behind the stuck job when the pool closes; one comes after.
  work.let_go(STUCK.key, [ran] { ++*ran; });
  work.close();
  work.let_go(STUCK.key, [ran, where] {
    *where = std::this_thread::get_id();
    ++*ran;
  });
  EXPECT_TRUE(eventually([&] { return ran->load() == 2; }));
  EXPECT_NE(*where, std::this_thread::get_id());
  gate->open();
}

// --- who asks: a device's share, and the user's room ------------------------

namespace {

// A pool small enough to fill: devices together run 8 jobs (12 - 4), 4 for
// one place (5 - 1) and wait 6 behind one (8 - 2); one device runs 4 in all
// and 2 for one place, waits 3 behind one, holds 8 in all and runs 1 large
// job at a time.
OutsideWork::Options shared_pool() {
  OutsideWork::Options o = small(12, 5, 8);
  o.user_threads = 4;
  o.user_per_place = 1;
  o.user_waiting_per_place = 2;
  o.device_threads = 4;
  o.device_jobs = 8;
  o.device_per_place = 2;
  o.device_waiting_per_place = 3;
  o.device_large_jobs = 1;
  return o;
}

using S = OutsideWork::Start;

// Jobs asked one after the other by one asker ("" is the user), and how the
// pool takes each.
struct Asks {
  std::string who;
  std::vector<std::string> places;
  std::vector<S> expected;
  bool large = false;
};

std::vector<std::string> spread(const std::string& prefix, int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}
std::vector<std::string> same(const std::string& place, int n) { return std::vector<std::string>(n, place); }

}  // namespace

// Whatever devices send, each is held to its share, they are held together
// to theirs, and the user's commands find the room that is left them.
TEST(OutsideWork, ADeviceHasItsShareAndTheUserKeepsRoomNoDeviceTakes) {
  const S s = S::started, w = S::waiting, busy = S::device_busy, full = S::place_full, all = S::all_busy;
  struct Case {
    const char* shape;
    std::vector<Asks> asks;
  };
  const Case cases[] = {
      {"one device over more places than its threads",
       {{"A", spread("p", 0, 10), {s, s, s, s, busy, busy, busy, busy, busy, busy}},
        {"", {"p0", "p9", "q"}, {s, s, s}}}},
      {"one device in one place",
       {{"A", same("P", 8), {s, s, w, w, w, busy, busy, busy}}, {"", same("P", 3), {s, s, s}}}},
      {"two devices in one place each have their share; the user has one running and two waiting",
       {{"A", same("P", 5), {s, s, w, w, w}},
        {"B", same("P", 5), {s, s, w, w, w}},
        {"C", same("P", 1), {full}},
        {"", same("P", 4), {s, w, w, full}}}},
      {"devices together at their share of the threads",
       {{"A", spread("p", 0, 4), {s, s, s, s}},
        {"B", spread("p", 4, 8), {s, s, s, s}},
        {"C", {"p8"}, {all}},
        {"", spread("u", 0, 5), {s, s, s, s, all}}}},
      {"a device's jobs in all",
       {{"A", same("p0", 5), {s, s, w, w, w}}, {"A", same("p1", 5), {s, s, w, busy, busy}}, {"", same("p0", 1), {s}}}},
      {"a device's large jobs run one at a time, its others beside them",
       {{"A", {"P", "Q", "Q", "Q", "Q"}, {s, w, w, w, busy}, true}, {"A", {"Q"}, {s}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shape);
    OutsideWork work(shared_pool());
    auto gate = std::make_shared<Gate>();
    auto ran = std::make_shared<std::atomic<int>>(0);
    int taken = 0;
    for (const Asks& a : c.asks) {
      std::vector<S> got;
      for (const std::string& place : a.places) {
        const S start = work.try_start(place, [gate, ran] {
          gate->wait();
          ++*ran;
        }, nullptr, Asker{a.who, a.large});
        got.push_back(start);
        taken += OutsideWork::taken(start);
      }
      EXPECT_EQ(got, a.expected) << "asked by " << (a.who.empty() ? "the user" : a.who);
    }
    // Released, every job that was taken runs, the waiting ones as their
    // shares free.
    gate->open();
    EXPECT_TRUE(work.wait_idle(kHang));
    EXPECT_EQ(ran->load(), taken);
    for (const char* device : {"A", "B", "C"}) EXPECT_EQ(work.device_load(device), 0u) << device;
  }
}

TEST(OutsideWork, TheRefusalsSayWhoseShareIsFull) {
  OutsideWork work(shared_pool());
  const Asker phone{"A", false};
  EXPECT_EQ(work.refusal_text(STUCK, S::device_busy, phone), "这台设备同时请求的操作太多，请稍后再试");
  // The place's share as the asker's side may hold it: the devices' 4 + 6,
  // the user's whole 5 + 8.
  EXPECT_EQ(work.refusal_text(STUCK, S::place_full, phone), "「文档」没有响应，已有 10 项操作在等待它，请稍后再试");
  EXPECT_EQ(work.refusal_text(STUCK, S::place_full), "「文档」没有响应，已有 13 项操作在等待它，请稍后再试");
  EXPECT_EQ(work.refusal_text(STUCK, S::all_busy, phone), "同时等待外部响应的操作太多，请稍后再试");
}

namespace {

net::awaitable<std::string> asked_by(Asker who, std::shared_ptr<Gate> gate) {
  auto job = [gate] {
    gate->wait();
    return std::string("done");
  };
  try {
    co_return co_await run_outside(STUCK, std::move(job), std::nullopt, std::move(who));
  } catch (const OutsideBusy& e) {
    co_return std::string("busy: ") + e.what();
  }
}

}  // namespace

// A device's request beyond its share is answered busy through run_outside,
// in the device's words; the user's command in the same place runs.
TEST(RunOutside, ADeviceBeyondItsShareIsAnsweredBusyAndTheUserIsNot) {
  Runtime rt(1, shared_pool());
  rt.start();
  auto gate = std::make_shared<Gate>();
  const Asker phone{"A", false};
  std::vector<std::future<std::string>> held;
  for (int i = 0; i < 5; ++i) held.push_back(net::co_spawn(rt.executor(), asked_by(phone, gate), net::use_future));
  EXPECT_TRUE(eventually([&] { return rt.outside().device_load("A") == 5; }));
  EXPECT_EQ(run_on(rt.executor(), asked_by(phone, gate)), "busy: 这台设备同时请求的操作太多，请稍后再试");
  auto mine = net::co_spawn(rt.executor(), asked_by(Asker{}, gate), net::use_future);
  EXPECT_TRUE(gate->reached(3));  // the device's two and the user's
  gate->open();
  EXPECT_EQ(mine.get(), "done");
  for (auto& f : held) EXPECT_EQ(f.get(), "done");
}

// The memory a burst of large jobs freed goes back to the system once the
// last of them has ended; other jobs never trim.
TEST(OutsideWork, WhatABurstOfLargeJobsFreedIsHandedBackWhenTheLastEnds) {
  auto trims = std::make_shared<std::atomic<int>>(0);
  auto answered = std::make_shared<std::atomic<int>>(0);
  OutsideWork::Options o = shared_pool();
  o.device_large_jobs = 2;
  o.trim = [trims] { ++*trims; };
  o.stage = [answered](OutsideWork::JobStage s) {
    if (s == OutsideWork::JobStage::answered) ++*answered;  // after any trim of the job's thread
  };
  OutsideWork work(o);
  struct Burst {
    std::vector<std::pair<Asker, std::string>> jobs;
    int trims_after;
  };
  const Burst bursts[] = {
      {{{Asker{"A", false}, "P"}, {Asker{}, "P"}, {Asker{"B", false}, "Q"}}, 0},
      {{{Asker{"A", true}, "P"}, {Asker{"A", true}, "Q"}, {Asker{"A", true}, "P"}, {Asker{"B", true}, "R"},
        {Asker{"A", false}, "S"}, {Asker{}, "T"}},
       1},
      {{{Asker{"B", true}, "P"}}, 2},
  };
  int jobs = 0;
  for (const Burst& b : bursts) {
    auto gate = std::make_shared<Gate>();
    for (const auto& [who, place] : b.jobs) {
      EXPECT_TRUE(OutsideWork::taken(work.try_start(place, [gate] { gate->wait(); }, nullptr, who)));
      ++jobs;
    }
    gate->open();
    EXPECT_TRUE(eventually([&] { return answered->load() == jobs; }));
    EXPECT_EQ(trims->load(), b.trims_after);
  }
}
