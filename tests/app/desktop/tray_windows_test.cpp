// The tray menu and its actions, the management hotkey, and what closing and
// destroying windows does, on fake desktop facilities.
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "app/desktop/tray.hpp"
#include "app/desktop/windows.hpp"
#include "app/quick/quick_commands.hpp"
#include "app/setup.hpp"
#include "app/wiring.hpp"
#include "core/engine/receive.hpp"
#include "core/json/reader.hpp"
#include "tests/app/app_fixture.hpp"

using namespace zelto;
using namespace zelto::test;
using namespace std::chrono_literals;
using platform::TrayItem;

namespace {

// A started app (no window shown), with the services the tray calls recorded.
struct StartedApp : AppFixture {
  // Installs recording stubs before setup_app, so every service the tray reaches leaves one fixed
  // line in the log instead of doing real work; set-up runs with --hidden, and the fake UI queue
  // is then drained so each test starts after the start-up work has run.
  StartedApp() {
    auto& s = app->services;
    s.toggle_quick_panel = [](app::App& a) { a.log("toggle_quick_panel"); };
    s.set_paused = [](app::App& a, bool paused, std::optional<std::uint64_t> minutes) {
      a.log(std::string("set_paused ") + (paused ? "true " : "false ") + (minutes ? std::to_string(*minutes) : "none"));
    };
    s.pick_and_send = [](app::App& a, std::optional<std::string> peer) { a.log("pick_and_send " + peer.value_or("none")); };
    // This service gets no App to log through, so it appends directly to the fixture's sink under
    // the sink's mutex; these are the lines logged() later finds for the folder item.
    s.reveal_in_file_manager = [sink = sink](std::string path) {
      std::lock_guard lock(sink->mutex);
      sink->lines.push_back("reveal_in_file_manager " + path);
    };
    // This stub receives the App as a shared pointer rather than a reference, so it logs through
    // a->; with no adb path given, "none" is written.
    s.tray_adb_thread = [](std::shared_ptr<app::App> a, std::optional<std::string> adb) {
      a->log("tray_adb_thread " + adb.value_or("none"));
    };
    // Returning no text stands for a notice shown without error; a test that needs to count
    // notices or report a failure replaces this stub.
    s.show_toast = [](std::string title, std::vector<std::string> lines) -> std::optional<std::string> {
      (void)title;
      (void)lines;
      return std::nullopt;
    };
    // A returned value is an error message; gtest streams it only when the expectation fails, so
    // *error is read only when it holds a value.
    auto error = app::setup_app(app, {"zelto", "--hidden"}, "/");
    EXPECT_FALSE(error) << *error;
    fake.ui->drain();
  }
};

// Turns each kind into a word so menu entries can be compared as plain strings; "?" is reached
// only for a value outside the four kinds.
std::string kind_name(TrayItem::Kind k) {
  switch (k) {
    case TrayItem::Kind::item: return "item";
    case TrayItem::Kind::check: return "check";
    case TrayItem::Kind::separator: return "separator";
    case TrayItem::Kind::submenu: return "submenu";
  }
  return "?";
}

}  // namespace

TEST(TrayMenu, HasTheItemsInOrder) {
  std::vector<std::string> seen;
  for (const TrayItem& item : app::tray_menu()) {
    // Each entry becomes "kind|id|label", plus "|checked" when checked, and its children are
    // indented by two spaces; only one level of nesting is walked, and a separator with an empty
    // id and label reads "separator||".
    seen.push_back(kind_name(item.kind) + "|" + item.id + "|" + item.label + (item.checked ? "|checked" : ""));
    for (const TrayItem& child : item.children)
      seen.push_back("  " + kind_name(child.kind) + "|" + child.id + "|" + child.label + (child.checked ? "|checked" : ""));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "item|quick|剪贴板 Win+V 面板",
                      "item|open|管理中心",
                      "separator||",
                      "submenu||暂停",
                      "  check|pause|暂停同步",
                      "  item|pause5|暂停 5 分钟",
                      "  item|pause30|暂停 30 分钟",
                      "item|send|发送文件到手机…",
                      "item|files|文件管理",
                      "item|folder|打开接收文件夹",
                      "item|adb|启动手机服务 (ADB)",
                      "separator||",
                      "item|quit|退出",
                  }));
}

TEST(TrayMenu, EachItemDoesItsAction) {
  StartedApp f;
  const std::string receive = receive_dir(get_settings(*f.app->engine)).string();
  struct Case {
    const char* id;
    const char* logged;  // nullptr: nothing logged
  };
  const Case cases[] = {
      {"quick", "toggle_quick_panel"},
      {"pause", "set_paused true none"},
      {"pause5", "set_paused true 5"},
      {"pause30", "set_paused true 30"},
      {"send", "pick_and_send none"},
      {"unknown", nullptr},
  };
  // The engine's own workers may log meanwhile: only the services' lines count.
  auto actions = [&f] {
    std::vector<std::string> out;
    // A line counts as a service action unless it starts with "["; for example "[hotkey]
    // management shown" is skipped and "set_paused true 5" is kept.
    for (const std::string& l : f.lines())
      if (l.rfind("[", 0) != 0) out.push_back(l);
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Counting before and after each click makes earlier lines irrelevant: every known id must add
    // exactly its one line, and "unknown" must add none.
    const std::size_t before = actions().size();
    f.fake.tray->click(c.id);
    auto lines = actions();
    if (c.logged) {
      // ASSERT stops the case before back() is compared when the click added nothing.
      ASSERT_EQ(lines.size(), before + 1);
      EXPECT_EQ(lines.back(), c.logged);
    } else {
      EXPECT_EQ(lines.size(), before);
    }
  }
  // The folder is made and shown off the UI thread (it may lie on a mount).
  f.fake.tray->click("folder");
  // The reveal happens on other work, so the queued UI tasks are run until its line, carrying the
  // receive folder's path, appears.
  EXPECT_TRUE(f.fake.ui->drain_until([&] { return f.logged("reveal_in_file_manager " + receive); }));
  // adb runs on a thread of its own.
  f.fake.tray->click("adb");
  EXPECT_TRUE(f.fake.ui->drain_until([&] { return f.logged("tray_adb_thread none"); }));

  // While paused until resumed, "暂停同步" resumes.
  f.app->pause->set_paused_until(rt::SteadyClock::time_point::max());
  f.fake.tray->click("pause");
  EXPECT_EQ(actions().back(), "set_paused false none");

  f.fake.tray->click("open");
  EXPECT_TRUE(f.fake.windows->is_visible("main"));
  f.fake.tray->click("files");
  auto files = f.fake.windows->window("files");
  ASSERT_TRUE(files);
  EXPECT_EQ(files->spec.title, "Zelto 文件管理");
  // quit_status stays empty until a quit is requested; the quit item requests exit code 0.
  EXPECT_FALSE(f.fake.ui->quit_status());
  f.fake.tray->click("quit");
  EXPECT_EQ(f.fake.ui->quit_status(), std::optional<int>(0));
}

TEST(TrayMenu, ActivatingTheIconShowsTheManagementWindow) {
  StartedApp f;
  f.fake.tray->activate();
  EXPECT_TRUE(f.fake.windows->is_visible("main"));
  f.fake.windows->minimize("main");
  f.fake.windows->hide("main");
  f.fake.tray->activate();
  auto main = f.fake.windows->window("main");
  ASSERT_TRUE(main);
  // One activation must undo both the minimize and the hide, leaving main visible, focused and not
  // minimized.
  EXPECT_TRUE(main->visible && main->focused && !main->minimized);
  // Restored, not built again.
  auto calls = f.fake.windows->calls();
  // Main exists from the first activation, so the second one must restore it: exactly one "create
  // main" call appears in the record.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "create main"), 1);
}

// ---------------------------------------------------------------- windows

TEST(Windows, SpecsOfMainAndFiles) {
  // An empty environment table gives the default spec; the two variables checked below each change
  // one field.
  auto main = app::main_window_spec(program::env_table({}));
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.page, "index.html");
  EXPECT_EQ(main.title, "Zelto");
  EXPECT_EQ(std::make_tuple(main.width, main.height, main.min_width, main.min_height), std::make_tuple(1120, 760, 860, 620));
  EXPECT_FALSE(main.framed);
  EXPECT_TRUE(main.release_page_when_hidden) << "hidden to the tray, the management centre keeps no web process";
  EXPECT_EQ(main.release_page_after, std::chrono::minutes(10)) << "shown again soon, it is there at once";
  // The variable's value is read as milliseconds: "250" gives a 250ms release delay instead of the
  // default 10 minutes.
  EXPECT_EQ(app::main_window_spec(program::env_table({{"ZELTO_MAIN_PAGE_RELEASE_MS", "250"}})).release_page_after, 250ms);
  // The variable being present, even with an empty value, turns the frame on.
  EXPECT_TRUE(app::main_window_spec(program::env_table({{"ZORVIK_PLAIN_WINDOW", ""}})).framed);
  auto files = app::files_window_spec();
  EXPECT_EQ(files.label, "files");
  EXPECT_EQ(files.page, "files.html");
  EXPECT_EQ(std::make_tuple(files.width, files.height, files.min_width, files.min_height), std::make_tuple(1120, 720, 620, 420));
  EXPECT_FALSE(files.framed);
}

// A window that waits for its page's ready sign is mapped only once the page
// gives it (or after the safety wait): each window waits exactly when its
// page gives the sign, the management centre and the quick panel once they
// are drawn in their theme.
TEST(Windows, EachWindowWaitsForItsPagesReadySignExactlyWhenThePageGivesIt) {
  // Reads a whole file into a string; a file that cannot be opened gives an empty string, which
  // the check on code below rejects.
  auto text_of = [](const std::string& path) {
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  };
  const auto env = program::env_table({});
  const platform::WindowSpec specs[] = {app::main_window_spec(env), app::files_window_spec(), app::quick_window_spec(env)};
  // The expected wait for each label; it is checked against both the spec and the page, so
  // changing only one of them fails the test.
  const std::map<std::string, bool> waits = {{"main", true}, {"files", false}, {"quick", true}};
  for (const platform::WindowSpec& spec : specs) {
    SCOPED_TRACE(spec.label);
    const std::string page = text_of(ZELTO_SOURCE_DIR "/web/" + spec.page);
    std::smatch module;
    // Captures the src of the first module script tag in the page; the module path is taken
    // relative to the web folder.
    ASSERT_TRUE(std::regex_search(page, module, std::regex(R"re(<script type="module" src="([^"]+)")re")));
    const std::string code = text_of(ZELTO_SOURCE_DIR "/web/" + module[1].str());
    ASSERT_FALSE(code.empty()) << module[1].str();
    // The spec waits for the ready sign only if the page's module actually contains a call to
    // appWindow.ready().
    EXPECT_EQ(code.find("appWindow.ready()") != std::string::npos, spec.page_says_ready);
    EXPECT_EQ(spec.page_says_ready, waits.at(spec.label));
  }
}

TEST(Windows, WithoutADisplayNothingIsBuilt) {
  AppFixture f(false);
  ::testing::internal::CaptureStderr();
  app::show_main_window(*f.app);
  app::show_files_window(*f.app);
  // Each window reports its failure once, under its own tag: "app" for main and "files" for the
  // files window.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[app] cannot create window: no display\n[files] cannot create window: no display\n");
}

TEST(Windows, AFailedBuildIsOneLine) {
  AppFixture f;
  // The fake's creation error text is passed through verbatim after the "cannot create window:"
  // prefix.
  f.fake.windows->fail_create = "WebKit is missing";
  ::testing::internal::CaptureStderr();
  app::show_main_window(*f.app);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[app] cannot create window: WebKit is missing\n");
}

TEST(Windows, ClosingMainTwiceHidesItAndNoticesOnce) {
  StartedApp f;
  std::atomic<int> notices{0};
  std::string title, text;
  std::mutex m;
  f.app->services.show_toast = [&](std::string t, std::vector<std::string> lines) -> std::optional<std::string> {
    std::lock_guard lock(m);
    title = t;
    text = lines.at(0);
    ++notices;
    return "no notification server";  // a failure is dropped
  };
  app::show_main_window(*f.app);
  for (int i = 0; i < 2; ++i) {
    // False means the window was not destroyed: main stays alive but hidden, and it is shown again
    // so the second close also starts from a visible window.
    EXPECT_FALSE(f.fake.windows->user_closes("main"));
    EXPECT_TRUE(f.fake.windows->exists("main"));
    EXPECT_FALSE(f.fake.windows->is_visible("main"));
    app::show_main_window(*f.app);
  }
  ASSERT_TRUE(f.fake.ui->drain_until([&] { return notices.load() >= 1; }));
  // A predicate that is never true just keeps running UI work for 100ms, giving a second notice
  // time to show up if one were queued.
  f.fake.ui->drain_until([] { return false; }, 100ms);
  EXPECT_EQ(notices.load(), 1);
  std::lock_guard lock(m);
  EXPECT_EQ(title, "Zelto 仍在后台运行");
  EXPECT_EQ(text, "窗口已收起：面板托盘区的 Zelto 图标里可以找到它，单击打开菜单（含管理中心和 Win+V 面板），中键单击直接打开管理中心。");
}

TEST(Windows, QuickHidesFilesIsDestroyedAndTheProgramGoesOn) {
  StartedApp f;
  app::show_main_window(*f.app);
  platform::WindowSpec quick;
  quick.label = "quick";
  quick.page = "quick.html";
  // An empty result from create means success, so the quick window exists before it is closed.
  ASSERT_FALSE(f.fake.windows->create(quick));
  EXPECT_FALSE(f.fake.windows->user_closes("quick"));
  EXPECT_TRUE(f.fake.windows->exists("quick"));
  EXPECT_FALSE(f.fake.windows->is_visible("quick"));

  app::show_files_window(*f.app);
  // Unlike quick, the files window is destroyed when closed; "remaining=2" counts main and quick,
  // which are still alive.
  EXPECT_TRUE(f.fake.windows->user_closes("files"));
  EXPECT_FALSE(f.fake.windows->exists("files"));
  ASSERT_TRUE(f.fake.ui->drain_until([&] { return f.logged("[window] destroyed files, remaining=2"); }));
  // The last windows going away never ends the program.
  f.fake.windows->destroy("quick");
  f.fake.windows->destroy("main");
  // Both trims report; a report still queued at the end would keep App alive.
  auto quick_reported = [&] {
    for (const std::string& l : f.lines())
      if (l.rfind("[window] destroyed quick, remaining=", 0) == 0) return true;
    return false;
  };
  ASSERT_TRUE(f.fake.ui->drain_until([&] { return f.logged("[window] destroyed main, remaining=0") && quick_reported(); }));
  EXPECT_FALSE(f.fake.ui->quit_status());
}

TEST(Windows, TheTrimAfterADestroyedWindowDoesNotKeepTheProgramAlive) {
  // A quit while the trim waits: App must go with main's last reference,
  // never later on the trim's own thread.
  AppFixture f;
  // An hour-long delay keeps the trim pending while the last reference is dropped.
  f.app->timings.trim_delay = std::chrono::hours(1);
  app::show_files_window(*f.app);
  ASSERT_TRUE(f.fake.windows->exists("files"));
  f.fake.windows->destroy("files");
  ASSERT_FALSE(f.fake.windows->exists("files"));
  std::weak_ptr<app::App> weak = f.app;
  f.app.reset();
  // If the pending trim held a strong reference, App would outlive the reset and weak would not be
  // expired.
  EXPECT_TRUE(weak.expired());
}

TEST(Windows, PagesOpenTheFileManagerAndReadTheDiagnostics) {
  StartedApp f;
  // Commands are registered before the page sends invokes; each reply arrives as a frame tagged
  // with the window label.
  app::register_commands(*f.app);
  app::show_main_window(*f.app);
  f.fake.windows->page_sends("main", R"({"k":"invoke","id":1,"cmd":"open_files"})");
  f.fake.windows->page_sends("main", R"({"k":"invoke","id":2,"cmd":"diagnostics_text"})");
  ASSERT_TRUE(f.fake.ui->drain_until([&] { return f.fake.windows->frames().size() >= 2; }));
  EXPECT_TRUE(f.fake.windows->is_visible("files"));
  for (auto& [label, text] : f.fake.windows->frames()) {
    json::Value frame = json::parse(text);
    EXPECT_EQ(label, "main");
    if (frame["id"] == 1) {
      EXPECT_EQ(frame["value"], nullptr);
    } else {
      // The test's log lines go elsewhere: this data folder has no app.log.
      EXPECT_EQ(frame["ok"], false);
      // The error must start with the log-read prefix; rfind at position 0 returning 0 means
      // "starts with".
      EXPECT_EQ(frame["error"].get<std::string>().rfind("读取日志失败：", 0), 0u) << text;
    }
  }
}

// ---------------------------------------------------------------- hotkeys

TEST(HotkeyPresses, ManagementHotkeyTogglesByTheWindowsState) {
  StartedApp f;
  // The set-up step registered the hotkeys of the settings (Alt+C, Alt+V).
  ASSERT_EQ(f.fake.shortcuts->registered(), (std::set<std::string>{"Alt+KeyC", "Alt+KeyV"}));
  ASSERT_EQ(f.app->quick_hotkey.copy(), "Alt+KeyV");

  std::vector<bool> visible;
  for (int i = 0; i < 3; ++i) {
    f.fake.shortcuts->press("Alt+KeyC");  // press and release
    visible.push_back(f.fake.windows->is_visible("main"));
  }
  // Presses alternate from hidden: shown, hidden, shown, which gives 2 "shown" and 1 "hidden".
  EXPECT_EQ(visible, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(f.count("[hotkey] management shown"), 2u);
  EXPECT_EQ(f.count("[hotkey] management hidden"), 1u);

  // Closed to the tray: the next press shows it again.
  f.fake.windows->user_closes("main");
  f.fake.shortcuts->press("Alt+KeyC");
  EXPECT_TRUE(f.fake.windows->is_visible("main"));

  // Shown by other means (a second launch, the tray): the first press hides it.
  for (int i = 0; i < 2; ++i) {
    f.fake.windows->user_closes("main");
    f.fake.tray->activate();
    ASSERT_TRUE(f.fake.windows->is_visible("main"));
    f.fake.shortcuts->press("Alt+KeyC");
    EXPECT_FALSE(f.fake.windows->is_visible("main")) << i;
  }
  // Minimised or wholly covered, it is not seen: a press brings it forward.
  f.fake.shortcuts->press("Alt+KeyC");
  ASSERT_TRUE(f.fake.windows->is_visible("main"));
  f.fake.windows->minimize("main");
  f.fake.shortcuts->press("Alt+KeyC");
  auto main = f.fake.windows->window("main");
  EXPECT_TRUE(main->visible && !main->minimized && main->focused);
  f.fake.windows->cover("main", true);
  f.fake.shortcuts->press("Alt+KeyC");
  main = f.fake.windows->window("main");
  EXPECT_TRUE(main->visible && !main->covered);
  f.fake.shortcuts->press("Alt+KeyC");
  EXPECT_FALSE(f.fake.windows->is_visible("main"));
  // Counting from 3 shown and 3 hidden: the plain press, the minimized press and the covered press
  // each add a show (6), and the final press adds a hide (4).
  EXPECT_EQ(f.count("[hotkey] management shown"), 6u);
  EXPECT_EQ(f.count("[hotkey] management hidden"), 4u);

  // The quick-panel hotkey toggles the panel once per press; its release does nothing.
  f.fake.shortcuts->press("Alt+KeyV");
  EXPECT_EQ(f.count("toggle_quick_panel"), 1u);
  EXPECT_EQ(f.count("[hotkey] management shown"), 6u);
}
