// Web-view windows on the private X server: test pages served through the
// zelto scheme call the program, hear its events, load module scripts from
// sub-folders, stay inside the scheme, keep their local storage and survive
// their window going away mid-call; the program's own pages run there.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "platform/linux/web_windows.hpp"
#include "tests/desktop/support/desktop_session.hpp"
#include "tests/desktop/support/page_fixture.hpp"
#include "tests/support/processes.hpp"
#include "tests/desktop/support/x_inspect.hpp"
#include "tests/support/temp_dir.hpp"

using namespace zelto;
using namespace zelto::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

unsigned long wait_for_window(const std::string& title) {
  std::vector<unsigned long> found;
  pump_until([&] { return !(found = windows_titled(title)).empty() && is_mapped(found[0]); }, 20s);
  if (found.empty()) throw Error("no window titled " + title);
  return found[0];
}

// A listener on 127.0.0.1 that only counts the connections it accepts.
struct CountingListener {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int port = 0;
  CountingListener() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~CountingListener() { ::close(fd); }
  int accepted() {
    int n = 0;
    for (int c; (c = ::accept(fd, nullptr, nullptr)) >= 0; ++n) ::close(c);
    return n;
  }
};

// WebKit's web processes below this test process.
std::vector<pid_t> web_processes() { return web_processes_below(::getpid()); }

}  // namespace

TEST(WebWindows, PagesCallTheProgramAndHearItsEvents) {
  PageFixture f;
  f.open("main", "calls.html");
  json::Value seen = f.report(1);
  EXPECT_EQ(seen["label"], "main");
  EXPECT_EQ(seen["sync"], (json::Value{{"n", 7}, {"text", "中文 \"quoted\" </script>"}}));
  EXPECT_EQ(seen["async"], 42);  // answered from another thread
  EXPECT_EQ(seen["failed"], "失败：boom");  // a rejection carries the error text
  EXPECT_EQ(seen["inlineRan"], false) << "the inline script must be blocked by the page policy";
  EXPECT_EQ(seen["missing"], 404);
  EXPECT_EQ(seen["own"]["status"], 200);
  EXPECT_EQ(seen["own"]["type"], "text/javascript; charset=utf-8");
  EXPECT_EQ(seen["own"]["nosniff"], "nosniff");
  EXPECT_EQ(seen["own"]["csp"], platform::PAGE_CSP);
  EXPECT_EQ(seen["opened"], false);
  EXPECT_EQ(f.shell().labels(), std::vector<std::string>{"main"});

  f.shell().send_frame("main", R"({"k":"event","event":"ping","payload":{"n":1,"s":"</script><b>"}})");
  EXPECT_EQ(f.report(2)["event"], (json::Value{{"n", 1}, {"s", "</script><b>"}}));
  f.shell().send_frame("nobody", R"({"k":"event","event":"ping","payload":{}})");  // dropped
}

TEST(WebWindows, ModuleScriptsLoadFromSubFoldersOfTheScheme) {
  PageFixture f;
  f.open("main", "modules.html");
  json::Value seen = f.report(1);
  EXPECT_EQ(seen["parts"], (json::Value{"modules/part.js", "module_top.js"}));
  EXPECT_EQ(seen["url"], "zelto://app/modules/main.js");
  EXPECT_EQ(seen["own"]["status"], 200);
  EXPECT_EQ(seen["own"]["type"], "text/javascript; charset=utf-8");
}

// The program's own pages are module graphs: each one's first commands show
// that all of its modules loaded and ran (the stand-in dispatcher refuses them).
TEST(WebWindows, TheProgramsPagesRunTheirModules) {
  PageFixture f({}, std::chrono::milliseconds(50), PageFixture::Pages::program);
  auto called = [&](const std::string& cmd) {
    return pump_until([&] {
      const auto seen = f.commands();
      return std::find(seen.begin(), seen.end(), cmd) != seen.end();
    }, 30s);
  };
  f.open("quick", "quick.html");
  EXPECT_TRUE(called("clip_history")) << "the quick panel's modules did not run";
  f.open("files", "files.html");
  EXPECT_TRUE(called("local_places")) << "the file manager's modules did not run";
  f.open("main", "index.html");
  EXPECT_TRUE(called("cloud_status")) << "the management centre's modules did not run";
  EXPECT_TRUE(called("get_state"));
}

TEST(WebWindows, AWindowShowsItsPageAndItsAttributes) {
  PageFixture f;
  f.open("main", "calls.html");
  f.report(1);
  const unsigned long win = wait_for_window("Zelto test main");
  // What a window manager reads may follow the map: read once it is there.
  pump_until([&] { return window_facts(win) == "640x480 min 320x240 frameless"; }, 10s);
  EXPECT_EQ(window_facts(win), "640x480 min 320x240 frameless");

  const fs::path shot = fs::path(ZELTO_BINARY_DIR) / "desktop-window.png";
  EXPECT_TRUE(pump_until([&] { return save_screenshot(win, shot) == 2; }, 20s))
      << "the window shows one colour only: " << shot;

  f.open("framed", "ops.html", true);
  f.report(2);
  const unsigned long framed = wait_for_window("Zelto test framed");
  pump_until([&] { return window_facts(framed) == "640x480 min 320x240 framed"; }, 10s);
  EXPECT_EQ(window_facts(framed), "640x480 min 320x240 framed");
}

TEST(WebWindows, ShowHideAndLookUpByLabel) {
  PageFixture f;
  f.open("files", "ops.html");
  f.report(1);
  EXPECT_TRUE(f.shell().exists("files"));
  EXPECT_TRUE(f.shell().is_visible("files"));
  wait_for_window("Zelto test files");  // mapped once its page has loaded
  EXPECT_TRUE(f.shell().hide("files"));
  EXPECT_FALSE(f.shell().is_visible("files"));
  pump_until([] { return !is_mapped(windows_titled("Zelto test files").at(0)); }, 5s);
  EXPECT_FALSE(is_mapped(windows_titled("Zelto test files").at(0)));
  EXPECT_TRUE(f.shell().unminimize("files"));
  EXPECT_TRUE(f.shell().show("files"));
  EXPECT_TRUE(f.shell().focus("files"));
  EXPECT_TRUE(f.shell().is_visible("files"));
  wait_for_window("Zelto test files");
  platform::WindowSpec again;
  again.label = "files";
  again.page = "ops.html";
  EXPECT_EQ(f.shell().create(again), "a window labelled files already exists");

  for (auto call : {&platform::WindowShell::show, &platform::WindowShell::hide, &platform::WindowShell::focus,
                    &platform::WindowShell::unminimize, &platform::WindowShell::request_close,
                    &platform::WindowShell::destroy})
    EXPECT_FALSE((f.shell().*call)("nobody"));
}

TEST(WebWindows, ClosingAsksTheProgramFirst) {
  PageFixture f;
  f.open("main", "ops.html");
  f.report(1);
  f.allow_close = false;
  send_delete_request(wait_for_window("Zelto test main"));  // the system's close button
  ASSERT_TRUE(pump_until([&] { return f.close_requests().size() == 1; }, 5s));
  EXPECT_TRUE(f.shell().exists("main"));

  f.shell().send_frame("main", R"({"k":"event","event":"do","payload":"close"})");  // zelto.window.close()
  ASSERT_TRUE(pump_until([&] { return f.close_requests().size() == 2; }, 5s));
  EXPECT_TRUE(f.shell().exists("main"));

  for (const char* op : {"minimize", "toggleMaximize", "startDragging"})
    f.shell().send_frame("main", std::string(R"({"k":"event","event":"do","payload":")") + op + "\"}");
  // The page reports each operation after asking for it: by the last report
  // every operation has reached the shell.
  EXPECT_EQ(f.report(5)["done"], "startDragging");
  EXPECT_EQ(f.commands(), std::vector<std::string>(5, "report")) << "window operations are not commands";

  f.allow_close = true;
  EXPECT_TRUE(f.shell().request_close("main"));
  EXPECT_EQ(f.close_requests(), (std::vector<std::string>{"main", "main", "main"}));
  EXPECT_EQ(f.destroyed(), std::vector<std::string>{"main"});
  EXPECT_FALSE(f.shell().exists("main"));
  f.open("main", "ops.html");  // the label is free again
  EXPECT_EQ(f.report(6)["ready"], true);
}

TEST(WebWindows, PagesNeverLeaveTheScheme) {
  CountingListener http;
  PageFixture f;
  f.target = "http://127.0.0.1:" + std::to_string(http.port) + "/";
  f.open("main", "leave.html");
  json::Value after = f.report(1);
  EXPECT_EQ(after["still"], "zelto://app/leave.html");
  EXPECT_EQ(http.accepted(), 0);
}

TEST(WebWindows, AWindowGoneDuringAnAsyncCallDropsTheReply) {
  PageFixture f({}, 300ms);
  f.open("quick", "ops.html");
  f.report(1);
  f.shell().send_frame("quick", R"({"k":"event","event":"do","payload":"slow"})");
  ASSERT_TRUE(pump_until([&] { return f.commands().size() == 2; }, 10s));
  EXPECT_TRUE(f.shell().destroy("quick"));
  EXPECT_EQ(f.destroyed(), std::vector<std::string>{"quick"});
  ASSERT_TRUE(pump_until([&] { return f.late_replies() == 1; }, 10s));

  // A frame on its way while the window goes.
  f.open("quick", "ops.html");
  f.report(2);
  f.shell().send_frame("quick", R"({"k":"event","event":"ping","payload":{}})");
  EXPECT_TRUE(f.shell().destroy("quick"));
  pump_for(200ms);
  EXPECT_FALSE(f.shell().exists("quick"));
}

TEST(WebWindows, LocalStorageOutlivesARestart) {
  TempDir data;
  {
    PageFixture first(data.path().string());
    first.open("files", "storage.html");
    EXPECT_TRUE(first.report(1)["before"].is_null());
  }
  // The first network process writes the storage to disk as it ends.
  ASSERT_TRUE(pump_until([] { return webkit_processes_below(::getpid()).empty(); }, 30s))
      << "the first pages' network process stayed";
  PageFixture second(data.path().string());
  second.open("files", "storage.html");
  EXPECT_EQ(second.report(1)["before"], "\"phone\"");
}

TEST(WebWindows, AFramelessWindowResizesAtItsEdgesAndMovesOnRequest) {
  PageFixture f;
  f.open("main", "ops.html");
  f.report(1);
  const unsigned long win = wait_for_window("Zelto test main");
  ASSERT_TRUE(pump_until([&] { return save_screenshot(win, fs::path(ZELTO_BINARY_DIR) / "desktop-ops.png") == 2; }, 20s));
  ASSERT_EQ(window_origin(win).x, 0);
  ASSERT_EQ(window_size(win).width, 640);

  // The bottom-right corner, dragged by 60 px both ways; each step once the
  // window has followed the one before, however busy the machine.
  auto sized = [&](int width, int height) {
    return pump_until([&] { return window_size(win).width == width && window_size(win).height == height; }, 10s);
  };
  xdotool({"mousemove", "--sync", "636", "476"});
  xdotool({"mousemove", "--sync", "638", "478", "mousedown", "1"});
  xdotool({"mousemove", "--sync", "668", "508"});
  ASSERT_TRUE(sized(670, 510)) << window_size(win).width << "x" << window_size(win).height;
  xdotool({"mousemove", "--sync", "698", "538"});
  ASSERT_TRUE(sized(700, 540)) << window_size(win).width << "x" << window_size(win).height;
  xdotool({"mouseup", "1"});
  EXPECT_EQ(window_size(win).width, 700);
  EXPECT_EQ(window_size(win).height, 540);

  // Inside the page a press does not resize.
  xdotool({"mousemove", "--sync", "300", "300", "mousedown", "1", "mousemove", "--sync", "360", "360", "mouseup", "1"});
  pump_for(200ms);
  EXPECT_EQ(window_size(win).width, 700);

  // zelto.window.startDragging() while the button is down moves the window;
  // the pointer moves once the page's report says the shell has it.
  xdotool({"mousemove", "--sync", "200", "200", "mousedown", "1"});
  f.shell().send_frame("main", R"({"k":"event","event":"do","payload":"startDragging"})");
  EXPECT_EQ(f.report(2)["done"], "startDragging");
  xdotool({"mousemove", "--sync", "260", "230"});
  ASSERT_TRUE(pump_until([&] { return window_origin(win).x == 60 && window_origin(win).y == 30; }, 10s))
      << window_origin(win).x << "," << window_origin(win).y;
  xdotool({"mouseup", "1"});
  EXPECT_EQ(window_origin(win).x, 60);
  EXPECT_EQ(window_origin(win).y, 30);
}

TEST(WebWindows, AViewWhoseWebProcessDiesLoadsItsPageAgainUnlessItKeepsDying) {
  PageFixture f;
  f.open("main", "ops.html");
  ASSERT_EQ(f.report(1)["ready"], true);
  const std::string reloading = "[window] main: the page's web process crashed; loading the page again";
  for (std::size_t round = 1; round <= 4; ++round) {
    std::vector<pid_t> procs;
    ASSERT_TRUE(pump_until([&] { return !(procs = web_processes()).empty(); }, 30s)) << "round " << round;
    for (pid_t p : procs) ::kill(p, SIGKILL);
    ASSERT_TRUE(pump_until([&] { return f.log_lines().size() >= round; }, 60s)) << "round " << round;
    if (round == 4) break;
    EXPECT_EQ(f.log_lines().back(), reloading);
    // The page is back and talks to the program again.
    EXPECT_EQ(f.report(round + 1, 60s)["ready"], true);
  }
  EXPECT_EQ(f.log_lines().back(),
            "[window] main: the page's web process crashed, 4 times within a minute; not loading it again");
}

// A window that lets its page go after a while keeps it when shown again
// within that while; once the while has passed the web process ends. A page
// that holds unfinished work stays, hearing its events, however long its
// window is hidden, and goes as soon as it lets go; shown again it loads anew.
TEST(WebWindows, AHiddenPageGoesAfterItsWaitUnlessItHoldsWork) {
  const std::string state_event = R"({"k":"event","event":"state","payload":{"n":7}})";
  {
    SCOPED_TRACE("shown again within the wait");
    ASSERT_TRUE(pump_until([] { return web_processes().empty(); }, 30s)) << "an earlier test's page is still there";
    PageFixture f;
    f.open("main", "revisit.html", false, true, 10min);
    EXPECT_EQ(f.report(1)["loaded"], true);
    std::vector<pid_t> before;
    ASSERT_TRUE(pump_until([&] { return !(before = web_processes()).empty(); }, 30s));
    const unsigned long win = wait_for_window("Zelto test main");
    ASSERT_TRUE(f.shell().hide("main"));
    ASSERT_TRUE(pump_until([&] { return !is_mapped(win); }, 10s));
    f.shell().send_frame("main", state_event);
    EXPECT_EQ(f.report(2)["event"], (json::Value{{"n", 7}})) << "the hidden page still hears its events";
    ASSERT_TRUE(f.shell().show("main"));
    ASSERT_TRUE(pump_until([&] { return is_mapped(win); }, 10s));
    f.shell().send_frame("main", state_event);
    EXPECT_EQ(f.report(3)["event"], (json::Value{{"n", 7}}));
    EXPECT_EQ(web_processes(), before) << "the same page, not loaded again";
    EXPECT_EQ(f.reports(), 3u);
  }
  {
    SCOPED_TRACE("hidden past the wait");
    ASSERT_TRUE(pump_until([] { return web_processes().empty(); }, 30s));
    PageFixture f;
    f.open("main", "revisit.html", false, true, 300ms);
    EXPECT_EQ(f.report(1)["loaded"], true);
    ASSERT_TRUE(pump_until([] { return !web_processes().empty(); }, 30s));
    const unsigned long win = wait_for_window("Zelto test main");
    ASSERT_TRUE(f.shell().hide("main"));
    EXPECT_TRUE(pump_until([] { return web_processes().empty(); }, 30s)) << "the web process stayed";
    EXPECT_EQ(windows_titled("Zelto test main"), std::vector<unsigned long>{win}) << "the native window stays";
    ASSERT_TRUE(f.shell().show("main"));
    EXPECT_EQ(f.report(2)["loaded"], true) << "shown again, the page loads anew";
    EXPECT_TRUE(f.log_lines().empty()) << f.log_lines().front();
  }
  for (const auto wait : {0ms, 300ms}) {
    SCOPED_TRACE("a held page, released after " + std::to_string(wait.count()) + " ms");
    ASSERT_TRUE(pump_until([] { return web_processes().empty(); }, 30s));
    PageFixture f;
    f.open("main", "revisit.html", false, true, wait);
    EXPECT_EQ(f.report(1)["loaded"], true);
    std::vector<pid_t> before;
    ASSERT_TRUE(pump_until([&] { return !(before = web_processes()).empty(); }, 30s));
    const unsigned long win = wait_for_window("Zelto test main");
    f.shell().send_frame("main", R"({"k":"event","event":"hold","payload":true})");
    EXPECT_EQ(f.report(2)["held"], true);
    ASSERT_TRUE(f.shell().hide("main"));
    ASSERT_TRUE(pump_until([&] { return !is_mapped(win); }, 10s));
    // Past the wait (a zero wait is decided within hide itself).
    pump_for(wait + 200ms);
    f.shell().send_frame("main", state_event);
    EXPECT_EQ(f.report(3)["event"], (json::Value{{"n", 7}})) << "a held page stays while hidden";
    EXPECT_EQ(web_processes(), before);
    f.shell().send_frame("main", R"({"k":"event","event":"hold","payload":false})");
    EXPECT_TRUE(pump_until([] { return web_processes().empty(); }, 30s)) << "let go, the page goes";
    ASSERT_TRUE(f.shell().show("main"));
    EXPECT_EQ(f.report(4)["loaded"], true);
    EXPECT_EQ(f.reports(), 4u);
    EXPECT_TRUE(f.log_lines().empty()) << f.log_lines().front();
  }
}

// Hidden, a window that lets its page go keeps only its native window: the
// web process ends (and is not taken for a crash), frames meanwhile are
// dropped, and showing it loads the page anew, which finds its local storage
// and reads the state it missed. A window that keeps its page hears the
// frames while hidden instead, from the same process.
TEST(WebWindows, AHiddenWindowLetsItsPageGoOnlyWhenItsSpecSaysSo) {
  for (const bool release : {true, false}) {
    SCOPED_TRACE(release ? "the page goes" : "the page stays");
    ASSERT_TRUE(pump_until([] { return web_processes().empty(); }, 30s)) << "an earlier test's page is still there";
    PageFixture f;
    f.state = json::Value{{"n", 0}};
    f.open("main", "revisit.html", false, release);
    json::Value first = f.report(1);
    EXPECT_TRUE(first["kept"].is_null());
    EXPECT_EQ(first["state"], (json::Value{{"n", 0}}));
    f.shell().send_frame("main", R"({"k":"event","event":"keep","payload":"settings"})");
    EXPECT_EQ(f.report(2)["kept"], "settings");
    std::vector<pid_t> before;
    ASSERT_TRUE(pump_until([&] { return !(before = web_processes()).empty(); }, 30s));
    const unsigned long win = wait_for_window("Zelto test main");

    std::size_t reports = 2;
    for (int round = 1; round <= 4; ++round) {  // more rounds than a crashing page is reloaded
      SCOPED_TRACE("round " + std::to_string(round));
      ASSERT_TRUE(f.shell().hide("main"));
      EXPECT_FALSE(f.shell().is_visible("main"));
      ASSERT_TRUE(pump_until([&] { return !is_mapped(win); }, 10s));
      EXPECT_TRUE(f.shell().exists("main"));
      EXPECT_EQ(windows_titled("Zelto test main"), std::vector<unsigned long>{win}) << "the native window stays";

      f.state = json::Value{{"n", round}};
      const std::string event = R"({"k":"event","event":"state","payload":{"n":)" + std::to_string(round) + "}}";
      if (release) {
        EXPECT_TRUE(pump_until([&] { return web_processes().empty(); }, 30s)) << "the web process stayed";
        f.shell().send_frame("main", event);  // nobody hears it now
      } else {
        f.shell().send_frame("main", event);
        EXPECT_EQ(f.report(++reports)["event"], (json::Value{{"n", round}})) << "the hidden page hears its events";
        EXPECT_EQ(web_processes(), before);
      }

      ASSERT_TRUE(f.shell().show("main"));
      ASSERT_TRUE(pump_until([&] { return is_mapped(win); }, 10s));
      if (release) {
        json::Value again = f.report(++reports);
        EXPECT_EQ(again["loaded"], true);
        EXPECT_EQ(again["kept"], "settings") << "local storage outlives the view";
        EXPECT_EQ(again["state"], (json::Value{{"n", round}})) << "the page reads what it missed";
        EXPECT_FALSE(web_processes().empty());
      }
    }
    EXPECT_EQ(f.reports(), reports) << "no other load or event reached the program";
    EXPECT_TRUE(f.log_lines().empty()) << f.log_lines().front();
    EXPECT_TRUE(f.destroyed().empty());
    // The rebuilt page still talks both ways.
    f.shell().send_frame("main", R"({"k":"event","event":"keep","payload":"home"})");
    EXPECT_EQ(f.report(reports + 1)["kept"], "home");
  }
}

// A view draws one plain colour until its page has loaded: a window whose
// page went while hidden is mapped again only once the new page has run (its
// first call has reached the program), and then shows the page.
TEST(WebWindows, AWindowWhosePageWentIsShownOnceItsNewPageHasLoaded) {
  ASSERT_TRUE(pump_until([] { return web_processes().empty(); }, 30s)) << "an earlier test's page is still there";
  PageFixture f;
  f.open("main", "revisit.html", false, true);
  EXPECT_EQ(f.report(1)["loaded"], true);
  const unsigned long win = wait_for_window("Zelto test main");
  auto state_calls = [&] {
    const auto seen = f.commands();
    return static_cast<std::size_t>(std::count(seen.begin(), seen.end(), "state"));
  };
  const fs::path shot = fs::path(ZELTO_BINARY_DIR) / "desktop-shown-again.png";
  for (std::size_t round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(f.shell().hide("main"));
    ASSERT_TRUE(pump_until([&] { return !is_mapped(win) && web_processes().empty(); }, 30s));
    ASSERT_EQ(state_calls(), round);
    ASSERT_TRUE(round % 2 ? f.shell().show("main") : f.shell().focus("main"));
    EXPECT_TRUE(f.shell().is_visible("main")) << "shown, if not yet mapped";
    ASSERT_TRUE(pump_until([&] { return is_mapped(win); }, 30s));
    EXPECT_EQ(state_calls(), round + 1) << "mapped before its page had loaded";
    EXPECT_TRUE(pump_until([&] { return save_screenshot(win, shot) == 2; }, 20s)) << shot;
    EXPECT_EQ(f.report(round + 1)["loaded"], true);
  }
  // Hidden again before its page has loaded, it is not shown at all (and the
  // new page goes at once, as this window's pages do).
  ASSERT_TRUE(f.shell().hide("main"));
  ASSERT_TRUE(pump_until([&] { return !is_mapped(win) && web_processes().empty(); }, 30s));
  ASSERT_TRUE(f.shell().show("main"));
  ASSERT_TRUE(f.shell().hide("main"));
  EXPECT_FALSE(f.shell().is_visible("main"));
  pump_for(500ms);
  EXPECT_FALSE(is_mapped(win));
  EXPECT_TRUE(pump_until([] { return web_processes().empty(); }, 30s));
}

// A window whose page says when it has drawn is mapped only then, at its
// building as after its page went: its first picture is the page as drawn
// from the program's answer, never the page's placeholders.
TEST(WebWindows, AWindowWhosePageSaysReadyIsMappedOnlyOnceItHasDrawn) {
  constexpr std::uint32_t PLACEHOLDER = 0x808080, DRAWN = 0x3366cc;
  const Area block{0, 0, 300, 300};
  ASSERT_TRUE(pump_until([] { return web_processes().empty(); }, 30s)) << "an earlier test's page is still there";
  TempDir data;
  PageFixture f(data.path().string());
  platform::WindowSpec spec = PageFixture::spec("main", "drawn.html");
  spec.page_says_ready = true;
  spec.release_page_when_hidden = true;
  f.open(spec);
  const fs::path shot = fs::path(ZELTO_BINARY_DIR) / "desktop-drawn.png";
  std::size_t reports = 0;
  unsigned long win = 0;
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    json::Value loaded = f.report(++reports);
    EXPECT_EQ(loaded["loaded"], true);
    EXPECT_EQ(loaded["kept"], round == 1 ? json::Value() : json::Value("#3366cc")) << "local storage lost";
    pump_for(1s);
    const std::vector<unsigned long> built = windows_titled("Zelto test main");
    EXPECT_TRUE(std::none_of(built.begin(), built.end(), [](unsigned long w) { return is_mapped(w); }))
        << "mapped before its page said it had drawn";
    EXPECT_TRUE(f.shell().is_visible("main")) << "to be shown, if not yet mapped";
    f.shell().send_frame("main", R"({"k":"event","event":"draw","payload":"#3366cc"})");
    win = wait_for_window("Zelto test main");
    // The first picture with anything on it is the drawn page.
    ASSERT_TRUE(pump_until([&] { return save_screenshot(win, shot) == 2; }, 20s)) << shot;
    EXPECT_TRUE(find_block(win, DRAWN, 280, 280, block).has_value()) << shot;
    EXPECT_FALSE(find_block(win, PLACEHOLDER, 20, 20, block).has_value()) << shot;
    EXPECT_EQ(f.report(++reports)["drawn"], "#3366cc");
    // Hidden, its page goes at once; shown again, a new page loads.
    ASSERT_TRUE(f.shell().hide("main"));
    ASSERT_TRUE(pump_until([&] { return !is_mapped(win) && web_processes().empty(); }, 30s));
    ASSERT_TRUE(round % 2 ? f.shell().show("main") : f.shell().focus("main"));
  }
  EXPECT_TRUE(f.log_lines().empty()) << f.log_lines().front();
}

// Once no window has a page, no process of WebKit's is left, the network
// process included; shown again, the page finds its local storage, also what
// it wrote just before its window was hidden.
TEST(WebWindows, WithNoPageLeftNoWebKitProcessRemainsAndLocalStorageComesBack) {
  auto webkit_processes = [] { return webkit_processes_below(::getpid()); };
  ASSERT_TRUE(pump_until([&] { return webkit_processes().empty(); }, 30s)) << "an earlier test's process is still there";
  TempDir data;
  PageFixture f(data.path().string());
  f.open("main", "revisit.html", false, true, 300ms);
  EXPECT_TRUE(f.report(1)["kept"].is_null());
  std::size_t reports = 1;
  for (const char* kept : {"settings", "files", "home"}) {
    SCOPED_TRACE(kept);
    f.shell().send_frame("main", std::string(R"({"k":"event","event":"keep","payload":")") + kept + "\"}");
    EXPECT_EQ(f.report(++reports)["kept"], kept);
    EXPECT_GE(webkit_processes().size(), 2u) << "a web process and the network process while the page is there";
    const unsigned long win = wait_for_window("Zelto test main");
    ASSERT_TRUE(f.shell().hide("main"));
    ASSERT_TRUE(pump_until([&] { return !is_mapped(win); }, 10s));
    EXPECT_TRUE(pump_until([&] { return webkit_processes().empty(); }, 30s))
        << webkit_processes().size() << " of WebKit's processes stayed";
    ASSERT_TRUE(f.shell().show("main"));
    json::Value again = f.report(++reports);
    EXPECT_EQ(again["loaded"], true);
    EXPECT_EQ(again["kept"], kept) << "local storage lost with the network process";
  }
  EXPECT_TRUE(f.log_lines().empty()) << f.log_lines().front();
}
