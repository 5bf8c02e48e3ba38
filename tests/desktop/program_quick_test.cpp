// The whole program's quick panel on the private X server with openbox:
// the quick hotkey under the lock states, a choice pasted by Ctrl+V into the
// window the user was typing in and nowhere else (asked for through the page
// host, or clicked in the panel's own page), what happens when that window is
// gone or only a copy is asked for, and Super+V switched on and off.
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/desktop/support/desktop_session.hpp"
#include "tests/desktop/support/openbox_suite.hpp"
#include "tests/support/processes.hpp"
#include "tests/desktop/support/x_inspect.hpp"
#include "tests/desktop/support/x_recorder.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/page_client.hpp"
#include "tests/support/program_place.hpp"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace zelto;
using namespace zelto::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* QUICK_TITLE = "Zelto Quick";

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  ::chmod(path.parent_path().c_str(), 0700);
  std::ofstream(path) << text;
  ::chmod(path.c_str(), 0600);
}

// Two texts in the history and one snippet with a date placeholder.
void write_data(const fs::path& data) {
  const std::uint64_t now = now_ms();
  nlohmann::json items = nlohmann::json::array();
  items.push_back({{"id", 2}, {"kind", "text"}, {"text", "newer text ✓"}, {"from", "pc"}, {"at", now - 10'000}, {"hash", "h2"}});
  items.push_back({{"id", 1}, {"kind", "text"}, {"text", "older text"}, {"from", "phone"}, {"at", now - 300'000}, {"hash", "h1"}});
  write_file(data / "clip-history" / "history.json", nlohmann::json{{"schema", 1}, {"items", items}}.dump(2));
  nlohmann::json snippet = {{"id", "dd01"}, {"title", "今天"}, {"text", "Date {{date}}"}, {"pinned", true},
                            {"created_at", now}, {"updated_at", now}, {"version", 1}, {"deleted", false},
                            {"deleted_at", nullptr}};
  write_file(data / "snippets" / "snippets.json",
             nlohmann::json{{"schema", 1}, {"items", nlohmann::json::array({snippet})}}.dump(2));
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++n;
  return n;
}

std::vector<std::string> starting_with(const std::vector<std::string>& lines, const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& l : lines)
    if (l.rfind(prefix, 0) == 0) out.push_back(l);
  return out;
}

std::string clipboard_text() {
  ChildResult r = run_child({"/usr/bin/xclip", "-o", "-selection", "clipboard"}, 20s);
  return r.exit_code == 0 ? r.out : std::string("<xclip failed: ") + r.err + ">";
}

// Whether a pixel (0xRRGGBB) is the accent pink of a pinned snippet's badge.
bool accent_pink(unsigned long p) {
  const unsigned r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
  return r > 200 && g < 160 && b > 90 && b < 190;
}

// Whether the pixel at (x, y) of the window is that pink: the page has drawn its list.
bool accent_at(unsigned long window, int x, int y) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return false;
  bool pink = false;
  if (XImage* image = XGetImage(dpy, window, x, y, 1, 1, AllPlanes, ZPixmap)) {
    pink = accent_pink(XGetPixel(image, 0, 0));
    XDestroyImage(image);
  }
  XCloseDisplay(dpy);
  return pink;
}

// The names of the atoms a window's property lists (its type, its state).
std::vector<std::string> atom_names(unsigned long window, const std::string& property) {
  std::vector<std::string> names;
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return names;
  for (long atom : property_values(window, property).value_or(std::vector<long>{})) {
    if (char* name = XGetAtomName(dpy, static_cast<Atom>(atom))) {
      names.emplace_back(name);
      XFree(name);
    }
  }
  XCloseDisplay(dpy);
  return names;
}

bool holds(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

class QuickProgram : public OpenboxSuite {
 protected:
  void SetUp() override { write_data(place.data); }

  void TearDown() override {
    page.reset();
    if (!zelto) return;
    zelto->signal(SIGTERM);
    ChildResult end = zelto->wait(30s);
    EXPECT_EQ(end.exit_code, 0) << end.err;
  }

  void start(std::vector<std::string> more_env = {}) {
    more_env.insert(more_env.begin(), {"WEBKIT_DISABLE_COMPOSITING_MODE=1", "ZELTO_PAGE_HOST=1"});
    zelto = std::make_unique<ChildProcess>(
        std::vector<std::string>{program_binary(), "--data", place.data.string(), "--hidden"}, place.env(std::move(more_env)));
    ASSERT_TRUE(wait_err("[app] engine started, port ")) << err();
    std::smatch m;
    ASSERT_TRUE(wait_err("[page-host] ")) << err();
    const std::string text = err();
    ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(\[page-host\] (\S+))")));
    page = std::make_unique<PageClient>(m[1].str(), "quick.html");
  }

  std::string err() const { return zelto->err_so_far(); }
  bool wait_err(const std::string& text, std::chrono::milliseconds limit = 60s, std::size_t times = 1) {
    return pump_until([&] { return count_of(err(), text) >= times; }, limit);
  }

  bool quick_mapped() { return !viewable_windows_titled(QUICK_TITLE).empty(); }
  bool wait_quick(bool shown, std::chrono::milliseconds limit = 30s) {
    return pump_until([&] { return quick_mapped() == shown; }, limit);
  }

  // A recorder in front with the keyboard, as the window the user types in.
  void bring_in_front(XRecorder& r) {
    xdotool({"windowactivate", "--sync", std::to_string(r.window())});
    ASSERT_TRUE(pump_until([&] { return active_window() == r.window(); }, 20s));
  }

  // The quick hotkey opens the panel over `r`, which keeps its focus.
  void open_panel_over(XRecorder& r) {
    const std::size_t remembered = count_of(err(), "[quick] remembered target=");
    xdotool({"key", "alt+v"});
    ASSERT_TRUE(wait_quick(true)) << err();
    ASSERT_TRUE(wait_err("[quick] remembered target=", 20s, remembered + 1)) << err();
    EXPECT_EQ(active_window(), r.window());
  }

  std::optional<PageClient::Reply> call(const std::string& command, const nlohmann::json& args) {
    return page->invoke(command, args);
  }

  void set_theme(const std::string& theme) {
    auto reply = call("set_settings", {{"patch", {{"theme", theme}}}});
    ASSERT_TRUE(reply && reply->ok) << (reply ? reply->value.dump() : "no reply");
  }

  void set_win_v(bool on) {
    auto reply = call("set_settings", {{"patch", {{"win_v_takeover", on}}}});
    ASSERT_TRUE(reply && reply->ok) << (reply ? reply->value.dump() : "no reply");
  }

  ProgramPlace place;
  std::unique_ptr<ChildProcess> zelto;
  std::unique_ptr<PageClient> page;
};

}  // namespace

TEST_F(QuickProgram, TheQuickHotkeyWorksUnderEachLockStateAndTheRecorderKeepsItsFocusAndKeys) {
  start();
  XRecorder a("typing A");
  bring_in_front(a);
  ASSERT_TRUE(a.wait_line("focus in", 20s));

  struct Case {
    const char* name;
    std::vector<std::string> locks;
  };
  const Case cases[] = {{"none", {}}, {"NumLock", {"Num_Lock"}}, {"CapsLock", {"Caps_Lock"}}, {"both", {"Num_Lock", "Caps_Lock"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& lock : c.locks) xdotool({"key", lock});
    const std::size_t focus_out = a.count("focus out");
    open_panel_over(a);
    xdotool({"key", "alt+v"});  // the second press hides it
    EXPECT_TRUE(wait_quick(false)) << err();
    EXPECT_EQ(active_window(), a.window());
    EXPECT_EQ(a.count("focus out"), focus_out) << "the panel took the caret";
    for (const std::string& lock : c.locks) xdotool({"key", lock});
  }

  // The hotkey's own keys never reached the recorder; typing afterwards does.
  EXPECT_EQ(a.count("press v"), 0u);
  xdotool({"type", "ab"});
  EXPECT_TRUE(a.wait_line("press a", 20s));
  EXPECT_TRUE(a.wait_line("press b", 20s));
}

// Over the management centre in front with the keyboard, the panel is the
// topmost window each time its hotkey shows it, and the centre keeps the keyboard.
TEST_F(QuickProgram, ThePanelIsAboveTheCentreOnEveryShow) {
  start();
  xdotool({"key", "alt+c"});
  std::vector<unsigned long> centre;
  ASSERT_TRUE(pump_until([&] { return !(centre = viewable_windows_titled("Zelto")).empty(); }, 30s)) << err();
  ASSERT_TRUE(pump_until([&] { return active_window() == centre[0]; }, 20s));
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    xdotool({"key", "alt+v"});
    ASSERT_TRUE(wait_quick(true)) << err();
    const unsigned long quick = viewable_windows_titled(QUICK_TITLE).at(0);
    EXPECT_TRUE(pump_until([&] { return !client_stacking().empty() && client_stacking().back() == quick; }, 10s))
        << "the panel was mapped beneath";
    EXPECT_EQ(active_window(), centre[0]);
    xdotool({"key", "alt+v"});
    ASSERT_TRUE(wait_quick(false)) << err();
    xdotool({"windowactivate", "--sync", std::to_string(centre[0])});
  }
}

// A tool window: no taskbar button, no pager or Alt+Tab entry; still above,
// and still without the keyboard, on every show.
TEST_F(QuickProgram, ThePanelIsAUtilityWindowOffTheTaskbarAndPagerAboveAndWithoutTheKeyboard) {
  start();
  XRecorder a("typing A");
  bring_in_front(a);
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    open_panel_over(a);
    const unsigned long quick = viewable_windows_titled(QUICK_TITLE).at(0);
    EXPECT_EQ(atom_names(quick, "_NET_WM_WINDOW_TYPE"), std::vector<std::string>{"_NET_WM_WINDOW_TYPE_UTILITY"});
    std::vector<std::string> state;
    EXPECT_TRUE(pump_until(
        [&] {
          state = atom_names(quick, "_NET_WM_STATE");
          return holds(state, "_NET_WM_STATE_ABOVE") && holds(state, "_NET_WM_STATE_SKIP_TASKBAR") &&
                 holds(state, "_NET_WM_STATE_SKIP_PAGER");
        },
        10s))
        << ::testing::PrintToString(state);
    // WM_HINTS: the input hint set, and no input.
    const std::vector<long> hints = property_values(quick, "WM_HINTS").value_or(std::vector<long>{});
    ASSERT_GE(hints.size(), 2u);
    EXPECT_TRUE(hints[0] & InputHint);
    EXPECT_EQ(hints[1], 0);
    EXPECT_EQ(active_window(), a.window());
    xdotool({"key", "alt+v"});
    ASSERT_TRUE(wait_quick(false)) << err();
  }
}

TEST_F(QuickProgram, AChoiceIsPastedIntoTheRememberedWindowOnlyAlsoFromBehindTheCentreAndIconified) {
  start();
  XRecorder b("other B");
  XRecorder a("typing A");
  bring_in_front(a);

  // The usual case.
  open_panel_over(a);
  auto reply = call("quick_activate", {{"id", 1}, {"paste", true}});
  ASSERT_TRUE(reply && reply->ok) << (reply ? reply->value.dump() : "no reply");
  ASSERT_TRUE(a.wait_line("paste \"older text\"", 30s)) << err();
  EXPECT_TRUE(wait_quick(false));
  EXPECT_TRUE(wait_err("[quick] paste events sent down=2, up=2")) << err();
  EXPECT_EQ(clipboard_text(), "older text");

  // The management centre in front: the panel still remembers A.
  bring_in_front(a);
  xdotool({"key", "alt+c"});
  ASSERT_TRUE(pump_until(
      [&] {
        for (unsigned long w : viewable_windows_titled("Zelto"))
          if (active_window() == w) return true;
        return false;
      },
      30s))
      << err();
  xdotool({"key", "alt+v"});
  ASSERT_TRUE(wait_quick(true)) << err();
  reply = call("quick_activate", {{"id", 2}, {"paste", true}});
  ASSERT_TRUE(reply && reply->ok);
  ASSERT_TRUE(a.wait_line("paste \"newer text ✓\"", 30s)) << err();
  EXPECT_TRUE(pump_until([&] { return active_window() == a.window(); }, 20s));
  // Gone after its paste, as above: a hotkey pressed while it still shows
  // would hide it instead of opening it.
  ASSERT_TRUE(wait_quick(false)) << err();

  // A iconified after the panel opened: brought back and pasted into.
  bring_in_front(a);
  open_panel_over(a);
  xdotool({"windowminimize", "--sync", std::to_string(a.window())});
  ASSERT_TRUE(pump_until([&] { return active_window() != a.window(); }, 20s));
  reply = call("quick_activate", {{"id", 1}, {"paste", true}});
  ASSERT_TRUE(reply && reply->ok);
  ASSERT_TRUE(a.wait_line("paste \"older text\"", 30s, 2)) << err();
  EXPECT_TRUE(pump_until([&] { return active_window() == a.window(); }, 20s));

  EXPECT_TRUE(starting_with(b.lines(), "paste ").empty()) << "B was pasted into";
  EXPECT_EQ(b.count("press v"), 0u) << "B was typed into";
  EXPECT_EQ(b.count("press Control_L"), 0u) << "B was typed into";
}

// A terminal pastes with keys of its own: a choice reaches a real xterm as its
// text (xterm pastes PRIMARY on Shift+Insert), never as a Ctrl+V.
TEST_F(QuickProgram, AChoiceIsPastedIntoAnXtermAsItsText) {
  start();
  const fs::path typed = place.home / "typed.txt";
  // The terminal's input, byte by byte: the ten bytes of "older text".
  ChildProcess term({"/usr/bin/xterm", "-title", "term A", "-e", "/bin/sh", "-c",
                     "stty raw -echo; head -c 10 > \"$0\"", typed.string()});
  std::vector<unsigned long> found;
  ASSERT_TRUE(pump_until([&] { return !(found = windows_titled("term A")).empty(); }, 30s));
  const unsigned long xterm = found[0];
  ASSERT_TRUE(pump_until([&] { return fs::exists(typed); }, 30s)) << "the shell in the terminal did not start";
  xdotool({"windowactivate", "--sync", std::to_string(xterm)});
  ASSERT_TRUE(pump_until([&] { return active_window() == xterm; }, 20s));

  xdotool({"key", "alt+v"});
  ASSERT_TRUE(wait_quick(true)) << err();
  ASSERT_TRUE(wait_err("[quick] remembered target=")) << err();
  auto reply = call("quick_activate", {{"id", 1}, {"paste", true}});
  ASSERT_TRUE(reply && reply->ok) << (reply ? reply->value.dump() : "no reply");
  ASSERT_TRUE(wait_err("[quick] paste events sent down=")) << err();
  auto typed_text = [&] {
    std::ifstream in(typed, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  // Whatever arrives first shows what the terminal was given.
  EXPECT_TRUE(pump_until([&] { return typed_text().size() >= 10; }, 30s)) << err();
  EXPECT_EQ(typed_text(), "older text");
  EXPECT_EQ(clipboard_text(), "older text");
}

TEST_F(QuickProgram, ASnippetClickedInThePanelIsPastedWithItsDateFilledIn) {
  start();
  XRecorder a("typing A");
  bring_in_front(a);
  open_panel_over(a);
  const std::vector<unsigned long> shown = viewable_windows_titled(QUICK_TITLE);
  ASSERT_EQ(shown.size(), 1u);
  const unsigned long panel = shown.front();
  // The first entry is the pinned snippet, its badge at the left of the list.
  ASSERT_TRUE(pump_until([&] { return accent_at(panel, 30, 165); }, 60s)) << "the list was never drawn";
  EXPECT_EQ(save_screenshot(panel, fs::path(ZELTO_BINARY_DIR) / "program-quick.png"), 2);

  // The first entry is the snippet: a click on it, without the keyboard.
  const Point origin = window_origin(panel);
  const int px = origin.x + 200, py = origin.y + 175;
  xdotool({"mousemove", "--sync", std::to_string(px), std::to_string(py)});
  xdotool({"click", "1"});

  char today[16];
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  std::strftime(today, sizeof today, "%Y-%m-%d", &local);
  EXPECT_TRUE(a.wait_line("paste \"Date " + std::string(today) + "\"", 30s)) << err();
  EXPECT_TRUE(wait_quick(false));
}

// The panel's window is mapped once its page is drawn in its theme: in the
// dark theme its first picture is dark and holds its list, at its first show
// and when shown again after its page went.
TEST_F(QuickProgram, InTheDarkThemeThePanelIsFirstSeenDarkWithItsList) {
  constexpr std::uint32_t DARK_SURFACE = 0x232220, LIGHT_SURFACE = 0xfdfdfe;  // each palette's --surface
  start({"ZELTO_QUICK_PAGE_RELEASE_MS=0"});
  set_theme("dark");
  XRecorder a("typing A");
  bring_in_front(a);
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    open_panel_over(a);
    const unsigned long panel = viewable_windows_titled(QUICK_TITLE).at(0);
    // The first image that is not one plain colour, all checks on that one frame.
    const fs::path shot = fs::path(ZELTO_BINARY_DIR) / ("program-quick-dark-" + std::to_string(round) + ".png");
    WindowImage first;
    ASSERT_TRUE(pump_until([&] { return save_image(first = take_image(panel), shot) == 2; }, 60s))
        << "the page never drew";
    const Area whole{0, 0, first.width, first.height};
    EXPECT_TRUE(find_block(first, DARK_SURFACE, 40, 40, whole).has_value()) << "first seen not dark: " << shot;
    EXPECT_FALSE(find_block(first, LIGHT_SURFACE, 40, 40, whole).has_value()) << "first seen light: " << shot;
    ASSERT_GT(first.width, 30);
    ASSERT_GT(first.height, 165);
    EXPECT_TRUE(accent_pink(first.pixels[165 * first.width + 30])) << "first seen without its list: " << shot;
    xdotool({"key", "alt+v"});
    ASSERT_TRUE(wait_quick(false)) << err();
    // Hidden, the panel lets its page go at once: the next show loads it anew.
    ASSERT_TRUE(pump_until([&] { return web_processes_below(zelto->pid()).empty(); }, 30s)) << err();
  }
}

TEST_F(QuickProgram, NothingIsTypedWhenTheWindowIsGoneOrOnlyACopyIsAsked) {
  start();
  auto a = std::make_unique<XRecorder>("typing A");
  bring_in_front(*a);

  // Copy only: on the clipboard, no keys.
  open_panel_over(*a);
  auto reply = call("quick_activate", {{"id", 2}, {"paste", false}});
  ASSERT_TRUE(reply && reply->ok);
  EXPECT_TRUE(wait_quick(false));
  EXPECT_TRUE(pump_until([&] { return clipboard_text() == "newer text ✓"; }, 20s));
  pump_for(500ms);
  // The hotkey's Alt reaches the window; no Control and no v do.
  EXPECT_EQ(a->count("press Control_L"), 0u);
  EXPECT_EQ(a->count("press v"), 0u);
  EXPECT_TRUE(starting_with(a->lines(), "paste ").empty());

  // The remembered window destroyed before the choice.
  open_panel_over(*a);
  a.reset();
  reply = call("quick_activate", {{"id", 1}, {"paste", true}});
  ASSERT_TRUE(reply && reply->ok);
  EXPECT_TRUE(wait_err("[quick] previous window did not regain focus", 30s)) << err();
  EXPECT_EQ(count_of(err(), "[quick] paste events sent"), 0u) << err();
  EXPECT_TRUE(pump_until([&] { return clipboard_text() == "older text"; }, 20s));
  // Still alive and answering.
  reply = call("clip_history", nlohmann::json::object());
  ASSERT_TRUE(reply && reply->ok);
  EXPECT_EQ(reply->value.size(), 2u);
}

TEST_F(QuickProgram, SuperVSwitchedOnOffAndOnInstallsOnceAndPassesWhenOff) {
  start();
  XRecorder a("typing A");
  bring_in_front(a);
  set_win_v(true);
  set_win_v(false);
  set_win_v(true);
  ASSERT_TRUE(wait_err("[win-v] optional takeover hook installed", 30s)) << err();

  xdotool({"key", "super+v"});
  ASSERT_TRUE(wait_quick(true)) << err();
  EXPECT_EQ(active_window(), a.window());
  xdotool({"key", "alt+v"});
  ASSERT_TRUE(wait_quick(false)) << err();
  EXPECT_EQ(a.count("press v"), 0u);

  set_win_v(false);
  xdotool({"key", "super+v"});
  EXPECT_TRUE(a.wait_line("press v", 20s));
  pump_for(500ms);
  EXPECT_FALSE(quick_mapped());
  EXPECT_EQ(count_of(err(), "[win-v] optional takeover hook installed"), 1u) << err();
  EXPECT_EQ(count_of(err(), "[win-v] hook failed"), 0u) << err();
}
