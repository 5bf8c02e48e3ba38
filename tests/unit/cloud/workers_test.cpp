// The relay's two workers: the single-flight runner of inbox reads and
// uploads, and the bounded toast worker.
#include "core/cloud/workers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

using namespace zelto;
using namespace zelto::cloud;

namespace {

// Polls pred every 2 ms for up to 10 s and returns false on timeout, so a stuck worker fails the
// test instead of hanging it.
bool eventually(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace

TEST(SingleFlight, BurstFoldsIntoOneRerun) {
  net::thread_pool pool(4);
  SingleFlight flight;
  std::atomic<int> runs{0}, active{0}, most{0};
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  // Only the first run waits on the gate, which keeps the runner busy while the burst arrives;
  // active counts the jobs running at once, and most keeps its peak.
  auto job = [&] {
    int now = ++active;
    most = std::max(most.load(), now);
    if (runs++ == 0) gate.wait();
    --active;
  };
  flight.request(pool.get_executor(), job);
  ASSERT_TRUE(eventually([&] { return active.load() == 1; }));
  // Requests made while a run is busy fold into a single rerun, so these 100 add one run, not 100.
  for (int i = 0; i < 100; ++i) flight.request(pool.get_executor(), job);
  release.set_value();
  ASSERT_TRUE(eventually([&] { return !flight.busy(); }));
  // Joining the pool waits for queued work to finish before the counters are read.
  pool.join();
  EXPECT_EQ(runs.load(), 2);
  EXPECT_EQ(most.load(), 1);
}

TEST(SingleFlight, FailingJobDoesNotWedgeTheRunner) {
  net::thread_pool pool(2);
  SingleFlight flight;
  std::atomic<int> runs{0};
  // The job throws, and the runner must still clear its busy state and accept the next request.
  flight.request(pool.get_executor(), [&] {
    ++runs;
    throw std::runtime_error("boom");
  });
  ASSERT_TRUE(eventually([&] { return !flight.busy(); }));
  flight.request(pool.get_executor(), [&] { ++runs; });
  ASSERT_TRUE(eventually([&] { return runs.load() == 2 && !flight.busy(); }));
  pool.join();
}

TEST(ToastWorker, OneThreadInOrderWithABoundedQueue) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::mutex m;
  std::vector<std::string> shown;
  std::set<std::thread::id> threads;
  std::vector<std::string> logs;
  std::atomic<bool> showing{false};
  ToastWorker worker(
      [&](const std::string& title, const std::vector<std::string>& lines) -> std::optional<std::string> {
        showing = true;
        gate.wait();
        std::lock_guard lock(m);
        shown.push_back(title + "|" + lines.at(0));
        threads.insert(std::this_thread::get_id());
        if (title == "bad") return std::string("no notification service");
        return std::nullopt;
      },
      [&](std::string_view line) {
        std::lock_guard lock(m);
        logs.emplace_back(line);
      },
      3);
  // One toast is being shown (blocked); three wait; the rest are dropped.
  EXPECT_TRUE(worker.push("t0", {"a"}));
  // Waiting until t0 is being shown ensures it has left the queue, so exactly three more fit.
  ASSERT_TRUE(eventually([&] { return showing.load(); }));
  EXPECT_TRUE(worker.push("bad", {"b"}));
  EXPECT_TRUE(worker.push("t2", {"c"}));
  EXPECT_TRUE(worker.push("t3", {"d"}));
  int dropped = 0;
  // push returns false for each dropped toast, and all 50 floods find the queue full.
  for (int i = 0; i < 50; ++i) dropped += !worker.push("flood", {"x"});
  EXPECT_EQ(dropped, 50);
  release.set_value();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(m);
    return shown.size() == 4;
  }));
  std::lock_guard lock(m);
  EXPECT_EQ(shown, (std::vector<std::string>{"t0|a", "bad|b", "t2|c", "t3|d"}));
  // Every toast ran on the same single thread, in push order.
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(logs, std::vector<std::string>{"[cloud] notify failed: no notification service"});
}
