// The audio commands of the whole program through its page host, against a
// private PulseAudio daemon that pactl changes from outside: the list, a set
// that pactl sees, states for outside changes, the watcher threads, and a
// sound server that dies and comes back while the program stays up.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/child_process.hpp"
#include "tests/support/page_client.hpp"
#include "tests/support/program_place.hpp"
#include "tests/support/pulse_daemon.hpp"
#include "tests/support/temp_dir.hpp"

using namespace zelto;
using namespace zelto::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {


std::vector<std::string> ids(const Json& snapshot) {
  std::vector<std::string> out;
  for (const Json& d : snapshot["devices"]) out.push_back(d["id"]);
  return out;
}

Json device(const Json& snapshot, const std::string& id) {
  for (const Json& d : snapshot["devices"])
    if (d["id"] == id) return d;
  return nullptr;
}

std::size_t threads_named(pid_t pid, const std::string& name) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "comm");
    std::string comm;
    if (std::getline(in, comm) && comm == name) ++n;
  }
  return n;
}

bool any_file_holds(const fs::path& dir, const std::string& text) {
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(dir, ec)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    if (content.str().find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

TEST(ProgramAudio, ListsSetsAndFollowsThePrivateSoundServer) {
  if (auto why = PulseDaemon::unavailable()) {
    const char* ci = std::getenv("CI");
    if (ci && std::string(ci) == "true") FAIL() << *why;
    GTEST_SKIP() << *why;
  }
  PulseDaemon daemon;
  TempDir t;
  const fs::path data = t / "data", home = t / "home", run = t / "run";
  fs::create_directories(home);
  fs::create_directories(run);
  ChildProcess zelto({program_binary(), "--data", data.string(), "--hidden"},
                     {"XDG_RUNTIME_DIR=" + run.string(), "HOME=" + home.string(),
                      "XDG_CONFIG_HOME=" + (home / ".config").string(),
                      "XDG_DATA_HOME=" + (home / ".local" / "share").string(),
                      "XDG_CACHE_HOME=" + (home / ".cache").string(), "DISPLAY=", "WAYLAND_DISPLAY=",
                      "ZELTO_PAGE_HOST=1", "PULSE_SERVER=" + daemon.server()});
  PageClient page(wait_for_line(zelto, "[page-host] ", 60s));

  // No watcher before the first status.
  EXPECT_EQ(threads_named(zelto.pid(), "zelto-audio-eve"), 0u);
  auto status = page.invoke("audio_status", Json::object());
  ASSERT_TRUE(status && status->ok) << (status ? status->value.dump() : "") << zelto.err_so_far();
  EXPECT_EQ(status->value["revision"], 0u);
  EXPECT_EQ(status->value["platform"], "linux");
  EXPECT_EQ(status->value["backend"], "pulse");
  EXPECT_EQ(ids(status->value), (std::vector<std::string>{"out_a", "out_b", "in_a"}));
  EXPECT_EQ(device(status->value, "out_a")["isVirtual"], true);
  EXPECT_TRUE(wait_until([&] { return threads_named(zelto.pid(), "zelto-audio-eve") == 1; }, 20s));
  EXPECT_TRUE(wait_until([&] { return threads_named(zelto.pid(), "zelto-audio-sta") == 1; }, 20s));

  // A change from outside reaches the page. The watch subscribes on its own
  // thread, so nudge until it shows.
  std::optional<Json> state;
  for (int i = 0; i < 20 && !state; ++i) {
    daemon.pactl({"set-default-sink", i % 2 ? "out_a" : "out_b"});
    const std::string want = i % 2 ? "out_a" : "out_b";
    state = page.wait_event(
        "audioState", [&](const Json& s) { return device(s, want)["defaultRoles"] == Json::array({"console"}); }, 1s);
  }
  ASSERT_TRUE(state) << zelto.err_so_far();
  EXPECT_GE((*state)["revision"].get<std::uint64_t>(), 1u);

  // A set: pactl sees it, the page gets its state and the answer.
  auto set = page.invoke("audio_set", {{"request", {{"op", "setVolume"}, {"deviceId", "in_a"}, {"volumePercent", 30}}}});
  ASSERT_TRUE(set && set->ok) << (set ? set->value.dump() : "");
  EXPECT_EQ(device(set->value, "in_a")["volumePercent"], 30);
  EXPECT_EQ(daemon.volumes("source", "in_a"), (std::vector<int>{30, 30}));
  EXPECT_TRUE(page.wait_event("audioState", [&](const Json& s) { return s["revision"] == set->value["revision"]; }));

  auto refused =
      page.invoke("audio_set", {{"request", {{"op", "setVolume"}, {"deviceId", "in_a"}, {"volumePercent", 101}}}});
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->ok);
  EXPECT_EQ(refused->value, "AUDIO_INVALID_VALUE: 音量必须是 0 到 100");

  // The server dies: commands fail with the connection text, the program
  // stays up and says so once on standard error.
  daemon.kill();
  auto failed = page.invoke("audio_status", Json::object());
  ASSERT_TRUE(failed) << zelto.err_so_far();
  EXPECT_FALSE(failed->ok);
  EXPECT_EQ(failed->value.get<std::string>().rfind("AUDIO_WASAPI_ERROR: 无法创建音频设备枚举器：", 0), 0u)
      << failed->value;
  EXPECT_NO_THROW(wait_for_line(zelto, "[audio] sound server connection lost: ", 20s));

  // Back: the watch connects again and follows changes.
  daemon.start();
  std::optional<Json> again;
  for (int i = 0; i < 40 && !again; ++i) {
    daemon.pactl({"set-sink-volume", "out_b", std::to_string(10 + i) + "%"});
    again = page.wait_event(
        "audioState", [&](const Json& s) { return device(s, "out_b")["volumePercent"] == 10 + i; }, 1s);
  }
  EXPECT_TRUE(again) << zelto.err_so_far();
  auto back = page.invoke("audio_status", Json::object());
  ASSERT_TRUE(back && back->ok);
  EXPECT_EQ(ids(back->value), (std::vector<std::string>{"out_a", "out_b", "in_a"}));

  // One line for the outage, on standard error only (a refresh that a change
  // asked for while the server was down may add its own failure line).
  const std::string err = zelto.err_so_far();
  const std::string lost = "[audio] sound server connection lost: ";
  std::size_t lines = 0;
  for (std::size_t at = err.find(lost); at != std::string::npos; at = err.find(lost, at + 1)) ++lines;
  EXPECT_EQ(lines, 1u) << err;
  EXPECT_FALSE(any_file_holds(data, "[audio]"));

  zelto.signal(SIGTERM);
  EXPECT_EQ(zelto.wait(20000ms).exit_code, 0);
}
