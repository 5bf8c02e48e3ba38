// Notifications on a private session bus with a recording notification
// server: the Notify arguments, plain and markup bodies, the errors without a
// server or a bus; texts from a phone cleaned in title and body; floods of
// phone notifications against a server that answers and one that never
// does (one thread, one connection, the newest shown, the drops counted);
// and the list and mute switches of the phone apps.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <numeric>
#include <thread>

#include "app/desktop/notifications.hpp"
#include "app/forwarder.hpp"
#include "core/util/clean_text.hpp"
#include "core/util/text.hpp"
#include "tests/app/shell_app_fixture.hpp"
#include "tests/support/notify_bus.hpp"
#include "tests/support/program_place.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/unit/program/stderr_capture.hpp"

namespace zelto::app::testing {
namespace {

namespace fs = std::filesystem;

using test::PrivateBus;
using RecordingServer = test::NotificationRecorder;

class Notifications : public ShellApp {
 protected:
  Notifications() { env = {{"XDG_DATA_HOME", (home.path() / "data").string()}, {"HOME", home.path().string()}}; }

  void phone_notification(const std::string& title, const std::string& text) {
    on_engine_event(app, ev::PhoneNotification{"p", "com.example.chat", "Chat", title, text});
  }
  // Waits until every queued notification was shown or failed.
  bool toasts_done() {
    return wait_for([&] { return app->toasts->pending() == 0; });
  }
  static bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit = 60s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  // The counts of the lines "[notify] dropped N notifications: ...".
  std::vector<std::uint64_t> drop_lines() {
    std::vector<std::uint64_t> counts;
    const std::string head = "[notify] dropped ";
    for (const std::string& line : log.lines()) {
      if (line.rfind(head, 0) != 0) continue;
      EXPECT_NE(line.find(" notification"), std::string::npos) << line;
      EXPECT_TRUE(line.ends_with(": too many were waiting to be shown")) << line;
      counts.push_back(std::stoull(line.substr(head.size())));
    }
    return counts;
  }
  std::uint64_t dropped() {
    auto counts = drop_lines();
    return std::accumulate(counts.begin(), counts.end(), std::uint64_t{0});
  }

  test::TempDir home;
};

std::size_t entries_of(const char* dir) {
  std::size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// The most threads and open descriptors of this process while `body` ran,
// the sampling thread and its directory reads included.
struct Peak {
  std::size_t threads = 0, fds = 0;
};
Peak peak_during(const std::function<void()>& body) {
  std::atomic<bool> done{false};
  Peak peak;
  std::thread sampler([&] {
    while (!done) {
      peak.threads = std::max(peak.threads, entries_of("/proc/self/task"));
      peak.fds = std::max(peak.fds, entries_of("/proc/self/fd"));
      std::this_thread::yield();
    }
  });
  body();
  done = true;
  sampler.join();
  return peak;
}

std::string repeat(const std::string& unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

TEST_F(Notifications, NotifyArgumentsAndPlainBody) {
  PrivateBus bus;
  RecordingServer server(bus, {"body", "actions"});
  app->services.show_toast("A & <b>", {"line one", "x & y < z"});
  auto calls = server.calls();
  ASSERT_EQ(calls.size(), 1u);
  fs::path icon = home.path() / "data" / "Kelvornad" / "toast-icon.png";
  EXPECT_EQ(calls[0], (json::Value{{"app_name", "Zelto"},
                                   {"replaces_id", 0},
                                   {"app_icon", icon.string()},
                                   {"summary", "A & <b>"},
                                   {"body", "line one\nx & y < z"},
                                   {"actions", json::Value::array()},
                                   {"hints", {{"desktop-entry", "zelto"}}},
                                   {"expire_timeout", -1}}));
  // The registration wrote the icon; the menu entry waits for a start that succeeded.
  EXPECT_TRUE(fs::is_regular_file(icon));
  EXPECT_GT(fs::file_size(icon), 0u);
  EXPECT_FALSE(fs::exists(home.path() / "data" / "applications" / "zelto.desktop"));
}

// The menu entry names the icon, and only an instance on the default data
// folder writes it: one on a folder of ZORVIK_DATA leaves it alone, as one
// given --data does.
TEST_F(Notifications, TheMenuEntryIsTheDefaultDataFoldersOnly) {
  const fs::path entry = home.path() / "data" / "applications" / "zelto.desktop";
  const fs::path icon = home.path() / "data" / "Kelvornad" / "toast-icon.png";
  const struct {
    const char* zorvik_data;  // nullptr: unset
    bool written;
  } cases[] = {{nullptr, true}, {"", true}, {"/srv/zelto-demo", false}, {"relative/demo", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zorvik_data ? c.zorvik_data : "(unset)");
    fs::remove(entry);
    std::map<std::string, std::string> vars = env;
    if (c.zorvik_data) vars["ZORVIK_DATA"] = c.zorvik_data;
    app->env = program::env_table(vars);
    app->services.write_menu_entry();
    EXPECT_EQ(fs::exists(entry), c.written);
    if (c.written) {
      const std::string text = test::read_file(entry);
      EXPECT_NE(text.find("Icon=" + icon.string() + "\n"), std::string::npos) << text;
      EXPECT_EQ(text.find("--data"), std::string::npos) << text;
    }
  }
}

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
    PrivateBus bus;  // no notification server on it
    std::string error = error_of("test_notification");
    EXPECT_NE(error.find("org.freedesktop.Notifications"), std::string::npos) << error;
  }
  const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (home.path() / "no-bus").string()).c_str(), 1);
  std::string error = error_of("test_notification");
  // No bus named at all: no daemon is started for it.
  const char* run = std::getenv("XDG_RUNTIME_DIR");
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
  EXPECT_FALSE(error.empty());
}

TEST_F(Notifications, PhoneTextsAreCleanedInTitleAndBody) {
  PrivateBus bus;
  RecordingServer server(bus, {"body", "body-markup"});
  const std::string hostile = "<a href=\"file:///etc/passwd\">x</a><img src=x>\x1b]8;;http://e/\x07 \xE2\x80\xAE" "cba\r\nnext" +
                              std::string("\0tail\x1b[31m", 10);
  phone_notification(hostile, hostile + repeat("y", 3u << 20));
  ASSERT_TRUE(wait_for([&] { return server.calls().size() == 1; }));
  auto call = server.calls()[0];
  // The title is plain text to the server: cleaned to one line, not escaped.
  EXPECT_EQ(call["summary"], "Chat · <a href=\"file:///etc/passwd\">x</a><img src=x> cba nexttail");
  // The body reads markup: escaped, its line break kept, capped at 1,000 characters.
  const std::string shown = "<a href=\"file:///etc/passwd\">x</a><img src=x> cba\nnexttail";
  EXPECT_EQ(call["body"], text::markup_escape(shown) + repeat("y", 1000 - text::count_scalars(shown) - 1) + "…");
}

TEST_F(Notifications, AFloodOfPhoneNotificationsUsesOneThreadAndShowsTheNewest) {
  PrivateBus bus;
  RecordingServer server(bus, {"body"});
  app->limits.toast_report_period = 200ms;
  wire_notifications(*app);
  // The first one connects to the bus and starts the worker.
  phone_notification("first", "hello");
  ASSERT_TRUE(wait_for([&] { return server.calls().size() == 1; }));
  const std::size_t threads = entries_of("/proc/self/task"), fds = entries_of("/proc/self/fd");

  const int flood = 1500;
  const auto started = std::chrono::steady_clock::now();
  Peak peak = peak_during([&] {
    for (int i = 0; i < flood; ++i) phone_notification("n" + std::to_string(i), "text " + std::to_string(i));
  });
  const auto flooded = std::chrono::steady_clock::now() - started;
  // Every notification was either shown or counted as dropped.
  auto shown = [&] {
    std::vector<int> numbers;
    for (const auto& c : server.calls()) {
      std::string summary = c["summary"];
      if (summary.rfind("Chat · n", 0) == 0) numbers.push_back(std::stoi(summary.substr(std::string("Chat · n").size())));
    }
    return numbers;
  };
  ASSERT_TRUE(wait_for([&] { return toasts_done() && shown().size() + dropped() == std::size_t(flood); }))
      << shown().size() << " shown, " << dropped() << " dropped";
  // One worker on one connection: besides the sampler, no thread and no
  // lasting descriptor more (a call's own wake-up descriptor comes and goes).
  EXPECT_LE(peak.threads, threads + 2) << "from " << threads;
  EXPECT_LE(peak.fds, fds + 3) << "from " << fds;
  // The newest were waiting when the burst ended: all of them shown, in order.
  std::vector<int> numbers = shown();
  EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
  ASSERT_GE(numbers.size(), 32u);
  for (int i = flood - 32; i < flood; ++i)
    EXPECT_NE(std::find(numbers.begin(), numbers.end(), i), numbers.end()) << "n" << i << " not shown";
  // The drops were counted in a line per period, not one each.
  auto lines = drop_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_LE(lines.size(), 2 + static_cast<std::size_t>(flooded / 200ms)) << dropped() << " in " << lines.size();
  EXPECT_LT(lines.size() * 10, dropped());
}

TEST_F(Notifications, AServerThatNeverAnswersHoldsOneThreadForOneDeadlineAtATime) {
  PrivateBus bus;
  RecordingServer server(bus, {"--silent"});
  app->limits.toast_queue = 4;
  app->limits.notify_call = 300ms;
  app->limits.toast_report_period = 200ms;
  wire_notifications(*app);
  program::testing::StderrCapture err;
  const std::size_t threads = entries_of("/proc/self/task"), fds = entries_of("/proc/self/fd");
  const int flood = 1500;
  Peak peak = peak_during([&] {
    for (int i = 0; i < flood; ++i) phone_notification("n" + std::to_string(i), "text");
  });
  auto attempts = [&] {
    std::size_t n = 0;
    for (const auto& c : server.calls()) n += c.value("silent", "") == "GetCapabilities";
    return n;
  };
  ASSERT_TRUE(wait_for([&] { return toasts_done() && attempts() + dropped() == std::size_t(flood); }))
      << attempts() << " attempts, " << dropped() << " dropped";
  // The first connection of this process comes with it: the worker, the bus
  // library's threads (its connection worker, the one that made the
  // connection) and the sampler; the connection's socket, the library's
  // wake-up descriptors and a call's own. Hundreds, were it one per
  // notification.
  EXPECT_LE(peak.threads, threads + 8) << "from " << threads;
  EXPECT_LE(peak.fds, fds + 10) << "from " << fds;
  EXPECT_LT(attempts(), 200u);
  // Each attempt ended at its deadline with one line.
  EXPECT_EQ(test::count_lines(err.text(), "[notify] Timeout was reached"), attempts()) << err.text().substr(0, 2000);
}

TEST_F(Notifications, StoppingTheWorkerCutsACallToASilentServerShort) {
  PrivateBus bus;
  RecordingServer server(bus, {"--silent"});
  app->limits.notify_call = std::chrono::minutes(10);
  wire_notifications(*app);
  queue_toast_lines(*app, "title", {"line"});
  ASSERT_TRUE(wait_for([&] { return !server.calls().empty(); }));  // the call waits for its answer
  auto stopped = std::async(std::launch::async, [&] { app->toasts->stop(); });
  EXPECT_EQ(stopped.wait_for(60s), std::future_status::ready) << "stop waited for the call's ten minutes";
  // What comes after the stop is dropped at once, not shown.
  EXPECT_EQ(test_notification(*app), TEST_TOAST_DROPPED);
}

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
      // The names they run under on Linux, as /proc shows them (comm cut to
      // 15 bytes; the executable's and argv[0]'s last pieces whole).
      {"org.telegram.messenger", {"bash", "telegram-desktop"}, true},  // Debian package, Snap
      {"org.telegram.messenger", {"Telegram"}, true},                  // the vendor's build, Flatpak
      {"org.telegram.messenger", {"org.telegram.desktop"}, true},
      {"org.telegram.messenger", {"telegram-deskto"}, false},  // comm alone says too little
      {"org.telegram.messenger", {"telegram-desktop-helper"}, false},
      {"org.telegram.messenger", {"telegram.desktop"}, false},
      {"com.tencent.mm", {"com.tencent.WeChat"}, true},
      {"com.tencent.mm", {"WeChat.exe"}, true},  // under Wine
      {"com.tencent.mobileqq", {"qq"}, true},
      {"com.tencent.mobileqq", {"linuxqq"}, true},
      {"com.tencent.mobileqq", {"com.qq.QQ"}, true},
      {"com.tencent.mm", {"qq"}, false},
      {"com.alibaba.android.rimet", {"com.alibabainc.dingtalk"}, true},
      {"com.alibaba.android.rimet", {"dingtalk"}, true},
      {"com.ss.android.lark", {"feishu"}, true},
      {"com.ss.android.lark", {"bytedance-feishu"}, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(chat_app_running(c.pkg, c.running), c.skip) << c.pkg << " / " << (c.running.empty() ? "" : c.running.back());
  EXPECT_FALSE(running_process_names().empty());
}

TEST(ChatApps, ProcessNamesReadEveryPlaceOfTheName) {
  using namespace std::string_literals;
  test::TempDir proc;
  auto process = [&](const std::string& pid, const std::string& comm, const std::string& exe,
                     const std::string& cmdline) {
    std::filesystem::create_directories(proc / pid);
    test::write_file(proc / pid / "comm", comm + "\n");
    if (!exe.empty()) std::filesystem::create_symlink(exe, proc / pid / "exe");
    test::write_file(proc / pid / "cmdline", cmdline);
  };
  process("101", "telegram-deskto", "/snap/telegram-desktop/6/usr/bin/telegram-desktop (deleted)",
          "telegram-desktop\0-startintray\0"s);
  process("102", "Web Content", "", "/opt/QQ/qq\0--type=renderer\0"s);  // exe unreadable
  process("self", "not-a-pid", "/usr/bin/not-a-pid", "");
  std::vector<std::string> names = process_names(proc.path());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Web Content", "qq", "telegram-deskto", "telegram-desktop",
                                             "telegram-desktop"}));
  EXPECT_TRUE(process_names(proc / "missing").empty());
}

// A real process whose name is longer than comm holds is recognised.
TEST(ChatApps, ARunningTelegramDesktopIsFound) {
  test::TempDir dir;
  const std::filesystem::path program = dir / "telegram-desktop";
  std::filesystem::copy_file("/bin/sleep", program);
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execl(program.c_str(), program.c_str(), "600", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Until the child has become the program (exec done), it still runs as this test.
  std::vector<std::string> names;
  for (int i = 0; i < 2000; ++i) {
    names = running_process_names();
    if (std::find(names.begin(), names.end(), "telegram-desktop") != names.end()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_NE(std::find(names.begin(), names.end(), "telegram-desktop"), names.end());
  EXPECT_TRUE(chat_app_running("org.telegram.messenger", names));
}

TEST_F(Notifications, AppListAndMuting) {
  app->notif_apps.with([](auto& v) { v = {{"com.b", "B"}, {"com.a", "A"}}; });
  expect_ok("set_app_muted", json::Value{{"pkg", "com.a"}, {"muted", true}});
  expect_ok("set_app_muted", json::Value{{"pkg", "com.z"}, {"muted", true}});
  expect_ok("set_app_muted", json::Value{{"pkg", "com.z"}, {"muted", true}});
  expect_ok("set_app_muted", json::Value{{"pkg", "com.q"}, {"muted", false}});
  EXPECT_EQ(config_on_disk().settings.muted_apps, (std::vector<std::string>{"com.a", "com.z"}));
  ipc::Outcome o = call("notif_apps");
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o.value().dump(),
            R"([{"muted":false,"name":"B","pkg":"com.b"},{"muted":true,"name":"A","pkg":"com.a"},{"muted":true,"name":"com.z","pkg":"com.z"}])");
  expect_ok("set_app_muted", json::Value{{"pkg", "com.a"}, {"muted", false}});
  EXPECT_EQ(config_on_disk().settings.muted_apps, (std::vector<std::string>{"com.z"}));
}

}  // namespace
}  // namespace zelto::app::testing
