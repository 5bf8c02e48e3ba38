// The audio devices on libpulse against a private PulseAudio daemon, with
// pactl as the outside client: listing, defaults, volume, mute, change
// notifications, a server that dies and comes back, and one that hangs.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "app/commands/audio_commands.hpp"
#include "core/audio/endpoints.hpp"
#include "platform/linux/pulse_audio.hpp"
#include "tests/audio/fake_sound.hpp"
#include "tests/audio/host_recorder.hpp"
#include "tests/support/pulse_daemon.hpp"

using namespace zelto;
using namespace zelto::test;
using namespace std::chrono_literals;

namespace {

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

bool has_device(const json::Value& snapshot, const std::string& id) { return !device(snapshot, id).is_null(); }

class PulseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = PulseDaemon::unavailable()) {
      const char* ci = std::getenv("CI");
      if (ci && std::string(ci) == "true") FAIL() << *why;
      GTEST_SKIP() << *why;
    }
    daemon = std::make_unique<PulseDaemon>();
    // As the program finds its server: through PULSE_SERVER (no thread of
    // ours runs yet).
    ::setenv("PULSE_SERVER", daemon->server().c_str(), 1);
    sound = platform::linux_desktop::make_pulse_audio(timings.command_limit);
  }
  void TearDown() override {
    host.reset();
    sound.reset();
    daemon.reset();
    ::unsetenv("PULSE_SERVER");
  }

  audio::AudioEnv env() { return {*sound, revision, clock}; }
  json::Value snapshot() { return audio::audio_snapshot(env()); }
  json::Value set(const std::string& request) { return audio::audio_set(env(), json::parse(request)); }

  void make_host() {
    app::AudioHostOptions options;
    options.timings = timings;
    options.revision = &revision;
    options.stderr_line = rec.line_fn();
    host = std::make_unique<app::AudioHost>(sound, rec.emit_fn(), options);
  }
  // Waits for an emitted state that satisfies `pred`.
  bool wait_state(const std::function<bool(const json::Value&)>& pred, std::chrono::milliseconds limit = 10s) {
    return rec.wait_emitted(
        [&](const std::vector<json::Value>& all) { return std::any_of(all.begin(), all.end(), pred); }, limit);
  }
  // Starts the host's watchers and waits until they follow changes: nudges
  // out_b's volume until a state shows it, then lets that burst settle.
  void start_watching() {
    make_host();
    host->audio_status();
    bool seen = false;
    for (int v = 1; v <= 20 && !seen; ++v) {
      daemon->pactl({"set-sink-volume", "out_b", std::to_string(v) + "%"});
      seen = wait_state([v](const json::Value& s) { return device(s, "out_b").at("volumePercent") == v; }, 1s);
    }
    ASSERT_TRUE(seen) << "the watch never reported a change";
    settle();
  }
  // Longer than the cap: a burst in progress has given its state.
  void settle() { std::this_thread::sleep_for(timings.cap + 300ms); }

  audio::AudioTimings timings{.command_limit = 5000ms, .reconnect_period = 100ms};
  std::unique_ptr<PulseDaemon> daemon;
  std::shared_ptr<ports::AudioSystem> sound;
  std::atomic<std::uint64_t> revision{0};
  rt::RealWallClock clock;
  HostRecorder rec;
  std::unique_ptr<app::AudioHost> host;
};

}  // namespace

TEST_F(PulseTest, ListsSinksThenSourcesWithoutMonitors) {
  json::Value snap = snapshot();
  EXPECT_EQ(snap.at("platform"), "linux");
  EXPECT_EQ(snap.at("backend"), "pulse");
  EXPECT_EQ(device_ids(snap), (std::vector<std::string>{"out_a", "out_b", "in_a"}));
  const json::Value a = device(snap, "out_a");
  EXPECT_EQ(a.at("name"), "CABLE Input");
  EXPECT_EQ(a.at("isVirtual"), true);
  EXPECT_EQ(a.at("kind"), "output");
  EXPECT_EQ(a.at("state"), "active");
  EXPECT_EQ(a.at("description"), "");  // a null sink has no port
  EXPECT_EQ(a.at("channels"), 2);
  EXPECT_EQ(a.at("volumePercent"), 100);
  EXPECT_EQ(a.at("volumeSupported"), true);
  EXPECT_EQ(device(snap, "out_b").at("isVirtual"), false);
  EXPECT_EQ(device(snap, "in_a").at("name"), "Mic");
  EXPECT_EQ(device(snap, "in_a").at("kind"), "input");
}

// PulseAudio has one default per flow and no roles: it is shown once, as the
// console default, never as three defaults.
TEST_F(PulseTest, TheOneDefaultIsTheConsoleRole) {
  const std::string sink = trimmed(daemon->pactl({"get-default-sink"}));
  const std::string source = trimmed(daemon->pactl({"get-default-source"}));
  json::Value snap = snapshot();
  const json::Value one = json::parse(R"(["console"])");
  for (const std::string id : {"out_a", "out_b", "in_a"})
    EXPECT_EQ(device(snap, id).at("defaultRoles"), id == sink || id == source ? one : json::Value::array()) << id;

  // A monitor as the default source is no endpoint's role.
  daemon->pactl({"set-default-source", "out_a.monitor"});
  EXPECT_EQ(device(snapshot(), "in_a").at("defaultRoles"), json::Value::array());
}

TEST_F(PulseTest, BlankDescriptionsAndChannelCounts) {
  daemon->pactl({"load-module", "module-null-sink", "sink_name=blank", "sink_properties=device.description=\"\""});
  daemon->pactl({"load-module", "module-null-sink", "sink_name=mono", "channels=1"});
  json::Value snap = snapshot();
  EXPECT_EQ(device_ids(snap), (std::vector<std::string>{"out_a", "out_b", "blank", "mono", "in_a"}));
  EXPECT_EQ(device(snap, "blank").at("name"), "blank");
  EXPECT_EQ(device(snap, "mono").at("channels"), 1);
}

TEST_F(PulseTest, VolumesReadAsTheHighestChannelClamped) {
  daemon->pactl({"set-sink-volume", "out_a", "25.6%"});
  EXPECT_EQ(device(snapshot(), "out_a").at("volumePercent"), 26);
  daemon->pactl({"set-sink-volume", "out_a", "150%"});
  EXPECT_EQ(device(snapshot(), "out_a").at("volumePercent"), 100);
  daemon->pactl({"set-sink-volume", "out_b", "20%", "45%"});
  EXPECT_EQ(device(snapshot(), "out_b").at("volumePercent"), 45);
}

TEST_F(PulseTest, SetVolumeShowsInPactlAndKeepsTheBalance) {
  json::Value snap = set(R"({"op":"setVolume","deviceId":"out_b","volumePercent":30})");
  EXPECT_EQ(daemon->volumes("sink", "out_b"), (std::vector<int>{30, 30}));
  EXPECT_EQ(device(snap, "out_b").at("volumePercent"), 30);

  daemon->pactl({"set-sink-volume", "out_b", "50%", "25%"});
  set(R"({"op":"setVolume","deviceId":"out_b","volumePercent":80})");
  EXPECT_EQ(daemon->volumes("sink", "out_b"), (std::vector<int>{80, 40}));

  // Inputs too, and from silence.
  daemon->pactl({"set-source-volume", "in_a", "0%"});
  set(R"({"op":"setVolume","deviceId":"in_a","volumePercent":65})");
  EXPECT_EQ(daemon->volumes("source", "in_a"), (std::vector<int>{65, 65}));
}

TEST_F(PulseTest, SetMuteAndSetDefaultShowInPactl) {
  json::Value snap = set(R"({"op":"setMute","deviceId":"in_a","muted":true})");
  EXPECT_TRUE(daemon->muted("source", "in_a"));
  EXPECT_EQ(device(snap, "in_a").at("muted"), true);
  set(R"({"op":"setMute","deviceId":"in_a","muted":false})");
  EXPECT_FALSE(daemon->muted("source", "in_a"));
  set(R"({"op":"setMute","deviceId":"out_a","muted":true})");
  EXPECT_TRUE(daemon->muted("sink", "out_a"));

  daemon->pactl({"set-default-source", "out_b.monitor"});
  snap = set(R"({"op":"setDefault","deviceId":"in_a"})");
  EXPECT_EQ(trimmed(daemon->pactl({"get-default-source"})), "in_a");
  EXPECT_EQ(device(snap, "in_a").at("defaultRoles"), json::parse(R"(["console"])"));

  // Any one role sets the one default, which then shows as the console default.
  snap = set(R"({"op":"setDefault","deviceId":"out_b","role":"communications"})");
  EXPECT_EQ(trimmed(daemon->pactl({"get-default-sink"})), "out_b");
  EXPECT_EQ(device(snap, "out_b").at("defaultRoles"), json::parse(R"(["console"])"));
}

TEST_F(PulseTest, UnknownNamesAreNotFound) {
  // Names the server would resolve by itself are no endpoint ids either.
  for (const char* id : {"nobody", "out_a.monitor", "@DEFAULT_SINK@", "0"}) {
    SCOPED_TRACE(id);
    for (const std::string& request :
         {R"({"op":"setVolume","deviceId":")" + std::string(id) + R"(","volumePercent":10})",
          R"({"op":"setMute","deviceId":")" + std::string(id) + R"(","muted":true})",
          R"({"op":"setDefault","deviceId":")" + std::string(id) + R"("})"}) {
      try {
        set(request);
        ADD_FAILURE() << request << " succeeded";
      } catch (const audio::AudioError& e) {
        EXPECT_STREQ(e.what(), "AUDIO_DEVICE_NOT_FOUND: 设备不存在或已移除");
      }
    }
  }
  EXPECT_EQ(daemon->volumes("sink", "out_a"), (std::vector<int>{100, 100}));
  EXPECT_FALSE(daemon->muted("source", "out_a.monitor"));
}

TEST_F(PulseTest, ChangesByOtherProgramsBringAudioState) {
  ASSERT_NO_FATAL_FAILURE(start_watching());
  const std::size_t before = rec.emitted().size();
  // A new sink raises several events (the sink, its monitor): one state.
  daemon->pactl({"load-module", "module-null-sink", "sink_name=out_c"});
  ASSERT_TRUE(wait_state([](const json::Value& s) { return has_device(s, "out_c"); }));
  settle();
  EXPECT_EQ(rec.emitted().size(), before + 1);

  daemon->pactl({"set-default-sink", "out_b"});
  ASSERT_TRUE(wait_state([](const json::Value& s) { return device(s, "out_b").at("defaultRoles").size() == 1; }));
  settle();
  EXPECT_EQ(rec.emitted().size(), before + 2);
}

TEST_F(PulseTest, ARunOfVolumeChangesIsCoalesced) {
  ASSERT_NO_FATAL_FAILURE(start_watching());
  const std::size_t before = rec.emitted().size();

  // Ten changes from another client, as fast as it can make them.
  auto other = sound->connect();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 1; i <= 10; ++i) other->set_volume(ports::AudioFlow::render, "out_a", 0.40 + i * 0.01);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(wait_state([](const json::Value& s) { return device(s, "out_a").at("volumePercent") == 50; }));
  settle();
  // At most one state per 500 ms cap while they last, and one after.
  const std::size_t allowed = 2 + static_cast<std::size_t>(took / 500ms);
  EXPECT_LE(rec.emitted().size() - before, allowed);
  EXPECT_GE(rec.emitted().size() - before, 1u);
}

TEST_F(PulseTest, ADeadServerFailsCommandsAndNotificationsResumeWhenItIsBack) {
  ASSERT_NO_FATAL_FAILURE(start_watching());
  daemon->kill();
  try {
    host->audio_status();
    ADD_FAILURE() << "a snapshot without a server";
  } catch (const audio::AudioError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("AUDIO_WASAPI_ERROR: 无法创建音频设备枚举器：", 0), 0u) << e.what();
  }
  try {
    host->audio_set(json::parse(R"({"op":"setMute","deviceId":"out_a","muted":true})"));
    ADD_FAILURE() << "a set without a server";
  } catch (const audio::AudioError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("AUDIO_WASAPI_ERROR: 无法创建音频设备枚举器：", 0), 0u) << e.what();
  }
  ASSERT_TRUE(rec.wait_lines(1));
  std::this_thread::sleep_for(400ms);  // several attempts to reconnect, still one line
  std::vector<std::string> lines = rec.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[audio] sound server connection lost: ", 0), 0u) << lines[0];

  const std::size_t before = rec.emitted().size();
  daemon->start();
  // Back: one state for what was missed, then changes are followed again.
  ASSERT_TRUE(rec.wait_count(before + 1));
  daemon->pactl({"set-default-sink", "out_b"});
  EXPECT_TRUE(wait_state([](const json::Value& s) { return device(s, "out_b").at("defaultRoles").size() == 1; }));
  EXPECT_EQ(rec.lines().size(), 1u);
  EXPECT_EQ(device(host->audio_status(), "out_b").at("defaultRoles").size(), 1u);
}

// Needs no daemon: a server that takes the connection and never answers.
TEST(PulseLimits, AHungServerCannotHangACommand) {
  TempDir dir;
  const std::string path = (dir / "native").string();
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(fd, 8), 0);

  auto sound = platform::linux_desktop::make_pulse_audio(300ms, "unix:" + path);
  std::atomic<std::uint64_t> revision{0};
  rt::RealWallClock clock;
  const auto start = std::chrono::steady_clock::now();
  try {
    audio::audio_snapshot({*sound, revision, clock});
    ADD_FAILURE() << "a snapshot from a silent server";
  } catch (const audio::AudioError& e) {
    EXPECT_STREQ(e.what(), "AUDIO_WASAPI_ERROR: 无法创建音频设备枚举器：Timeout (8)");
  }
  // Bounded by the limit, far below what a hang would take.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);

  ports::WatchStop stop;
  try {
    sound->watch([] {}, [] {}, stop);
    ADD_FAILURE() << "a watch on a silent server";
  } catch (const ports::AudioFailure& f) {
    EXPECT_EQ(f.step(), ports::AudioFailure::Step::connect);
    EXPECT_EQ(f.detail(), "Timeout (8)");
  }
  ::close(fd);
}

TEST(PulseLimits, NoServerIsRefusedAtOnceAndNoneIsStarted) {
  TempDir dir;
  auto sound = platform::linux_desktop::make_pulse_audio(5000ms, "unix:" + (dir / "native").string());
  std::atomic<std::uint64_t> revision{0};
  rt::RealWallClock clock;
  try {
    audio::audio_snapshot({*sound, revision, clock});
    ADD_FAILURE() << "a snapshot without a server";
  } catch (const audio::AudioError& e) {
    EXPECT_STREQ(e.what(), "AUDIO_WASAPI_ERROR: 无法创建音频设备枚举器：Connection refused (6)");
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "native"));
}
