// The state worker's coalescing on a fake clock: bursts, a steady stream, the
// end of the channel and failed refreshes; and the wake-up channel itself.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/audio/endpoints.hpp"
#include "core/audio/watchers.hpp"

using namespace zelto;
using namespace zelto::audio;
using namespace std::chrono_literals;

namespace {

// Wake-ups at fixed times on a fake clock: a wait moves the clock to the next
// wake-up when it comes within the wait, else by the whole wait. After the
// last one the source times out, or (closes) reports the channel closed.
class ScriptedWakes final : public WakeSource {
 public:
  ScriptedWakes(rt::FakeSteadyClock& clock, std::vector<std::chrono::milliseconds> at, bool closes_early = false)
      : clock_(clock), start_(clock.now()), at_(std::move(at)), closes_early_(closes_early) {}

  Received receive(std::optional<Duration> limit) override {
    const TimePoint now = clock_.now();
    if (next_ < at_.size()) {
      const TimePoint t = start_ + at_[next_];
      if (!limit || t <= now + *limit) {
        if (t > now) clock_.advance(t - now);
        ++next_;
        return Received::wake;
      }
      clock_.advance(*limit);
      return Received::timeout;
    }
    if (!limit || closes_early_) return Received::closed;
    clock_.advance(*limit);
    return Received::timeout;
  }

  std::chrono::milliseconds elapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - start_);
  }

 private:
  rt::FakeSteadyClock& clock_;
  TimePoint start_;
  std::vector<std::chrono::milliseconds> at_;
  bool closes_early_;
  std::size_t next_ = 0;
};

struct WorkerRun {
  std::vector<std::chrono::milliseconds> refreshes;  // when each snapshot was taken
  int emitted = 0;
  std::vector<std::string> lines;
};

// Runs the worker to the end of the script; `fail` says which snapshots fail.
WorkerRun run_worker(std::vector<std::chrono::milliseconds> wakes, bool closes_early = false,
               std::function<bool(std::size_t)> fail = {}) {
  rt::FakeSteadyClock clock;
  ScriptedWakes source(clock, std::move(wakes), closes_early);
  WorkerRun run;
  audio_state_worker(
      source, clock, AudioTimings{},
      [&] {
        run.refreshes.push_back(source.elapsed());
        if (fail && fail(run.refreshes.size() - 1))
          throw AudioError("AUDIO_WASAPI_ERROR: 枚举音频设备失败：Timeout (8)");
        return json::Value::object();
      },
      [&](const json::Value&) { ++run.emitted; }, [&](std::string_view line) { run.lines.emplace_back(line); });
  return run;
}

std::vector<std::chrono::milliseconds> every(std::chrono::milliseconds step, std::chrono::milliseconds until) {
  std::vector<std::chrono::milliseconds> out;
  for (auto t = 0ms; t < until; t += step) out.push_back(t);
  return out;
}

}  // namespace

TEST(AudioCoalescing, TheStateMachineWaitsQuietlyUpToTheCap) {
  Coalescer c(100ms, 500ms);
  const TimePoint t0{std::chrono::seconds(1000)};
  EXPECT_EQ(c.next(t0).kind, Coalescer::Next::wait_for_wake);
  c.on_wake(t0);
  EXPECT_EQ(c.next(t0).kind, Coalescer::Next::wait);
  EXPECT_EQ(c.next(t0).limit, Duration(100ms));
  // Later wake-ups keep the deadline of the first.
  c.on_wake(t0 + 450ms);
  EXPECT_EQ(c.next(t0 + 450ms).limit, Duration(50ms));
  EXPECT_EQ(c.next(t0 + 500ms).kind, Coalescer::Next::refresh);
  c.on_refreshed();
  EXPECT_EQ(c.next(t0 + 500ms).kind, Coalescer::Next::wait_for_wake);
  c.on_wake(t0 + 600ms);
  c.on_timeout();
  EXPECT_EQ(c.next(t0 + 700ms).kind, Coalescer::Next::refresh);
}

TEST(AudioCoalescing, ABurstGivesOneRefreshAfterTheLastWakeUp) {
  WorkerRun run = run_worker({0ms, 10ms, 25ms, 40ms, 50ms});
  EXPECT_EQ(run.refreshes, (std::vector<std::chrono::milliseconds>{150ms}));
  EXPECT_EQ(run.emitted, 1);
  EXPECT_TRUE(run.lines.empty());
}

TEST(AudioCoalescing, SeparateBurstsRefreshSeparately) {
  WorkerRun run = run_worker({0ms, 30ms, 400ms, 1000ms, 1099ms});
  EXPECT_EQ(run.refreshes, (std::vector<std::chrono::milliseconds>{130ms, 500ms, 1199ms}));
  EXPECT_EQ(run.emitted, 3);
}

TEST(AudioCoalescing, AStreamRefreshesAtMostOncePerCap) {
  // One wake-up every 50 ms for 2 s: a refresh at each cap while the stream
  // lasts, and one more 100 ms after its end.
  WorkerRun run = run_worker(every(50ms, 2000ms));
  EXPECT_EQ(run.refreshes, (std::vector<std::chrono::milliseconds>{500ms, 1050ms, 1600ms, 2050ms}));
  for (std::size_t i = 1; i + 1 < run.refreshes.size(); ++i) EXPECT_GE(run.refreshes[i] - run.refreshes[i - 1], 500ms);
}

TEST(AudioCoalescing, AClosedChannelEndsTheWorker) {
  // Closed while idle: the worker returns without a refresh.
  EXPECT_TRUE(run_worker({}).refreshes.empty());
  // Closed in the middle of a burst: the worker ends there too.
  WorkerRun run = run_worker({0ms, 20ms}, true);
  EXPECT_TRUE(run.refreshes.empty());
  EXPECT_EQ(run.emitted, 0);
}

TEST(AudioCoalescing, AFailedRefreshWritesItsLineAndWaitsForTheNextWakeUp) {
  WorkerRun run = run_worker({0ms, 1000ms}, false, [](std::size_t i) { return i == 0; });
  EXPECT_EQ(run.refreshes, (std::vector<std::chrono::milliseconds>{100ms, 1100ms}));
  EXPECT_EQ(run.emitted, 1);
  EXPECT_EQ(run.lines, (std::vector<std::string>{
                           "[audio] endpoint notification refresh failed: AUDIO_WASAPI_ERROR: 枚举音频设备失败：Timeout (8)"}));
}

TEST(AudioWakeChannel, DeliversWhatWasSentBeforeTheClose) {
  WakeChannel ch;
  EXPECT_TRUE(ch.send());
  EXPECT_TRUE(ch.send());
  EXPECT_EQ(ch.receive(0ms), Received::wake);
  EXPECT_EQ(ch.receive(0ms), Received::wake);
  EXPECT_EQ(ch.receive(1ms), Received::timeout);
  EXPECT_TRUE(ch.send());
  ch.close();
  EXPECT_FALSE(ch.send());
  EXPECT_EQ(ch.receive(std::nullopt), Received::wake);
  EXPECT_EQ(ch.receive(std::nullopt), Received::closed);
  EXPECT_EQ(ch.receive(0ms), Received::closed);
}

TEST(AudioWakeChannel, TheRealWorkerRefreshesAndEndsWhenTheChannelCloses) {
  WakeChannel ch;
  rt::RealSteadyClock clock;
  std::promise<void> first;
  std::atomic<int> emitted{0};
  std::thread worker([&] {
    audio_state_worker(
        ch, clock, AudioTimings{.quiet = 20ms, .cap = 100ms}, [] { return json::Value::object(); },
        [&](const json::Value&) {
          if (emitted++ == 0) first.set_value();
        },
        [](std::string_view) {});
  });
  ch.send();
  ch.send();
  EXPECT_EQ(first.get_future().wait_for(10s), std::future_status::ready);
  // A receiver blocked without a limit wakes up on the close.
  auto done = std::async(std::launch::async, [&] { worker.join(); });
  ch.close();
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(emitted.load(), 1);
}
