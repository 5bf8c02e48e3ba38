// Lanes per sending device: one sender's items in order and one at a time,
// other senders alongside, a bounded number waiting per kind with the oldest
// dropped and counted, and a failing item that ends only itself.
#include "core/rt/sender_lanes.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

using namespace zelto;
using namespace zelto::rt;
using namespace std::chrono_literals;

namespace {

struct LaneItem {
  std::string name;
  bool image = false;
};

class SenderLanesTest : public ::testing::Test {
 protected:
  ~SenderLanesTest() override {
    open_gate();
    pool.stop();
    pool.join();
  }

  std::shared_ptr<SenderLanes<LaneItem>> make(std::vector<std::size_t> limits,
                                          std::chrono::milliseconds period = std::chrono::hours(1)) {
    SenderLanes<LaneItem>::Options o;
    o.executor = pool.get_executor();
    o.waiting_limits = std::move(limits);
    o.kind_of = [](const LaneItem& i) -> std::size_t { return i.image ? 1 : 0; };
    o.report_period = period;
    o.report = [this](const std::string& sender, const std::vector<std::uint64_t>& dropped) {
      std::lock_guard lock(m);
      reports.push_back(sender + ":" + std::to_string(dropped[0]) + "/" + std::to_string(dropped.at(1)));
      cv.notify_all();
    };
    o.handle = [this](const std::string& sender, LaneItem item) {
      {
        std::unique_lock lock(m);
        started.push_back(sender + ":" + item.name);
        cv.notify_all();
        // A's items wait at the gate while it is closed.
        if (sender == "A") cv.wait(lock, [this] { return gate_open; });
        ++in_flight[sender];
        max_in_flight = std::max(max_in_flight, in_flight[sender]);
      }
      if (item.name == "boom") throw std::runtime_error("bad item");
      std::lock_guard lock(m);
      --in_flight[sender];
      done.push_back(sender + ":" + item.name);
      cv.notify_all();
    };
    return SenderLanes<LaneItem>::create(std::move(o));
  }

  void open_gate() {
    std::lock_guard lock(m);
    gate_open = true;
    cv.notify_all();
  }

  bool wait(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, limit, cond);
  }

  // Waits until the lanes have nothing pending.
  bool wait_idle(SenderLanes<LaneItem>& lanes) {
    auto idle = std::make_shared<bool>(false);
    lanes.when_idle([this, idle] {
      std::lock_guard lock(m);
      *idle = true;
      cv.notify_all();
    });
    return wait([&] { return *idle; });
  }

  std::vector<std::string> done_of(const std::string& sender) {
    std::lock_guard lock(m);
    std::vector<std::string> out;
    for (const auto& d : done)
      if (d.rfind(sender + ":", 0) == 0) out.push_back(d.substr(sender.size() + 1));
    return out;
  }

  net::thread_pool pool{4};
  std::mutex m;
  std::condition_variable cv;
  bool gate_open = false;
  std::vector<std::string> started, done, reports;
  std::map<std::string, int> in_flight;
  int max_in_flight = 0;
};

}  // namespace

TEST_F(SenderLanesTest, OneSenderInOrderOthersAlongside) {
  auto lanes = make({8, 8});
  for (const char* n : {"a1", "a2", "a3"}) lanes->push("A", LaneItem{n});
  ASSERT_TRUE(wait([&] { return started.size() == 1; }));
  // A is stuck on its first item; B's go through meanwhile.
  lanes->push("B", LaneItem{"b1"});
  lanes->push("B", LaneItem{"b2", true});
  ASSERT_TRUE(wait([&] { return done.size() == 2; }));
  EXPECT_EQ(done_of("B"), (std::vector<std::string>{"b1", "b2"}));
  EXPECT_EQ(started.size(), 3u);  // a2 did not start beside a1
  // B's lane counts its last item done just after the handler returns.
  for (int i = 0; i < 2000 && lanes->pending() != 3; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(lanes->pending(), 3u);  // a1 to a3

  open_gate();
  ASSERT_TRUE(wait([&] { return done.size() == 5; }));
  EXPECT_EQ(done_of("A"), (std::vector<std::string>{"a1", "a2", "a3"}));
  EXPECT_EQ(max_in_flight, 1);
  EXPECT_TRUE(reports.empty());
  ASSERT_TRUE(wait_idle(*lanes));
  EXPECT_EQ(lanes->pending(), 0u);
  bool at_once = false;
  lanes->when_idle([&] { at_once = true; });
  EXPECT_TRUE(at_once);  // nothing pending: called before when_idle returns
}

TEST_F(SenderLanesTest, WaitingItemsAreBoundedPerKindAndTheOldestDropped) {
  auto lanes = make({2, 1}, 300ms);
  lanes->push("A", LaneItem{"t0"});
  ASSERT_TRUE(wait([&] { return started.size() == 1; }));
  struct Step {
    LaneItem item;
    std::size_t pending_after;
  } steps[] = {
      {{"t1"}, 2}, {{"t2"}, 3},
      {{"t3"}, 3},        // t1 dropped: two texts wait at most
      {{"i1", true}, 4},  //
      {{"i2", true}, 4},  // i1 dropped: one image waits at most
      {{"t4"}, 4},        // t2 dropped
  };
  for (const Step& s : steps) {
    lanes->push("A", s.item);
    EXPECT_EQ(lanes->pending(), s.pending_after) << s.item.name;
  }
  open_gate();
  ASSERT_TRUE(wait_idle(*lanes));
  EXPECT_EQ(done_of("A"), (std::vector<std::string>{"t0", "t3", "i2", "t4"}));
  EXPECT_EQ(lanes->pending(), 0u);
  // The first drop is told at once; the rest of the period's together once it is over.
  ASSERT_TRUE(wait([&] { return reports.size() == 2; }));
  EXPECT_EQ(reports, (std::vector<std::string>{"A:1/0", "A:1/1"}));
}

TEST_F(SenderLanesTest, AFailingItemEndsOnlyItself) {
  std::vector<std::string> panics;
  PanicReporter previous = set_panic_reporter([&](std::string_view line) {
    std::lock_guard lock(m);
    panics.emplace_back(line);
  });
  auto lanes = make({8, 8});
  open_gate();
  for (const char* n : {"x", "boom", "y"}) lanes->push("C", LaneItem{n});
  ASSERT_TRUE(wait_idle(*lanes));
  set_panic_reporter(previous);
  EXPECT_EQ(done_of("C"), (std::vector<std::string>{"x", "y"}));
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_NE(panics[0].find("bad item"), std::string::npos);
  EXPECT_EQ(lanes->pending(), 0u);
}
