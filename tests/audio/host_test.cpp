// The audio commands and their watcher threads on the fake sound system:
// watchers started once by `audio_status`, `audioState` from `audio_set` and
// from changes, reconnecting after outages, thread names and their end.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app/commands/audio_commands.hpp"
#include "tests/audio/fake_sound.hpp"
#include "tests/audio/host_recorder.hpp"

using namespace zelto;
using namespace zelto::test;
using namespace std::chrono_literals;

namespace {

class AudioHostTest : public ::testing::Test {
 protected:
  // The default timings are short so reconnects and coalescing show within milliseconds. Sharing
  // f.revision means the host's snapshots and a test's direct reads use one counter. Calling make
  // again replaces any earlier host.
  void make(audio::AudioTimings timings = {.command_limit = 5000ms, .reconnect_period = 20ms, .quiet = 30ms,
                                           .cap = 200ms}) {
    app::AudioHostOptions options;
    options.timings = timings;
    options.revision = &f.revision;
    options.stderr_line = rec.line_fn();
    host = std::make_unique<app::AudioHost>(f.sound, rec.emit_fn(), options);
  }

  // Only AudioError is caught; any other exception still fails the test.
  std::string error_of(const std::function<void()>& fn) {
    try {
      fn();
      return "no error";
    } catch (const audio::AudioError& e) {
      return e.what();
    }
  }

  // Each watch attempt, failed ones included, leaves one "watch" entry in the fake's call log, so
  // this counts attempts to connect and subscribe.
  std::size_t watch_calls() {
    std::vector<std::string> calls = f.sound->calls();
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), "watch"));
  }

  // Polls every 5 ms and gives up after 10 s, so a missing attempt fails the test instead of
  // hanging it.
  bool wait_watch_calls(std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (watch_calls() < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  FakeSound f;
  HostRecorder rec;
  std::unique_ptr<app::AudioHost> host;
};

}  // namespace

// audio_status answers with revision 0 and starts the watchers, but a status answer is never
// pushed as a state.
TEST_F(AudioHostTest, StatusAnswersTheSnapshotAndEmitsNothing) {
  make();
  json::Value snap = host->audio_status();
  EXPECT_EQ(snap.at("revision"), 0u);
  EXPECT_EQ(device_ids(snap), (std::vector<std::string>{"spk", "cable", "mic", "line"}));
  EXPECT_TRUE(f.sound->wait_watching(1, 10s));
  std::this_thread::sleep_for(100ms);  // room for a wrong emit to show
  EXPECT_TRUE(rec.emitted().empty());
}

TEST_F(AudioHostTest, TheFirstStatusStartsTheWatchersOncePerHost) {
  make();
  EXPECT_EQ(threads_named("zelto-audio-eve"), 0u);
  EXPECT_EQ(f.sound->watching(), 0u);
  std::vector<std::future<void>> calls;
  // Four concurrent first calls and one later call must still give exactly one watch attempt and
  // one thread of each name.
  for (int i = 0; i < 4; ++i) calls.push_back(std::async(std::launch::async, [&] { host->audio_status(); }));
  for (auto& c : calls) c.get();
  host->audio_status();
  EXPECT_TRUE(f.sound->wait_watching(1, 10s));
  EXPECT_EQ(watch_calls(), 1u);
  EXPECT_EQ(threads_named("zelto-audio-eve"), 1u);
  EXPECT_EQ(threads_named("zelto-audio-sta"), 1u);
}

TEST_F(AudioHostTest, WatchersStartEvenWhenTheFirstStatusFails) {
  // The failure is set before the host exists, so the very first connect fails; the watcher must
  // still be started and try.
  f.sound->set_failures({.connect = "Connection refused (6)"});
  make();
  EXPECT_EQ(error_of([&] { host->audio_status(); }),
            "AUDIO_WASAPI_ERROR: 无法创建音频设备枚举器：Connection refused (6)");
  EXPECT_TRUE(wait_watch_calls(1));
}

TEST_F(AudioHostTest, SetEmitsTheSnapshotItAnswers) {
  make();
  // The status leaves the revision at 0, and the set must raise it to at least 1 and emit exactly
  // the snapshot it answers.
  EXPECT_EQ(host->audio_status().at("revision"), 0u);
  json::Value snap = host->audio_set(json::parse(R"({"op":"setVolume","deviceId":"spk","volumePercent":30})"));
  EXPECT_GE(snap.at("revision").get<std::uint64_t>(), 1u);
  EXPECT_EQ(device(snap, "spk").at("volumePercent"), 30);
  std::vector<json::Value> emitted = rec.emitted();
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0], snap);
}

TEST_F(AudioHostTest, AFailedSetEmitsNothing) {
  make();
  // Each case is refused before anything changes: a volume of 101 fails the range check, an
  // unknown id fails the lookup, and an unknown op fails at once.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"op":"setVolume","deviceId":"spk","volumePercent":101})", "AUDIO_INVALID_VALUE: 音量必须是 0 到 100"},
      {R"({"op":"setMute","deviceId":"gone","muted":true})", "AUDIO_DEVICE_NOT_FOUND: 设备不存在或已移除"},
      {R"({"op":"mute","deviceId":"spk"})", "AUDIO_INVALID_VALUE: 不支持的 op"},
  };
  for (const auto& [request, error] : cases)
    EXPECT_EQ(error_of([&] { host->audio_set(json::parse(request)); }), error);
  f.sound->set_failures({.set_mute = "Bad state (15)"});
  EXPECT_EQ(error_of([&] { host->audio_set(json::parse(R"({"op":"setMute","deviceId":"spk","muted":true})")); }),
            "AUDIO_SET_MUTE_FAILED: Bad state (15)");
  EXPECT_TRUE(rec.emitted().empty());
}

// Removing one endpoint and notifying five times must produce one state; sleeping 600 ms, two
// quiet times, gives a second state room to appear.
TEST_F(AudioHostTest, ABurstOfChangesBringsOneState) {
  // A wide quiet time, so a slow machine still sees the burst as one.
  make({.command_limit = 5000ms, .reconnect_period = 20ms, .quiet = 300ms, .cap = 3000ms});
  host->audio_status();
  ASSERT_TRUE(f.sound->wait_watching(1, 10s));
  f.sound->remove("cable");
  for (int i = 0; i < 5; ++i) f.sound->notify();
  ASSERT_TRUE(rec.wait_count(1));
  std::this_thread::sleep_for(600ms);  // past another quiet time: no second state
  std::vector<json::Value> emitted = rec.emitted();
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(device_ids(emitted[0]), (std::vector<std::string>{"spk", "mic", "line"}));
  EXPECT_GE(emitted[0].at("revision").get<std::uint64_t>(), 1u);
}

TEST_F(AudioHostTest, AFailedRefreshWritesItsLine) {
  make();
  host->audio_status();
  ASSERT_TRUE(f.sound->wait_watching(1, 10s));
  // A refresh that fails only writes a line and emits nothing; once the failure is cleared, the
  // next notification emits again.
  f.sound->set_failures({.list = "Timeout (8)"});
  f.sound->notify();
  ASSERT_TRUE(rec.wait_lines(1));
  EXPECT_EQ(rec.lines(), (std::vector<std::string>{
                             "[audio] endpoint notification refresh failed: AUDIO_WASAPI_ERROR: 枚举音频设备失败：Timeout (8)"}));
  f.sound->set_failures({});
  f.sound->notify();
  EXPECT_TRUE(rec.wait_count(1));
}

TEST_F(AudioHostTest, AnOutageWritesOneLineAndItsEndOneState) {
  f.sound->set_failures({.connect = "Connection refused (6)"});
  make();
  EXPECT_THROW(host->audio_status(), audio::AudioError);
  // Several attempts, one line.
  ASSERT_TRUE(wait_watch_calls(4));
  EXPECT_EQ(rec.lines(), (std::vector<std::string>{"[audio] AUDIO_WASAPI_ERROR: 无法创建音频设备枚举器：Connection refused (6)"}));
  EXPECT_TRUE(rec.emitted().empty());

  // Back: one wake-up, so the pages get the state they missed.
  f.sound->set_failures({});
  ASSERT_TRUE(rec.wait_count(1));
  ASSERT_TRUE(f.sound->wait_watching(1, 10s));

  // The server goes away while watched, and stays away for a while.
  const std::size_t before = watch_calls();
  f.sound->set_failures({.connect = "Connection refused (6)"});
  // Dropping the live watch stands for the server going away; the line names the 20 ms reconnect
  // period passed to make.
  f.sound->drop_watches("Connection terminated (11)");
  ASSERT_TRUE(wait_watch_calls(before + 3));
  EXPECT_EQ(rec.lines().size(), 2u);
  EXPECT_EQ(rec.lines().back(), "[audio] sound server connection lost: Connection terminated (11); trying again every 20 ms");
  f.sound->set_failures({});
  ASSERT_TRUE(rec.wait_count(2));
  ASSERT_TRUE(f.sound->wait_watching(1, 10s));
  // The reconnect after this second outage must add just one state and no line.
  std::this_thread::sleep_for(300ms);  // past the quiet time: nothing more
  EXPECT_EQ(rec.emitted().size(), 2u);
  EXPECT_EQ(rec.lines().size(), 2u);

  // Changes are followed again.
  f.sound->notify();
  EXPECT_TRUE(rec.wait_count(3));
}

// A failing subscribe counts as an outage too: attempts repeat, one line is written, and recovery
// emits a state.
TEST_F(AudioHostTest, AFailedSubscriptionIsAnOutageToo) {
  f.sound->set_failures({.subscribe = "Access denied (1)"});
  make();
  host->audio_status();
  ASSERT_TRUE(wait_watch_calls(3));
  EXPECT_EQ(rec.lines(), (std::vector<std::string>{"[audio] AUDIO_WASAPI_ERROR: 注册音频通知失败：Access denied (1)"}));
  f.sound->set_failures({});
  EXPECT_TRUE(rec.wait_count(1));
}

TEST_F(AudioHostTest, TheDestructorEndsBothThreads) {
  make({.command_limit = 5000ms, .reconnect_period = 10000ms, .quiet = 30ms, .cap = 200ms});
  host->audio_status();
  ASSERT_TRUE(f.sound->wait_watching(1, 10s));
  // The reset runs on another thread so a destructor that hangs fails the 10 s wait instead of
  // blocking the suite.
  auto gone = std::async(std::launch::async, [&] { host.reset(); });
  ASSERT_EQ(gone.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.sound->watching(), 0u);
  EXPECT_EQ(threads_named("zelto-audio-eve"), 0u);
  EXPECT_EQ(threads_named("zelto-audio-sta"), 0u);

  // Also while it waits to reconnect: the long wait does not hold it up.
  f.sound->set_failures({.connect = "Connection refused (6)"});
  // The 60 s reconnect period is far longer than the 10 s wait, so the destructor must cut the
  // pending wait short.
  make({.command_limit = 5000ms, .reconnect_period = 60000ms, .quiet = 30ms, .cap = 200ms});
  EXPECT_THROW(host->audio_status(), audio::AudioError);
  ASSERT_TRUE(rec.wait_lines(1));
  gone = std::async(std::launch::async, [&] { host.reset(); });
  EXPECT_EQ(gone.wait_for(10s), std::future_status::ready);
}
