// Notifications on a private session bus with a recording notification
// server: the Notify arguments, plain and markup bodies, the errors without a
// server or a bus; and the list and mute switches of the phone apps.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "app/notifications.hpp"
#include "tests/shell/shell_app_fixture.hpp"
#include "tests/support/notify_bus.hpp"

namespace zelto::app::testing {
namespace {

namespace fs = std::filesystem;

using test::PrivateBus;
using RecordingServer = test::NotificationRecorder;

// Points XDG_DATA_HOME and HOME at a per-test temporary folder, where the tests below expect the
// toast icon and the menu entry to be written.
class Notifications : public ShellApp {
 protected:
  // home is a member, so it is constructed before this body runs and reads its path.
  Notifications() { env = {{"XDG_DATA_HOME", (home.path() / "data").string()}, {"HOME", home.path().string()}}; }
  test::TempDir home;
};

// The recorder lists "body" without "body-markup", so the body reaches it unescaped, with the
// lines joined by a newline.
TEST_F(Notifications, NotifyArgumentsAndPlainBody) {
  PrivateBus bus;
  RecordingServer server(bus, {"body", "actions"});
  app->services.show_toast("A & <b>", {"line one", "x & y < z"});
  auto calls = server.calls();
  ASSERT_EQ(calls.size(), 1u);
  fs::path icon = home.path() / "data" / "Kelvornad" / "toast-icon.png";
  // Under the freedesktop notification spec, replaces_id 0 asks for a new notification and
  // expire_timeout -1 leaves the timeout to the server.
  EXPECT_EQ(calls[0], (json::Value{{"app_name", "Zelto"},
                                   {"replaces_id", 0},
                                   {"app_icon", icon.string()},
                                   {"summary", "A & <b>"},
                                   {"body", "line one\nx & y < z"},
                                   {"actions", json::Value::array()},
                                   {"hints", {{"desktop-entry", "zelto"}}},
                                   {"expire_timeout", -1}}));
  // The registration wrote the icon and the program's menu entry.
  EXPECT_TRUE(fs::is_regular_file(icon));
  EXPECT_GT(fs::file_size(icon), 0u);
  std::string entry = test::read_file(home.path() / "data" / "applications" / "zelto.desktop");
  EXPECT_NE(entry.find("Icon=" + icon.string() + "\n"), std::string::npos) << entry;
}

// Once the server lists "body-markup", &, <, > and " in the body are escaped while the summary is
// left as given. test_notification sends its own notification first, which is why two calls are
// expected.
TEST_F(Notifications, MarkupServerGetsAnEscapedBody) {
  PrivateBus bus;
  RecordingServer server(bus, {"body", "body-markup"});
  ipc::Outcome o = call("test_notification");
  ASSERT_TRUE(o.ok()) << o.error_text();
  app->services.show_toast("T & <t>", {"a & b", "<i>\"q\"</i>"});
  auto calls = server.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["summary"], "Zelto 测试通知");
  EXPECT_EQ(calls[0]["body"], "手机发来的验证码和通知会这样显示");
  EXPECT_EQ(calls[1]["summary"], "T & <t>");
  EXPECT_EQ(calls[1]["body"], "a &amp; b\n&lt;i&gt;&quot;q&quot;&lt;/i&gt;");
}

TEST_F(Notifications, WithoutServerOrBusTheErrorIsAnswered) {
  {
    // A bus with nothing owning the notification name makes the error name the service it looked
    // for.
    PrivateBus bus;  // no notification server on it
    std::string error = error_of("test_notification");
    EXPECT_NE(error.find("org.freedesktop.Notifications"), std::string::npos) << error;
  }
  const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Each variable changed here is saved first and restored below, or unset when it was absent, so
  // later tests see the environment as before.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (home.path() / "no-bus").string()).c_str(), 1);
  std::string error = error_of("test_notification");
  // No bus named at all: no daemon is started for it.
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  // XDG_RUNTIME_DIR is pointed at the temporary home while the address is unset.
  std::optional<std::string> saved_run = run ? std::optional<std::string>(run) : std::nullopt;
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("XDG_RUNTIME_DIR", home.path().c_str(), 1);
  EXPECT_EQ(error_of("test_notification"), "no session bus: DBUS_SESSION_BUS_ADDRESS is not set");
  if (saved_run)
    ::setenv("XDG_RUNTIME_DIR", saved_run->c_str(), 1);
  else
    ::unsetenv("XDG_RUNTIME_DIR");
  if (saved)
    ::setenv("DBUS_SESSION_BUS_ADDRESS", saved->c_str(), 1);
  else
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  // The error from the unreachable socket address is checked only here, after the environment has
  // been restored.
  EXPECT_FALSE(error.empty());
}

// A package counts as running only through names tied to that package: "wechatx" is not enough,
// "weixin" under an unrelated package does not count, and an empty process list never does.
TEST(ChatApps, RunningProgramNames) {
  struct Case {
    const char* pkg;
    std::vector<std::string> running;
    bool skip;
  } cases[] = {
      {"com.tencent.mm", {"bash", "Weixin.exe"}, true},
      {"com.tencent.mm", {"wechat"}, true},
      {"com.tencent.mm", {"wechatx"}, false},
      {"com.ss.android.lark", {"Lark"}, true},
      {"com.example", {"weixin"}, false},
      {"org.telegram.messenger", {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(chat_app_running(c.pkg, c.running), c.skip) << c.pkg;
  // The list is taken from this machine, where at least the test process itself is running.
  EXPECT_FALSE(running_process_names().empty());
}

// Muting an already muted package stores it once, unmuting a package that was never muted changes
// nothing, and the stored list keeps the order of muting.
TEST_F(Notifications, AppListAndMuting) {
  app->notif_apps.with([](auto& v) { v = {{"com.b", "B"}, {"com.a", "A"}}; });
  expect_ok("set_app_muted", json::Value{{"pkg", "com.a"}, {"muted", true}});
  expect_ok("set_app_muted", json::Value{{"pkg", "com.z"}, {"muted", true}});
  expect_ok("set_app_muted", json::Value{{"pkg", "com.z"}, {"muted", true}});
  expect_ok("set_app_muted", json::Value{{"pkg", "com.q"}, {"muted", false}});
  EXPECT_EQ(config_on_disk().settings.muted_apps, (std::vector<std::string>{"com.a", "com.z"}));
  ipc::Outcome o = call("notif_apps");
  ASSERT_TRUE(o.ok());
  // Known apps come first in their own order rather than sorted, followed by muted packages the
  // list does not know, whose name is the package itself.
  EXPECT_EQ(o.value().dump(),
            R"([{"muted":false,"name":"B","pkg":"com.b"},{"muted":true,"name":"A","pkg":"com.a"},{"muted":true,"name":"com.z","pkg":"com.z"}])");
  expect_ok("set_app_muted", json::Value{{"pkg", "com.a"}, {"muted", false}});
  EXPECT_EQ(config_on_disk().settings.muted_apps, (std::vector<std::string>{"com.z"}));
}

}  // namespace
}  // namespace zelto::app::testing
