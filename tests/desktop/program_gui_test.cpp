// The whole program on the private X server and session bus: its windows as a
// window manager sees them, the tray as a tray host sees it, the management
// hotkey pressed with xdotool, and later launches handed to the running one.
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "core/json/reader.hpp"
#include "tests/desktop/support/dbus_call.hpp"
#include "tests/desktop/support/dbusmenu.hpp"
#include "tests/desktop/support/desktop_session.hpp"
#include "tests/support/processes.hpp"
#include "tests/desktop/support/x_inspect.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/notify_bus.hpp"
#include "tests/support/program_place.hpp"
#include "tests/support/temp_dir.hpp"

using namespace zelto;
using namespace zelto::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string WATCHER = std::string(ZELTO_SOURCE_DIR) + "/tests/desktop/sni_watcher.py";

class Program : public ::testing::Test {
 protected:
  void start(std::vector<std::string> args = {}, std::vector<std::string> env = {}) {
    std::vector<std::string> argv{program_binary(), "--data", place.data.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    zelto = std::make_unique<ChildProcess>(argv, place.env(std::move(env)));
    ASSERT_TRUE(wait_err("[app] engine started, port ")) << err();
  }

  std::string err() const { return zelto->err_so_far(); }

  // A first run writes the settings; they are then set to the dark theme for
  // the next start.
  void first_run_then_dark_theme() {
    start({"--hidden"});
    zelto->signal(SIGTERM);
    ASSERT_EQ(zelto->wait(60s).exit_code, 0);
    json::Value config = json::parse(read_file(place.data / "config.json"));
    config["settings"]["theme"] = "dark";
    write_file(place.data / "config.json", config.dump());
  }

  bool wait_err(const std::string& text, std::chrono::milliseconds limit = 60s) {
    return pump_until([&] { return err().find(text) != std::string::npos; }, limit);
  }

  // A later launch with these arguments; its exit status.
  int second(std::vector<std::string> args) {
    std::vector<std::string> argv{program_binary(), "--data", place.data.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildResult r = run_child(argv, 30s, place.env());
    last_second = r.err;
    return r.exit_code;
  }

  // What a window manager reads of a window, once it says `want` (it may
  // follow the map).
  std::string facts_once(unsigned long window, const std::string& want) {
    pump_until([&] { return window_facts(window) == want; }, 10s);
    return window_facts(window);
  }

  // The first mapped top-level window with this title, waiting for it.
  unsigned long mapped(const std::string& title, std::chrono::milliseconds limit = 30s) {
    unsigned long found = 0;
    pump_until(
        [&] {
          for (unsigned long w : windows_titled(title))
            if (is_mapped(w)) return (found = w) != 0;
          return false;
        },
        limit);
    return found;
  }

  // Waits until the window shows more than one colour; its picture is kept
  // under the build folder.
  bool drawn(unsigned long window, const std::string& png) {
    return pump_until([&] { return save_screenshot(window, fs::path(ZELTO_BINARY_DIR) / png) == 2; }, 60s);
  }

  bool any_mapped(const std::string& title) {
    for (unsigned long w : windows_titled(title))
      if (is_mapped(w)) return true;
    return false;
  }

  ProgramPlace place;
  std::unique_ptr<ChildProcess> zelto;
  std::string last_second;
};

}  // namespace

TEST_F(Program, TheManagementWindowClosesToTheTrayAndComesBackOnASecondLaunch) {
  start();
  const unsigned long main = mapped("Zelto");
  ASSERT_NE(main, 0u) << err();
  EXPECT_EQ(facts_once(main, "1120x760 min 860x620 frameless"), "1120x760 min 860x620 frameless");
  EXPECT_TRUE(drawn(main, "program-main.png")) << "the page never drew";

  send_delete_request(main);  // the window manager's close button
  ASSERT_TRUE(pump_until([&] { return !any_mapped("Zelto"); }, 10s));
  pump_for(500ms);
  EXPECT_FALSE(any_mapped("Zelto"));

  EXPECT_EQ(second({}), 0) << last_second;  // the instance lives and shows its window again
  EXPECT_NE(mapped("Zelto"), 0u) << err();
  EXPECT_EQ(windows_titled("Zelto").size(), 1u) << "shown again, not built twice";
}

TEST_F(Program, WithPlainWindowTheSystemFrameStays) {
  start({}, {"ZORVIK_PLAIN_WINDOW=1"});
  const unsigned long main = mapped("Zelto");
  ASSERT_NE(main, 0u) << err();
  EXPECT_EQ(facts_once(main, "1120x760 min 860x620 framed"), "1120x760 min 860x620 framed");
}

TEST_F(Program, HiddenStartMapsNothingAndTheHotkeyTogglesTheWindow) {
  start({"--hidden"});
  pump_for(1500ms);
  EXPECT_FALSE(any_mapped("Zelto")) << "--hidden shows no window";
  EXPECT_FALSE(maps_file(zelto->pid(), "_dri.so")) << "a GL driver loaded with no window to show";

  xdotool({"key", "alt+c"});
  EXPECT_NE(mapped("Zelto"), 0u) << err();
  xdotool({"key", "alt+c"});
  EXPECT_TRUE(pump_until([&] { return !any_mapped("Zelto"); }, 10s));
  xdotool({"key", "alt+c"});
  EXPECT_NE(mapped("Zelto"), 0u);
  ASSERT_TRUE(pump_until([&] { return count_lines(err(), "[hotkey] management shown") == 2; }, 10s)) << err();
  EXPECT_EQ(count_lines(err(), "[hotkey] management hidden"), 1u);
}

TEST_F(Program, ASecondLaunchOpensTheFileManagerWhoseCloseDestroysIt) {
  start();
  ASSERT_NE(mapped("Zelto"), 0u) << err();
  EXPECT_EQ(second({"--files"}), 0) << last_second;
  const unsigned long files = mapped("Zelto 文件管理");
  ASSERT_NE(files, 0u) << err();
  EXPECT_EQ(facts_once(files, "1120x720 min 620x420 frameless"), "1120x720 min 620x420 frameless");
  EXPECT_TRUE(drawn(files, "program-files.png")) << "the page never drew";

  send_delete_request(files);
  EXPECT_TRUE(wait_err("[window] destroyed files, remaining=1\n", 20s)) << err();
  EXPECT_TRUE(windows_titled("Zelto 文件管理").empty());
  EXPECT_TRUE(any_mapped("Zelto"));
}

// The management centre in the dark theme, its sidebar (236 px wide, under the
// 38 px title bar) showing the current page as a lighter item.
constexpr std::uint32_t DARK_SIDEBAR = 0x201f1d, DARK_NAV_CURRENT = 0x2f2e2b;
const Area SIDEBAR{0, 40, 236, 720};

// Shown again within minutes of being hidden to the tray, the management
// window has its page at once: the same web process, nothing loaded again.
TEST_F(Program, ShownAgainSoonTheManagementWindowKeepsItsPage) {
  start({});
  const unsigned long main = mapped("Zelto");
  ASSERT_NE(main, 0u) << err();
  std::vector<pid_t> before;
  ASSERT_TRUE(pump_until([&] { return !(before = web_processes_below(zelto->pid())).empty(); }, 30s));
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    send_delete_request(main);
    ASSERT_TRUE(pump_until([&] { return !any_mapped("Zelto"); }, 10s));
    EXPECT_EQ(second({}), 0) << last_second;
    ASSERT_EQ(mapped("Zelto"), main) << err();
    EXPECT_EQ(web_processes_below(zelto->pid()), before) << "the page was let go within its keep time";
  }
}

// Hidden to the tray past its keep time, the management window keeps only its
// native window: no process of WebKit's is left, and what the page cost the
// program itself goes back. Shown again, the page is loaded anew
// on the page and in the theme it had, and shows what happened while it was
// away (a copy that reached the clipboard history) from the program's state.
TEST_F(Program, HiddenToTheTrayTheManagementWindowLetsItsPageGoAndComesBackAsItWas) {
  // A first run writes the settings; the second starts in the dark theme.
  ASSERT_NO_FATAL_FAILURE(first_run_then_dark_theme());
  // A bus with a notification server of its own, for the close notice.
  PrivateBus bus(false);
  NotificationRecorder notices(bus, {"body"});
  start({}, {"DBUS_SESSION_BUS_ADDRESS=" + bus.address(), "ZELTO_MAIN_PAGE_RELEASE_MS=200"});
  const unsigned long main = mapped("Zelto");
  ASSERT_NE(main, 0u) << err();
  ASSERT_TRUE(pump_until([&] { return find_block(main, DARK_SIDEBAR, 30, 30, SIDEBAR).has_value(); }, 60s))
      << "the page never drew in the dark theme\n" << err();
  std::optional<Point> current;
  auto current_item = [&] { return (current = find_block(main, DARK_NAV_CURRENT, 100, 20, SIDEBAR)).has_value(); };
  ASSERT_TRUE(pump_until(current_item, 30s)) << "no current page in the sidebar";
  const int home_y = current->y;
  // The end of the clipboard item, where its badge shows once history holds something.
  auto clip_badge = [&] { return !find_block(main, DARK_SIDEBAR, 30, 14, Area{176, 379, 48, 16}).has_value(); };
  EXPECT_FALSE(clip_badge());

  // "设置", the sidebar's last item, becomes the current page.
  const Point at = window_origin(main);
  xdotool({"mousemove", "--sync", std::to_string(at.x + 64), std::to_string(at.y + 531), "click", "1"});
  ASSERT_TRUE(pump_until([&] { return current_item() && current->y > home_y + 200; }, 30s)) << "the click missed";
  const int settings_y = current->y;
  xdotool({"mousemove", "--sync", "1270", "1010"});

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_FALSE(web_processes_below(zelto->pid()).empty());
    send_delete_request(main);
    ASSERT_TRUE(pump_until([&] { return !any_mapped("Zelto"); }, 10s));
    EXPECT_TRUE(pump_until([&] { return webkit_processes_below(zelto->pid()).empty(); }, 30s))
        << webkit_processes_below(zelto->pid()).size() << " of WebKit's processes stayed (web, network)";
    EXPECT_EQ(windows_titled("Zelto"), std::vector<unsigned long>{main}) << "the native window stays";
    // Nor is WebKit's work kept: no thread of its polls on, and the pages
    // of code that only the program maps go back to the system (how many it
    // keeps after depends on the build: a sanitizer build's idle threads run
    // more of it).
    const std::vector<std::string> threads = thread_names(zelto->pid());
    EXPECT_EQ(std::count(threads.begin(), threads.end(), "PressureMonitor"), 0);
    const std::string gave = "[window] no page left: gave back ";
    auto times_given = [&] {
      const std::string text = err();
      std::size_t n = 0;
      for (std::size_t at = 0; (at = text.find(gave, at)) != std::string::npos; at += gave.size()) ++n;
      return n;
    };
    EXPECT_TRUE(pump_until([&] { return times_given() == static_cast<std::size_t>(round); }, 30s)) << err();
    EXPECT_EQ(err().find(gave + "0 MiB"), std::string::npos) << "nothing given back";
    if (round == 1) {
      // A copy while the page is away reaches the history; the page hears of it only from the program's state.
      gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "copied while hidden", -1);
      ASSERT_TRUE(pump_until(
          [&] {
            std::error_code ec;
            return fs::exists(place.data / "clip-history" / "history.json", ec) &&
                   read_file(place.data / "clip-history" / "history.json").find("copied while hidden") != std::string::npos;
          },
          30s))
          << err();
    }
    EXPECT_EQ(second({}), 0) << last_second;
    ASSERT_EQ(mapped("Zelto"), main) << err();
    EXPECT_TRUE(pump_until([&] { return current_item() && current->y == settings_y; }, 60s))
        << "not back on the page it had, in the dark theme";
    EXPECT_TRUE(pump_until(clip_badge, 30s)) << "the copy made while hidden does not show";
    EXPECT_FALSE(web_processes_below(zelto->pid()).empty());
  }
  EXPECT_EQ(err().find("the page's web process"), std::string::npos) << "a deliberate release taken for a crash\n"
                                                                       << err();
  ASSERT_TRUE(pump_until([&] { return !notices.calls().empty(); }, 20s)) << "no close notice\n" << err();
  EXPECT_EQ(notices.calls().size(), 1u) << "the close notice shows once a run";
  EXPECT_EQ(notices.calls()[0]["summary"], "Zelto 仍在后台运行");
}

// At start the management window is mapped once its page shows the program's
// state on the page the user left it on: its first picture is that page in
// the dark theme, never a blank box or the bare page's placeholders.
TEST_F(Program, AtStartTheManagementWindowIsFirstSeenOnItsSavedPageInItsTheme) {
  ASSERT_NO_FATAL_FAILURE(first_run_then_dark_theme());

  // A first run leaves the centre on "设置", its sidebar's last item.
  start({});
  unsigned long main = mapped("Zelto");
  ASSERT_NE(main, 0u) << err();
  std::optional<Point> current;
  auto current_item = [&] { return (current = find_block(main, DARK_NAV_CURRENT, 100, 20, SIDEBAR)).has_value(); };
  ASSERT_TRUE(pump_until(current_item, 60s)) << "no current page in the sidebar\n" << err();
  const int home_y = current->y;
  const Point at = window_origin(main);
  xdotool({"mousemove", "--sync", std::to_string(at.x + 64), std::to_string(at.y + 531), "click", "1"});
  ASSERT_TRUE(pump_until([&] { return current_item() && current->y > home_y + 200; }, 30s)) << "the click missed";
  const int settings_y = current->y;
  xdotool({"mousemove", "--sync", "1270", "1010"});
  pump_for(1s);  // the page keeps its page in local storage
  zelto->signal(SIGTERM);
  ASSERT_EQ(zelto->wait(60s).exit_code, 0);

  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    start({});
    main = mapped("Zelto", 60s);
    ASSERT_NE(main, 0u) << err();
    const fs::path shot = fs::path(ZELTO_BINARY_DIR) / "program-start.png";
    ASSERT_TRUE(pump_until([&] { return save_screenshot(main, shot) == 2; }, 60s)) << "the page never drew";
    EXPECT_TRUE(find_block(main, DARK_SIDEBAR, 30, 30, SIDEBAR).has_value()) << "first seen not in its theme: " << shot;
    EXPECT_TRUE(current_item() && current->y == settings_y) << "first seen not on its saved page: " << shot;
    zelto->signal(SIGTERM);
    ASSERT_EQ(zelto->wait(60s).exit_code, 0);
  }
}

namespace {

// The program's threads other than its main one that the kernel may hand
// `signal_number` to, in the order of their ids. A thread that blocks it
// (GLib's "gmain" worker blocks every signal) never gets it from a kill of
// the process; sent to it alone, it would stay pending there for good.
std::vector<pid_t> other_threads(pid_t pid, int signal_number) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    const pid_t tid = static_cast<pid_t>(std::stol(entry.path().filename().string()));
    if (tid == pid) continue;
    std::ifstream status(entry.path() / "status");
    std::string line;
    bool blocks = false;
    while (std::getline(status, line))
      if (line.rfind("SigBlk:", 0) == 0)
        blocks = (std::stoull(line.substr(7), nullptr, 16) >> (signal_number - 1)) & 1u;
    if (!blocks) out.push_back(tid);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// Libraries start threads of their own before the program's entry (WebKit's
// JavaScriptCore among them); a stop signal the kernel hands to any thread
// must end the program as cleanly as one handed to the main thread. Every
// other round sends it to one chosen thread, a different one each time.
TEST_F(Program, AStopSignalIsACleanQuitEveryTimeOnEveryThreadWithAPageLoaded) {
  for (int round = 1; round <= 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    start({"--files"});
    const unsigned long files = mapped("Zelto 文件管理");
    ASSERT_NE(files, 0u) << err();
    ASSERT_TRUE(drawn(files, "program-stop.png")) << "the page never drew\n" << err();
    const int signal_number = round % 4 == 3 ? SIGINT : SIGTERM;
    if (round % 2) {
      zelto->signal(signal_number);
    } else {
      const std::vector<pid_t> threads = other_threads(zelto->pid(), signal_number);
      ASSERT_FALSE(threads.empty());
      const pid_t tid = threads[static_cast<std::size_t>(round / 2) % threads.size()];
      ASSERT_EQ(::syscall(SYS_tgkill, zelto->pid(), tid, signal_number), 0) << "thread " << tid;
    }
    ChildResult ended = zelto->wait(60s);
    ASSERT_EQ(ended.exit_code, 0) << ended.err;
    const std::string line = "[app] stopping on signal " + std::to_string(signal_number);
    EXPECT_NE(ended.err.find(line), std::string::npos) << ended.err;
    zelto.reset();
  }
}

TEST_F(Program, TheTrayShowsItsMenuAndQuitEndsTheProgram) {
  Daemon watcher({"/usr/bin/python3", WATCHER, (place.t / "items").string()}, -1);
  ASSERT_TRUE(pump_until([&] { return fs::exists(place.t / "items"); }, 20s));
  start({"--hidden"});
  // The first registration, once its line is whole.
  std::string entry;
  ASSERT_TRUE(pump_until(
      [&] {
        const std::string registered = read_file(place.t / "items");
        const std::size_t after = registered.find("ready\n");
        entry = after == std::string::npos ? std::string() : registered.substr(after + 6);
        return entry.find('\n') != std::string::npos;
      },
      30s))
      << err();
  const std::string bus = entry.substr(0, entry.find(' '));
  const std::string path = entry.substr(entry.find(' ') + 1, entry.find('\n') - entry.find(' ') - 1);

  // Read as a host reads it: the menu once its object is on the bus, which
  // may be after the registration.
  GVariant* menu = dbus_property(bus, path, "org.kde.StatusNotifierItem", "Menu");
  const std::string menu_path = g_variant_get_string(menu, nullptr);
  g_variant_unref(menu);
  GVariant* reply = dbusmenu_layout_when_exported(bus, menu_path);
  const std::vector<MenuEntry> entries = parse_layout(reply);
  g_variant_unref(reply);
  EXPECT_EQ(shown(entries), (std::vector<std::string>{
                                "item:剪贴板 Win+V 面板",
                                "item:管理中心",
                                "separator:",
                                "submenu:暂停",
                                "  check:暂停同步 [ ]",
                                "  item:暂停 5 分钟",
                                "  item:暂停 30 分钟",
                                "item:发送文件到手机…",
                                "item:文件管理",
                                "item:打开接收文件夹",
                                "item:启动手机服务 (ADB)",
                                "separator:",
                                "item:退出",
                            }));
  GVariant* title = dbus_property(bus, path, "org.kde.StatusNotifierItem", "Title");
  EXPECT_EQ(std::string(g_variant_get_string(title, nullptr)).rfind("Zelto", 0), 0u) << "the tooltip names the program";
  g_variant_unref(title);

  EXPECT_FALSE(any_mapped("Zelto"));
  g_variant_unref(dbus_call(bus, path, "org.kde.StatusNotifierItem", "SecondaryActivate", g_variant_new("(ii)", 0, 0)));
  EXPECT_NE(mapped("Zelto"), 0u) << "the middle click shows the management window\n" << err();

  dbusmenu_click(bus, menu_path, entry_id(entries, "退出"));
  ChildResult end = zelto->wait(30s);
  EXPECT_EQ(end.exit_code, 0) << end.err;
}
