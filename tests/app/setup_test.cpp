// The set-up step on fake desktop facilities: its steps in order, a failing
// step ending it and the services that are not there yet.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "app/ipc/page_host.hpp"
#include "app/setup.hpp"
#include "core/ai/store.hpp"
#include "core/snippets/store.hpp"
#include "platform/web_assets.hpp"
#include "tests/app/app_fixture.hpp"

using namespace zelto;
using namespace zelto::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const char* PAIRED_CONFIG =
    R"({"device_id":"0123456789abcdef","name":"PC","peers":[{"id":"phone1","name":"Pixel","platform":"android",)"
    R"("psk":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}],"settings":{"cloud_enabled":true}})";

// Fills every slot with a recorder that logs "slot <name>".
void record_slots(app::App& a) {
  auto& s = a.services;
  app::App* ap = &a;
  // A thread of its own that holds nothing of App: it logs through the sink.
  s.window_tracker_thread = [log = a.log_fn] { log("slot window_tracker_thread"); };
  s.register_notification_app = [ap] { ap->log("slot register_notification_app"); };
  s.write_menu_entry = [ap] { ap->log("slot write_menu_entry"); };
  s.register_staged = [](app::App& x) { x.log("slot Staged"); };
  s.open_snippet_store = [](app::App& x, const fs::path& folder) -> std::optional<std::string> {
    x.log("slot open_snippet_store " + folder.filename().string() + (fs::is_directory(folder) ? " made" : ""));
    return std::nullopt;
  };
  s.open_ai_store = [](app::App& x, const fs::path&) -> std::optional<std::string> {
    x.log("slot open_ai_store");
    return std::nullopt;
  };
  s.set_win_v_takeover = [](app::App& x, bool on) { x.log(std::string("slot set_win_v_takeover ") + (on ? "on" : "off")); };
  s.register_hotkeys = [](app::App& x) { x.log("slot register_hotkeys"); };
  s.start_relay = [](std::shared_ptr<app::App> x) { x->log("slot start_relay"); };
  s.usb_forwarding_thread = [](std::shared_ptr<app::App> x) { x->log("slot usb_forwarding_thread"); };
}

// The position of the first line equal to `line`, or -1.
long position(const std::vector<std::string>& lines, const std::string& line) {
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i] == line) return static_cast<long>(i);
  return -1;
}

}  // namespace

TEST(SetupApp, RunsItsStepsInOrderAndCompletesTheApp) {
  AppFixture f;
  fs::create_directories(f.tmp / "data");
  write_file(f.tmp / "data" / "config.json", PAIRED_CONFIG);
  record_slots(*f.app);

  auto error = app::setup_app(f.app, {"zelto"}, "/");
  ASSERT_FALSE(error) << *error;
  ASSERT_TRUE(f.fake.ui->drain_until([&] {
    return f.logged("slot window_tracker_thread") && f.logged("slot usb_forwarding_thread") &&
           !f.fake.tray->tooltips().empty() && f.fake.tray->tooltips().size() >= 2;
  }));

  const auto lines = f.lines();
  const std::string started = "[app] engine started, port " + std::to_string(f.app->engine->port);
  const std::vector<std::string> in_order = {
      "slot register_notification_app", "slot Staged",           "slot open_snippet_store snippets made",
      "slot open_ai_store",             "slot set_win_v_takeover on", "slot register_hotkeys",
      started,                          "slot write_menu_entry", "slot start_relay"};
  long last = -1;
  for (const std::string& step : in_order) {
    long at = position(lines, step);
    EXPECT_GT(at, last) << step << " missing or out of order";
    last = at;
  }
  // App is complete; the queue file was written at once.
  EXPECT_TRUE(f.app->engine);
  EXPECT_TRUE(f.app->send_queue);
  EXPECT_TRUE(fs::exists(f.tmp / "data" / "send-queue.json"));
  EXPECT_EQ(f.app->pause_item.copy(), std::optional<std::string>("pause"));
  // The tray: the icon file in the guard folder, "Zelto", then the live tooltip.
  ASSERT_TRUE(f.fake.tray->created());
  EXPECT_EQ(f.fake.tray->icon_path(), (f.app->guard_dir / app::TRAY_ICON_FILE).string());
  EXPECT_EQ(read_file(f.fake.tray->icon_path()), std::string(platform::find_web_asset("logo.png")->bytes));
  EXPECT_EQ(f.fake.tray->tooltips().front(), "Zelto");
  EXPECT_EQ(f.fake.tray->tooltips().back(), "Zelto · 等待手机连接");
  // The launch's own actions: no option shows the management window.
  EXPECT_TRUE(f.fake.windows->exists("main"));
}

TEST(SetupApp, AnEarlierVersionsDataFolderBecomesTheUsersAlone) {
  AppFixture f;
  const fs::path data = f.tmp / "data";
  fs::create_directories(data / "snippets");
  write_file(data / "config.json", PAIRED_CONFIG);
  write_file(data / "app.log", "1 [app] older\n");
  write_file(data / "snippets" / "snippets.json", "{}");
  for (const fs::path& p : {data, data / "snippets"}) fs::permissions(p, fs::perms(0755));
  for (const fs::path& p : {data / "config.json", data / "app.log", data / "snippets" / "snippets.json"})
    fs::permissions(p, fs::perms(0644));
  record_slots(*f.app);

  auto error = app::setup_app(f.app, {"zelto"}, "/");
  ASSERT_FALSE(error) << *error;
  const fs::perms folder = fs::perms::owner_all, file = fs::perms::owner_read | fs::perms::owner_write;
  for (const fs::path& p : {data, data / "snippets"}) EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, folder) << p;
  for (const fs::path& p : {data / "config.json", data / "app.log", data / "snippets" / "snippets.json",
                            data / "send-queue.json"})
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, file) << p;
}

// A failing step ends the set-up with its text, before the menu entry is
// written. A start failure names the port only when the port could not be
// taken; a config.json it cannot use says so instead.
TEST(SetupApp, AFailingStepEndsTheSetUpWithItsText) {
  struct Case {
    const char* name;
    std::function<void(AppFixture&)> arrange;
    std::function<void(const std::string&, AppFixture&)> check;
  };
  int held_port = 0;
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  held_port = ntohs(a.sin_port);

  auto config_path = [](AppFixture& f) { return (f.tmp / "data" / "config.json").string(); };
  auto config_case = [config_path](const char* name, std::function<void(const fs::path&)> put, std::string detail) {
    return Case{name,
                [put](AppFixture& f) {
                  fs::create_directories(f.tmp / "data");
                  put(f.tmp / "data" / "config.json");
                },
                [config_path, detail](const std::string& e, AppFixture& f) {
                  EXPECT_EQ(e, "无法启动：配置文件无法使用：read " + config_path(f) + detail);
                  EXPECT_FALSE(f.app->engine);
                }};
  };
  const Case cases[] = {
      {"snippet folder",
       [](AppFixture& f) { write_file(f.tmp / "data", "a file where the data folder should be"); },
       [](const std::string& e, AppFixture& f) {
         EXPECT_EQ(e.rfind("无法读取常用片段：", 0), 0u) << e;
         EXPECT_FALSE(f.logged("slot open_snippet_store snippets made"));
       }},
      {"snippet store",
       [](AppFixture& f) {
         f.app->services.open_snippet_store = [](app::App&, const fs::path&) -> std::optional<std::string> {
           return "snippets.json is broken";
         };
       },
       [](const std::string& e, AppFixture& f) {
         EXPECT_EQ(e, "snippets.json is broken");
         EXPECT_FALSE(f.logged("slot open_ai_store"));
       }},
      {"ai store",
       [](AppFixture& f) {
         f.app->services.open_ai_store = [](app::App&, const fs::path&) -> std::optional<std::string> {
           return "ai.json is broken";
         };
       },
       [](const std::string& e, AppFixture& f) {
         EXPECT_EQ(e, "ai.json is broken");
         EXPECT_FALSE(f.app->engine);
       }},
      {"engine: port taken",
       [held_port](AppFixture& f) { f.app->engine_start.port = static_cast<std::uint16_t>(held_port); },
       [held_port](const std::string& e, AppFixture& f) {
         EXPECT_EQ(e, "无法启动：bind tcp: Address already in use (os error 98)（端口 " + std::to_string(held_port) +
                          " 是否被占用？）");
         EXPECT_FALSE(f.app->engine);
         EXPECT_FALSE(f.logged("slot set_win_v_takeover on"));
       }},
      config_case(
          "config: a field missing",
          [](const fs::path& p) { write_file(p, R"({"name":"PC"})"); },
          ": missing field `device_id` at line 1 column 13"),
      config_case(
          "config: a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
          ": not a regular file"),
      config_case(
          "config: a symbolic link",
          [](const fs::path& p) {
            write_file(p.parent_path() / "elsewhere.json", R"({"device_id":"d","name":"n"})");
            fs::create_symlink(p.parent_path() / "elsewhere.json", p);
          },
          ": not a regular file (a symbolic link)"),
      {"tray",
       [](AppFixture& f) { f.fake.tray->fail_create = "the tray host refused the icon"; },
       [](const std::string& e, AppFixture& f) {
         EXPECT_EQ(e, "the tray host refused the icon");
         EXPECT_FALSE(f.logged("slot register_hotkeys"));
         EXPECT_FALSE(f.fake.windows->exists("main"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppFixture f;
    record_slots(*f.app);
    c.arrange(f);
    auto error = app::setup_app(f.app, {"zelto"}, "/");
    ASSERT_TRUE(error.has_value());
    c.check(*error, f);
    // A start that failed gives the menu nothing to start.
    EXPECT_FALSE(f.logged("slot write_menu_entry"));
  }
  ::close(holder);
}

TEST(SetupApp, HotkeyFailureIsLoggedAndTheStartGoesOn) {
  AppFixture f;
  fs::create_directories(f.tmp / "data");
  write_file(f.tmp / "data" / "config.json",
             R"({"device_id":"0123456789abcdef","name":"PC","peers":[],"settings":{"hotkey":"Ctrl+Nonsense"}})");
  record_slots(*f.app);
  f.app->services.register_hotkeys = [](app::App& a) { app::register_app_hotkeys(a); };
  ASSERT_FALSE(app::setup_app(f.app, {"zelto"}, "/"));
  EXPECT_TRUE(f.logged("[hotkey] 无法识别快捷键：Ctrl+Nonsense"));
  EXPECT_TRUE(f.fake.tray->created());
  EXPECT_TRUE(f.fake.windows->exists("main"));
}

TEST(SetupApp, ServicesNotBuiltYetSayItOncePerRun) {
  AppFixture f;
  // Every slot the set-up step starts is built; one emptied here stands for a
  // missing one, which says so once.
  f.app->services.usb_forwarding_thread = {};
  ASSERT_FALSE(app::setup_app(f.app, {"zelto", "--hidden"}, "/"));
  // (register_notification_app runs once per process: an earlier test of this binary may have had it.)
  EXPECT_EQ(f.count("[app] not built yet: usb_forwarding_thread"), 1u);
  // The staged-file record is built by the file manager's wiring.
  EXPECT_EQ(f.count("[app] not built yet: Staged"), 0u);
  // The snippet store and the AI settings are built: opened, nothing said.
  EXPECT_TRUE(f.app->snippets);
  EXPECT_TRUE(f.app->ai);
  for (const char* name : {"open_snippet_store", "window_tracker_thread", "Staged", "set_win_v_takeover"})
    EXPECT_EQ(f.count(std::string("[app] not built yet: ") + name), 0u) << name;
  // Relay off: its service is not even asked for.
  EXPECT_EQ(f.count("[app] not built yet: start_relay"), 0u);
  // The tray's quick item shows the panel, and hides it the second time.
  f.fake.tray->click("quick");
  ASSERT_TRUE(f.fake.windows->exists("quick"));
  EXPECT_TRUE(f.fake.windows->is_visible("quick"));
  f.fake.tray->click("quick");
  EXPECT_FALSE(f.fake.windows->is_visible("quick"));
  EXPECT_EQ(f.count("[app] not built yet: toggle_quick_panel"), 0u);
  EXPECT_FALSE(f.fake.windows->exists("main"));  // --hidden
}

TEST(SetupApp, PageHostStartsWhenAskedFor) {
  AppFixture f;
  f.app->env = program::env_table({{"ZELTO_PAGE_HOST", "1"}, {"XDG_CACHE_HOME", (f.tmp / "cache").string()}});
  ASSERT_FALSE(app::setup_app(f.app, {"zelto", "--hidden"}, "/"));
  ASSERT_TRUE(f.app->page_host);
  EXPECT_EQ(f.app->page_host->token().size(), 64u);
  AppFixture g;
  ASSERT_FALSE(app::setup_app(g.app, {"zelto", "--hidden"}, "/"));
  EXPECT_FALSE(g.app->page_host);
}
