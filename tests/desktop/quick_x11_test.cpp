// Other programs' windows on the private X server: the window in front with
// and without a window manager, what a window is, bringing one back (also
// from the iconified state), typing Ctrl+V into it, following the window in
// front, and the Super+V grab; recorder windows of another process play the
// other programs.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <gdk/gdkx.h>

#include <thread>

#include "app/quick/quick_commands.hpp"
#include "app/quick/quick_paste.hpp"
#include "app/quick/win_v.hpp"
#include "platform/linux/x_foreground.hpp"
#include "tests/desktop/support/desktop_session.hpp"
#include "tests/desktop/support/openbox_suite.hpp"
#include "tests/desktop/support/x_recorder.hpp"

using namespace zelto;
using namespace zelto::test;
using namespace std::chrono_literals;
using Kind = platform::SuperVGrab::Event::Kind;

namespace {

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------- no window manager (these run first)

TEST(ForegroundWithoutWindowManager, TheWindowInFrontIsTheTopLevelHoldingTheFocus) {
  auto windows = platform::linux_desktop::make_x_foreground();
  ASSERT_TRUE(windows);
  XRecorder a("plain A");
  ASSERT_TRUE(eventually([&] { return windows->active_window() == a.window(); }));
  EXPECT_EQ(windows->focused_child(a.window()), a.window());
  XRecorder b("plain B");
  ASSERT_TRUE(eventually([&] { return windows->active_window() == b.window(); }));
  EXPECT_EQ(windows->focused_child(a.window()), 0u);

  // Brought back without a window manager: raised and given the focus.
  ASSERT_TRUE(windows->activate(a.window()));
  EXPECT_TRUE(eventually([&] { return windows->active_window() == a.window(); }));
  EXPECT_TRUE(a.wait_line("focus in", 20s, 2));
}

TEST(ForegroundWithoutWindowManager, WhatAWindowIsAndAVanishedOneIsNotAWindow) {
  auto windows = platform::linux_desktop::make_x_foreground();
  ASSERT_TRUE(windows);
  XRecorder dock("Dock \"bar\" ü", {"--class", "Panel", "--type", "DOCK"});
  EXPECT_EQ(windows->title(dock.window()), "Dock \"bar\" ü");
  EXPECT_EQ(windows->class_name(dock.window()), "Panel");
  EXPECT_EQ(windows->window_types(dock.window()), std::vector<std::string>{"DOCK"});
  EXPECT_EQ(windows->process_id(dock.window()), static_cast<std::uint32_t>(dock.pid()));
  EXPECT_TRUE(windows->is_visible_window(dock.window()));

  // An id no client has: every answer is empty and the process lives on.
  const platform::NativeWindow bogus = 0x3fffff0;
  EXPECT_EQ(windows->title(bogus), std::nullopt);
  EXPECT_EQ(windows->class_name(bogus), std::nullopt);
  EXPECT_TRUE(windows->window_types(bogus).empty());
  EXPECT_EQ(windows->process_id(bogus), 0u);
  EXPECT_FALSE(windows->is_visible_window(bogus));
  EXPECT_FALSE(windows->activate(bogus));
  EXPECT_FALSE(windows->focus(bogus));
  EXPECT_EQ(windows->focused_child(bogus), 0u);
}

// ---------------------------------------------------------------- with openbox

class WithOpenbox : public OpenboxSuite {
 protected:
  std::shared_ptr<platform::ForegroundWindows> windows = platform::linux_desktop::make_x_foreground();
};
TEST_F(WithOpenbox, ActivationBringsAWindowBackAlsoFromTheIconifiedState) {
  ASSERT_TRUE(windows);
  XRecorder a("managed A");
  XRecorder b("managed B");
  ASSERT_TRUE(eventually([&] { return windows->active_window() == b.window(); }));
  ASSERT_TRUE(windows->activate(a.window()));
  ASSERT_TRUE(eventually([&] { return windows->active_window() == a.window(); }));
  EXPECT_TRUE(eventually([&] { return windows->focused_child(a.window()) == a.window(); }));

  xdotool({"windowminimize", "--sync", std::to_string(a.window())});
  ASSERT_TRUE(eventually([&] { return windows->active_window() != a.window(); }));
  EXPECT_TRUE(windows->is_visible_window(a.window()));  // iconified still counts
  ASSERT_TRUE(windows->activate(a.window()));
  EXPECT_TRUE(eventually([&] { return windows->active_window() == a.window(); }));
  EXPECT_TRUE(eventually([&] { return windows->focused_child(a.window()) == a.window(); }));
}

TEST_F(WithOpenbox, CtrlVIsTypedIntoTheWindowInFront) {
  ASSERT_TRUE(windows);
  XRecorder a("typing A");
  ASSERT_TRUE(eventually([&] { return windows->active_window() == a.window(); }));
  // The window manager names it active before the keyboard is there.
  ASSERT_TRUE(eventually([&] { return windows->focused_child(a.window()) == a.window(); }));
  ASSERT_TRUE(a.wait_line("focus in", 20s));
  set_clipboard_text("from the history ✓");
  EXPECT_GE(windows->release_modifiers(), 6u);  // the keyboard map may lack a right-hand key
  EXPECT_EQ(windows->paste_keys(true, platform::PasteKeys::ctrl_v), 2u);
  EXPECT_EQ(windows->paste_keys(false, platform::PasteKeys::ctrl_v), 2u);
  ASSERT_TRUE(a.wait_line("paste \"from the history ✓\"", 20s));
  const std::vector<std::string> lines = a.lines();
  std::vector<std::string> keys;
  for (const std::string& l : lines)
    if (l.starts_with("press ") || l.starts_with("release ")) keys.push_back(l);
  // The modifier releases reach it as releases only; then exactly Ctrl+V.
  std::vector<std::string> presses;
  for (const std::string& k : keys)
    if (k.starts_with("press ")) presses.push_back(k);
  EXPECT_EQ(presses, (std::vector<std::string>{"press Control_L", "press v"}));
  ASSERT_GE(keys.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(keys.end() - 2, keys.end()),
            (std::vector<std::string>{"release v", "release Control_L"}));
}

// The keys that paste in terminals: modifiers down first, up last.
TEST_F(WithOpenbox, TheTerminalPasteKeysAreTypedInOrder) {
  ASSERT_TRUE(windows);
  XRecorder a("terminal A");
  ASSERT_TRUE(eventually([&] { return windows->focused_child(a.window()) == a.window(); }));
  ASSERT_TRUE(a.wait_line("focus in", 20s));
  struct Case {
    platform::PasteKeys keys;
    std::vector<std::string> typed;
  } cases[] = {
      {platform::PasteKeys::ctrl_shift_v,
       {"press Control_L", "press Shift_L", "press v", "release v", "release Shift_L", "release Control_L"}},
      {platform::PasteKeys::shift_insert, {"press Shift_L", "press Insert", "release Insert", "release Shift_L"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::paste_keys_name(c.keys));
    const std::size_t before = a.lines().size();
    const std::size_t last_seen = a.count(c.typed.back());
    const unsigned n = static_cast<unsigned>(c.typed.size() / 2);
    EXPECT_EQ(windows->paste_keys(true, c.keys), n);
    EXPECT_EQ(windows->paste_keys(false, c.keys), n);
    ASSERT_TRUE(a.wait_line(c.typed.back(), 20s, last_seen + 1));
    // The keys only: a Ctrl+V of any kind also makes the recorder read the clipboard.
    std::vector<std::string> keys;
    const std::vector<std::string> lines = a.lines();
    for (auto l = lines.begin() + static_cast<long>(before); l != lines.end(); ++l)
      if (l->starts_with("press ") || l->starts_with("release ")) keys.push_back(*l);
    EXPECT_EQ(keys, c.typed);
  }
}

TEST_F(WithOpenbox, TheTrackerKeepsTheLastWindowOfAnotherProgram) {
  ASSERT_TRUE(windows);
  auto q = std::make_shared<app::QuickPaste>();
  q->windows = platform::linux_desktop::make_x_foreground();
  q->own_pid = static_cast<std::uint32_t>(::getpid());
  q->log = [](std::string_view) {};
  auto watch = platform::linux_desktop::make_x_foreground_watch();
  ASSERT_TRUE(watch);
  std::thread tracker([q, watch] { watch->run([&](platform::NativeWindow w) { app::track_foreground_window(*q, w); }); });

  XRecorder a("tracked A");
  ASSERT_TRUE(eventually([&] { return q->last_foreground.load() == a.window(); }));

  // A window of this program comes in front: not recorded.
  GtkWidget* own = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(own), "own window");
  gtk_widget_show_all(own);
  gtk_window_present(GTK_WINDOW(own));
  const auto own_id = static_cast<platform::NativeWindow>(GDK_WINDOW_XID(gtk_widget_get_window(own)));
  ASSERT_TRUE(pump_until([&] { return windows->active_window() == own_id; }, 20s));
  EXPECT_EQ(q->last_foreground.load(), a.window());

  XRecorder b("tracked B");
  EXPECT_TRUE(eventually([&] { return q->last_foreground.load() == b.window(); }));
  gtk_widget_destroy(own);
  pump_for(50ms);
  watch->stop();
  tracker.join();
}

// ---------------------------------------------------------------- Super+V

namespace {

// Follows one key sequence through the grab and the takeover's table.
int requests_for(platform::SuperVGrab& grab, const std::vector<std::string>& xdotool_args) {
  app::WinVState state;
  state.enabled = true;
  int requests = 0;
  state.request_quick_panel = [&] { ++requests; };
  xdotool(xdotool_args);
  // Until the press is no longer pending (or nothing came for a long while).
  bool seen = false;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline && (!seen || state.pending)) {
    auto event = grab.next(state.pending && !state.held, 15ms);
    if (!event) continue;
    seen = seen || event->kind == Kind::v_down;
    app::win_v_hook_proc(state, *event);
  }
  return requests;
}

}  // namespace

TEST_F(WithOpenbox, SuperVIsTakenInBothReleaseOrdersAndOtherKeysPass) {
  auto grab = platform::linux_desktop::make_x_super_v_grab();
  ASSERT_TRUE(grab);
  XRecorder a("keys A");
  ASSERT_TRUE(eventually([&] { return windows->active_window() == a.window(); }));
  ASSERT_EQ(grab->grab(), std::nullopt);

  // The usual order: the Super release is seen by polling the keyboard.
  EXPECT_EQ(requests_for(*grab, {"keydown", "super", "keydown", "v", "keyup", "v", "keyup", "super"}), 1);
  // Super released first (xdotool's key does so too).
  EXPECT_EQ(requests_for(*grab, {"keydown", "super", "keydown", "v", "keyup", "super", "keyup", "v"}), 1);
  EXPECT_EQ(requests_for(*grab, {"key", "super+v"}), 1);
  EXPECT_EQ(a.count("press v"), 0u);

  // Super+E and a plain v reach the window in front.
  xdotool({"key", "super+e", "v"});
  EXPECT_TRUE(a.wait_line("press e", 20s));
  EXPECT_TRUE(a.wait_line("press v", 20s));

  // Let go: Super+V reaches the window again.
  grab->ungrab();
  xdotool({"key", "super+v"});
  EXPECT_TRUE(a.wait_line("press v", 20s, 2));
}

TEST_F(WithOpenbox, ASuperVHeldByAnotherProgramIsRefused) {
  XRecorder holder("holder", {"--grab", "v", "--no-focus"});
  auto grab = platform::linux_desktop::make_x_super_v_grab();
  ASSERT_TRUE(grab);
  std::optional<std::string> refused = grab->grab();
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->find("Super+V"), std::string::npos);
}
