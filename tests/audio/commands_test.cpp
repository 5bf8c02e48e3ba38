// The audio commands as a page calls them: registered by the program, run
// off the UI thread, and `audio_set`'s `audioState` reaching the windows
// before its answer.
#include <gtest/gtest.h>

#include "app/commands/audio_commands.hpp"
#include "app/ipc/command_table.hpp"
#include "tests/app/app_fixture.hpp"
#include "tests/audio/fake_sound.hpp"

using namespace zelto;
using namespace zelto::test;
using namespace std::chrono_literals;

namespace {

class AudioCommandsTest : public ::testing::Test {
 protected:
  AudioCommandsTest() {
    app::AudioHostOptions options;
    options.revision = &sound.revision;
    options.stderr_line = [](std::string_view) {};
    app::App* a = fx.app.get();
    fx.app->audio = std::make_shared<app::AudioHost>(
        sound.sound, [a](const json::Value& s) { a->emit("audioState", s); }, options);
    app::register_commands(*fx.app);
    platform::WindowSpec spec;
    spec.label = "main";
    spec.page = "index.html";
    EXPECT_FALSE(fx.fake.windows->create(spec));
  }

  // The frames window "main" got, parsed.
  std::vector<json::Value> frames() {
    std::vector<json::Value> out;
    for (const auto& [label, frame] : fx.fake.windows->frames())
      if (label == "main") out.push_back(json::parse(frame));
    return out;
  }

  // Calls the command from the page of "main"; the frames from then on, up to
  // and with the answer.
  std::vector<json::Value> invoke(const std::string& cmd, const std::string& args) {
    const std::size_t before = frames().size();
    const std::uint64_t id = ++next_id;
    fx.app->bridge->on_window_frame(
        "main", R"({"k":"invoke","id":)" + std::to_string(id) + R"(,"cmd":")" + cmd + R"(","args":)" + args + "}");
    // Sync commands answer inside the call; these run on the blocking pool.
    EXPECT_EQ(frames().size(), before) << cmd << " answered on the UI thread";
    auto answered = [&] {
      for (const json::Value& f : frames())
        if (f.at("k") == "reply" && f.at("id") == id) return true;
      return false;
    };
    EXPECT_TRUE(fx.fake.ui->drain_until(answered)) << cmd << " was never answered";
    fx.fake.ui->drain_until([] { return false; }, 50ms);
    std::vector<json::Value> all = frames();
    return std::vector<json::Value>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  }

  FakeSound sound;  // outlives the App, whose audio host reads it
  AppFixture fx;
  std::uint64_t next_id = 0;
};

}  // namespace

TEST_F(AudioCommandsTest, BothRowsRunOnTheBlockingPool) {
  for (const char* name : {"audio_status", "audio_set"}) {
    const app::ipc::CommandSpec* spec = app::ipc::find_command(name);
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->runs, app::ipc::Runs::async) << name;
    EXPECT_TRUE(fx.app->dispatcher->has_handler(name)) << name;
  }
}

TEST_F(AudioCommandsTest, StatusAnswersTheSnapshotWithoutAnEvent) {
  std::vector<json::Value> got = invoke("audio_status", "{}");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].at("ok"), true);
  EXPECT_EQ(got[0].at("value").at("revision"), 0u);
  EXPECT_EQ(device_ids(got[0].at("value")), (std::vector<std::string>{"spk", "cable", "mic", "line"}));
}

TEST_F(AudioCommandsTest, SetSendsAudioStateToTheWindowsBeforeItsAnswer) {
  std::vector<json::Value> got =
      invoke("audio_set", R"({"request":{"op":"setDefault","deviceId":"cable","role":"multimedia"}})");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].at("k"), "event");
  EXPECT_EQ(got[0].at("event"), "audioState");
  EXPECT_EQ(got[1].at("k"), "reply");
  EXPECT_EQ(got[1].at("ok"), true);
  EXPECT_EQ(got[0].at("payload"), got[1].at("value"));
  EXPECT_EQ(device(got[1].at("value"), "cable").at("defaultRoles"), json::parse(R"(["multimedia"])"));
}

TEST_F(AudioCommandsTest, ErrorsReachThePageAndNoEventGoesOut) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"request":{"op":"setVolume","deviceId":"spk","volumePercent":50.5}})", "AUDIO_INVALID_VALUE: 缺少 volumePercent"},
      {R"({"request":null})", "AUDIO_INVALID_VALUE: 缺少 op"},
      {R"({"request":{"op":"setDefault","deviceId":"nobody","role":"speakers"}})",
       "AUDIO_DEVICE_NOT_FOUND: 设备不存在或已移除"},
  };
  for (const auto& [args, error] : cases) {
    SCOPED_TRACE(args);
    std::vector<json::Value> got = invoke("audio_set", args);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].at("ok"), false);
    EXPECT_EQ(got[0].at("error"), error);
  }
  // The argument itself is required, as for every "any JSON" argument.
  std::vector<json::Value> got = invoke("audio_set", "{}");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].at("ok"), false);
}
