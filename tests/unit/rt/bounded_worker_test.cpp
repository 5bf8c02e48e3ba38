// The bounded worker: one thread whatever the burst, the newest jobs kept
// when the oldest waiting ones are dropped, drops counted in few lines, a
// stop that cuts the running job short, a job that throws.
#include "core/rt/bounded_worker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <dirent.h>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include "core/rt/spawn.hpp"

using namespace zelto;
using namespace std::chrono_literals;

namespace {

// What the jobs and the worker's lines recorded.
struct Record {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<int> ran, dropped;
  std::vector<std::uint64_t> lines;
  bool release = false;

  template <class Pred>
  bool wait(Pred pred, std::chrono::milliseconds limit = 30s) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, [&] { return pred(*this); });
  }
  void open() {
    std::lock_guard lock(mutex);
    release = true;
    cv.notify_all();
  }
  void add(std::vector<int>& to, int v) {
    std::lock_guard lock(mutex);
    to.push_back(v);
    cv.notify_all();
  }
};

rt::BoundedWorker::Job job(const std::shared_ptr<Record>& r, int n, bool hold = false) {
  return {[r, n, hold] {
            r->add(r->ran, n);
            if (!hold) return;
            std::unique_lock lock(r->mutex);
            r->cv.wait(lock, [&] { return r->release; });
          },
          [r, n] { r->add(r->dropped, n); }};
}

rt::BoundedWorker::Options options(const std::shared_ptr<Record>& r, std::size_t capacity,
                                   std::chrono::milliseconds period) {
  rt::BoundedWorker::Options o;
  o.name = "test worker";
  o.capacity = capacity;
  o.report_period = period;
  o.report = [r](std::uint64_t n) {
    std::lock_guard lock(r->mutex);
    r->lines.push_back(n);
    r->cv.notify_all();
  };
  o.interrupt = [r] { r->open(); };  // a held job ends with the worker, also when a check failed
  return o;
}

std::size_t threads_now() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

}  // namespace

TEST(BoundedWorker, ABurstRunsOnOneThreadAndKeepsTheNewestJobs) {
  auto r = std::make_shared<Record>();
  rt::BoundedWorker worker(options(r, 5, 300ms));
  const std::size_t before = threads_now();
  worker.post(job(r, 0, true));  // holds the thread while the burst comes
  ASSERT_TRUE(r->wait([](Record& x) { return x.ran.size() == 1; }));
  for (int i = 1; i <= 1000; ++i) worker.post(job(r, i));
  EXPECT_LE(threads_now(), before + 1);
  EXPECT_EQ(worker.pending(), 6u);  // the running job and five waiting
  r->open();
  ASSERT_TRUE(r->wait([](Record& x) {
    return x.ran.size() == 6 && std::accumulate(x.lines.begin(), x.lines.end(), std::uint64_t{0}) == 995;
  })) << r->ran.size();
  std::lock_guard lock(r->mutex);
  EXPECT_EQ(r->ran, (std::vector<int>{0, 996, 997, 998, 999, 1000}));
  ASSERT_EQ(r->dropped.size(), 995u);
  EXPECT_EQ(r->dropped.front(), 1);
  EXPECT_EQ(r->dropped.back(), 995);
  // The first drop is told at once, the rest of the period's in one line.
  EXPECT_EQ(r->lines.front(), 1u);
  EXPECT_LE(r->lines.size(), 4u);
}

TEST(BoundedWorker, StopDropsWhatWaitsAndInterruptsTheRunningJob) {
  auto r = std::make_shared<Record>();
  rt::BoundedWorker worker(options(r, 8, 10s));
  worker.post(job(r, 0, true));  // returns only when interrupted
  ASSERT_TRUE(r->wait([](Record& x) { return x.ran.size() == 1; }));
  worker.post(job(r, 1));
  worker.post(job(r, 2));
  worker.stop();  // would wait forever without the interrupt
  worker.post(job(r, 3));
  std::lock_guard lock(r->mutex);
  EXPECT_EQ(r->ran, std::vector<int>{0});
  EXPECT_EQ(r->dropped, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(r->lines.empty()) << "dropped at stop, not counted as a flood";
  EXPECT_EQ(worker.pending(), 0u);
}

TEST(BoundedWorker, AJobThatThrowsIsReportedAndTheNextOneRuns) {
  std::mutex m;
  std::vector<std::string> panics;
  rt::set_panic_reporter([&](std::string_view line) {
    std::lock_guard lock(m);
    panics.emplace_back(line);
  });
  auto r = std::make_shared<Record>();
  {
    rt::BoundedWorker worker(options(r, 4, 10s));
    worker.post({[] { throw std::runtime_error("no bus"); }});
    worker.post(job(r, 1));
    ASSERT_TRUE(r->wait([](Record& x) { return x.ran.size() == 1; }));
  }
  rt::set_panic_reporter(nullptr);
  std::lock_guard lock(m);
  EXPECT_EQ(panics, std::vector<std::string>{"[panic] test worker: no bus"});
}

TEST(BoundedWorker, DropsAfterAQuietPeriodAreToldAtOnceAgain) {
  auto r = std::make_shared<Record>();
  rt::BoundedWorker worker(options(r, 1, 200ms));  // one job may wait
  worker.post(job(r, 0, true));
  ASSERT_TRUE(r->wait([](Record& x) { return x.ran.size() == 1; }));
  worker.post(job(r, 1));
  worker.post(job(r, 2));  // drops 1, told at once
  ASSERT_TRUE(r->wait([](Record& x) { return x.lines.size() == 1; }));
  worker.post(job(r, 3));  // drops 2
  worker.post(job(r, 4));  // drops 3
  r->open();
  // The two that followed within the period come in one later line.
  ASSERT_TRUE(r->wait([](Record& x) { return x.lines.size() == 2 && x.ran.size() == 2; }));
  std::lock_guard lock(r->mutex);
  EXPECT_EQ(r->lines, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(r->dropped, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(r->ran, (std::vector<int>{0, 4}));
}

TEST(BoundedWorker, ALineThatFallsDueDuringALongJobComesWithTheNextPost) {
  auto r = std::make_shared<Record>();
  rt::BoundedWorker worker(options(r, 1, 200ms));
  worker.post(job(r, 0, true));  // holds the thread throughout
  ASSERT_TRUE(r->wait([](Record& x) { return x.ran.size() == 1; }));
  worker.post(job(r, 1));
  worker.post(job(r, 2));  // drops 1, told at once
  const auto first_line = std::chrono::steady_clock::now();
  worker.post(job(r, 3));  // drops 2, told later
  while (std::chrono::steady_clock::now() < first_line + 200ms) std::this_thread::yield();
  worker.post(job(r, 4));  // drops 3: the period is over, so everything is told now
  std::lock_guard lock(r->mutex);
  EXPECT_EQ(std::accumulate(r->lines.begin(), r->lines.end(), std::uint64_t{0}), 3u);
  EXPECT_EQ(r->lines.front(), 1u);
  EXPECT_LE(r->lines.size(), 3u);
  EXPECT_EQ(r->ran, std::vector<int>{0}) << "all told while the first job still held the thread";
}
