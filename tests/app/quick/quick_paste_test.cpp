// The quick panel's native side over the fake windows: the tracker's filter,
// remembering the window to paste into, the paste sequence with every sleep
// recorded, the paste lock, and the Win+V takeover's key table and thread.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/quick/quick_paste.hpp"
#include "app/quick/win_v.hpp"
#include "platform/fake/fake_foreground.hpp"

using namespace zelto;
using namespace zelto::app;
using namespace std::chrono_literals;
using platform::fake::FakeNativeWindow;

namespace {

// OWN is both the MANAGEMENT window's pid and q.own_pid. Tracking and remembering treat that
// window as the program's own and skip it.
constexpr std::uint32_t OWN = 4242;
// FIELD is given as a window's focused child in the remember and restore tests.
constexpr platform::NativeWindow EDITOR = 0x101, OTHER = 0x202, MANAGEMENT = 0x303, DOCK = 0x404, FIELD = 0x505;

// Points a QuickPaste at a fake desktop of four windows. Sleeps and both log streams are recorded
// under one mutex, so the sequence is checked as data instead of being waited out or printed.
class QuickPasteTest : public ::testing::Test {
 protected:
  QuickPasteTest() {
    windows->add(EDITOR, FakeNativeWindow{"Editor \"A\"", "Gedit", 100, true, {"NORMAL"}, 0});
    windows->add(OTHER, FakeNativeWindow{"Other", "Term", 200, true, {"NORMAL"}, 0});
    windows->add(MANAGEMENT, FakeNativeWindow{"Zelto", "Zelto", OWN, true, {"NORMAL"}, 0});
    windows->add(DOCK, FakeNativeWindow{"panel", "Panel", 300, true, {"DOCK"}, 0});
    q.windows = windows;
    q.own_pid = OWN;
    // Each sleep is stored as its millisecond count and returns at once.
    q.sleep = [this](std::chrono::milliseconds d) {
      std::lock_guard lock(mutex);
      sleeps.push_back(d.count());
    };
    q.log = [this](std::string_view line) {
      std::lock_guard lock(mutex);
      app_lines.emplace_back(line);
    };
    // Standard-error lines are kept apart from app lines, so tests can check which lines reach
    // both.
    q.stderr_line = [this](std::string_view line) {
      std::lock_guard lock(mutex);
      err_lines.emplace_back(line);
    };
  }

  // Takes one of the fixture's own vectors by reference and reads it under the mutex, since paste
  // threads may write to it concurrently.
  bool logged(const std::vector<std::string>& lines, const std::string& line) {
    std::lock_guard lock(mutex);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  // Shared so a case can swap in a fresh fake. q.windows must then be reassigned to match, as the
  // table tests do.
  std::shared_ptr<platform::fake::FakeForegroundWindows> windows =
      std::make_shared<platform::fake::FakeForegroundWindows>();
  QuickPaste q;
  std::mutex mutex;
  std::vector<long> sleeps;
  std::vector<std::string> app_lines, err_lines;
};

}  // namespace

// ---------------------------------------------------------------- the tracker

TEST_F(QuickPasteTest, TrackerKeepsOnlyVisibleWindowsOfOtherProgramsThatAreNotDesktopParts) {
  // Each added window breaks one rule: hidden, pid 0, or a desktop-part type (menu, tooltip,
  // notification, desktop, dropdown). The last one lists DIALOG beside NORMAL and should be kept.
  windows->add(0x601, FakeNativeWindow{"hidden", "X", 100, false, {"NORMAL"}, 0});
  windows->add(0x602, FakeNativeWindow{"no pid", "X", 0, true, {"NORMAL"}, 0});
  windows->add(0x603, FakeNativeWindow{"menu", "X", 100, true, {"POPUP_MENU"}, 0});
  windows->add(0x604, FakeNativeWindow{"tip", "X", 100, true, {"TOOLTIP"}, 0});
  windows->add(0x605, FakeNativeWindow{"note", "X", 100, true, {"NOTIFICATION"}, 0});
  windows->add(0x606, FakeNativeWindow{"desk", "X", 100, true, {"DESKTOP"}, 0});
  windows->add(0x607, FakeNativeWindow{"drop", "X", 100, true, {"DROPDOWN_MENU"}, 0});
  windows->add(0x608, FakeNativeWindow{"dialog", "X", 100, true, {"DIALOG", "NORMAL"}, 0});
  struct Case {
    platform::NativeWindow window;
    platform::NativeWindow kept;  // LAST_FOREGROUND afterwards, starting from EDITOR
  } cases[] = {
      {OTHER, OTHER},        {MANAGEMENT, EDITOR}, {DOCK, EDITOR},  {0x601, EDITOR}, {0x602, EDITOR},
      {0x603, EDITOR},       {0x604, EDITOR},      {0x605, EDITOR}, {0x606, EDITOR}, {0x607, EDITOR},
      {0x608, 0x608},        {0, EDITOR},          {0xdead, EDITOR},  // a bogus id
  };
  // Every case starts from EDITOR tracked. A kept window replaces it; a rejected one, including id
  // 0 and an unknown id, leaves EDITOR. MANAGEMENT is rejected for its pid, DOCK for its type.
  for (const auto& c : cases) {
    q.last_foreground = EDITOR;
    track_foreground_window(q, c.window);
    EXPECT_EQ(q.last_foreground.load(), c.kept) << std::hex << c.window;
  }
}

// ---------------------------------------------------------------- remembering

TEST_F(QuickPasteTest, RememberPrefersTheTrackedWindowOverTheOneInFront) {
  // last is the tracked window, active the one in front, target_before the previous target. The
  // tracked window wins unless it is gone or the program's own; with neither window, the previous
  // target stays.
  struct Case {
    const char* name;
    platform::NativeWindow last, active, target_before;
    bool last_gone;
    platform::NativeWindow target;
  } cases[] = {
      {"tracked window", EDITOR, MANAGEMENT, 0, false, EDITOR},
      {"tracked window gone", EDITOR, OTHER, 0, true, OTHER},
      {"nothing tracked", 0, OTHER, 0, false, OTHER},
      {"tracked window is ours", MANAGEMENT, OTHER, 0, false, OTHER},
      {"nothing at all keeps the old target", 0, 0, EDITOR, false, EDITOR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Re-added on every round because the "gone" case removes it. It carries FIELD as its focused
    // child.
    windows->add(EDITOR, FakeNativeWindow{"Editor \"A\"", "Gedit", 100, true, {"NORMAL"}, FIELD});
    if (c.last_gone) windows->remove(EDITOR);
    windows->set_active(c.active);
    q.last_foreground = c.last;
    q.paste_target = c.target_before;
    remember_paste_target(q);
    EXPECT_EQ(q.paste_target.load(), c.target);
  }
}

TEST_F(QuickPasteTest, RememberLogsTheTitlesQuotedAndAMissingFocusAsNone) {
  // Besides the newline, EDITOR's title has embedded quotes. The expected line shows both escaped
  // inside the quoted titles, as \n and \".
  windows->add(FIELD, FakeNativeWindow{"field\n1", "Entry", 100, true, {"NORMAL"}, 0});
  windows->add(EDITOR, FakeNativeWindow{"Editor \"A\"", "Gedit", 100, true, {"NORMAL"}, FIELD});
  q.last_foreground = EDITOR;
  remember_paste_target(q);
  EXPECT_EQ(q.paste_focus.load(), FIELD);
  EXPECT_TRUE(logged(app_lines, R"([quick] remembered target="Editor \"A\"", focus="field\n1")"));

  q.last_foreground = OTHER;  // not in front: no focused child
  remember_paste_target(q);
  // With no focused child the focus is 0, logged as a bare None instead of a quoted title.
  EXPECT_EQ(q.paste_focus.load(), 0u);
  EXPECT_TRUE(logged(app_lines, R"([quick] remembered target="Other", focus=None)"));
}

// ---------------------------------------------------------------- the paste sequence

TEST_F(QuickPasteTest, PasteSequenceTable) {
  // The fake names the window a key went to by its id in decimal.
  const std::string E = std::to_string(EDITOR);
  const std::vector<std::string> typed = {"release -> " + E, "paste down -> " + E, "paste up -> " + E};
  // The record of a window that never comes back: the 250 ms wait, then twenty 15 ms checks, one
  // initial and nineteen added, before the paste gives up.
  std::vector<long> never = {250, 15};
  for (int i = 1; i < 20; ++i) never.push_back(15);
  // In "target in front", the sleeps run 250, 40, then 50 and 50 around the keys. In "back on the
  // third check", delay 2 leaves OTHER showing for two reads, giving two 15 ms checks. Two 80 ms
  // waits follow that the first row lacks, then the same 50 and 50. "Recopy failed" records no
  // sleep at all: the copy runs before any wait and its failure ends the paste.
  struct Case {
    const char* name;
    platform::NativeWindow target, active;
    int delay;                               // reads until an activation shows
    std::vector<platform::NativeWindow> script;  // first reads of the window in front
    bool recopy;
    bool gone;  // the target destroyed, its id still named in front
    std::vector<long> sleeps;
    std::vector<std::string> keys;
    const char* line;  // on both logs, or nullptr
  } cases[] = {
      {"target in front", EDITOR, EDITOR, 0, {}, true, false, {250, 40, 50, 50}, typed, nullptr},
      {"back on the third check", EDITOR, OTHER, 2, {}, true, false, {250, 15, 15, 80, 80, 50, 50}, typed, nullptr},
      {"never back", EDITOR, OTHER, -1, {}, true, false, never, {}, "[quick] previous window did not regain focus"},
      {"no target", 0, OTHER, 0, {}, true, false, {250}, {}, nullptr},
      {"another window came in front before typing", EDITOR, EDITOR, 0, {EDITOR, OTHER}, true, false, {250, 40}, {},
       "[quick] previous window did not regain focus"},
      {"recopy failed", EDITOR, EDITOR, 0, {}, false, false, {}, {},
       "[quick] clipboard action failed; target was not pasted"},
      {"target destroyed, still named in front", EDITOR, EDITOR, 0, {}, true, true, {250, 40}, {},
       "[quick] previous window did not regain focus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fake for every case, so keys, calls and scripts from earlier cases don't carry over.
    windows = std::make_shared<platform::fake::FakeForegroundWindows>();
    windows->add(EDITOR, FakeNativeWindow{"Editor", "Gedit", 100, true, {"NORMAL"}, 0});
    windows->add(OTHER, FakeNativeWindow{"Other", "Term", 200, true, {"NORMAL"}, 0});
    if (c.gone) windows->remove(EDITOR);
    windows->set_active(c.active);
    windows->activation_delay_reads = c.delay;
    // In the "came in front" case the script makes the first read show EDITOR and the next OTHER.
    // The paste passes its first check and stops after the 40 ms wait.
    windows->script_active(c.script);
    q.windows = windows;
    q.paste_target = c.target;
    sleeps.clear();
    app_lines.clear();
    err_lines.clear();
    bool copied = false;
    quick_paste_history(q, "text", [&] {
      copied = true;
      return c.recopy;
    });
    // The copy callback runs in every case, even with no target.
    EXPECT_TRUE(copied);
    EXPECT_EQ(sleeps, c.sleeps);
    EXPECT_EQ(windows->keys(), c.keys);
    if (c.line) {
      EXPECT_TRUE(logged(app_lines, c.line));
      EXPECT_TRUE(logged(err_lines, c.line));
    } else {
      // With no expected line, at least the focus failure must be absent. "No target" just stops
      // after 250 ms without logging it.
      EXPECT_FALSE(logged(app_lines, "[quick] previous window did not regain focus"));
    }
    // A typed paste logs the target, front and focus titles to both logs, with the class only in
    // the app log. With Ctrl+V, 2 events go down and 2 up, after 8 release events.
    if (!c.keys.empty()) {
      EXPECT_TRUE(logged(err_lines, R"([quick] paste target="Editor", foreground="Editor", focus="Editor")"));
      EXPECT_TRUE(logged(app_lines, R"([quick] paste target="Editor", foreground="Editor", focus="Editor" class="Gedit")"));
      EXPECT_TRUE(logged(app_lines, "[quick] modifier release events=8, paste down=2, paste up=2"));
      EXPECT_TRUE(logged(err_lines, "[quick] paste events sent down=2, up=2"));
    }
  }
}

TEST(PasteKeys, TerminalsGetTheirOwnKeysAndEveryOtherProgramCtrlV) {
  using platform::PasteKeys;
  // Known terminal classes get Shift+Insert or Ctrl+Shift+V; any other class, an empty one or none
  // gets Ctrl+V. A class that only begins with a terminal's name gets Ctrl+V, so matching is not
  // by prefix.
  const std::pair<std::optional<std::string>, PasteKeys> cases[] = {
      {"XTerm", PasteKeys::shift_insert},          {"UXTerm", PasteKeys::shift_insert},
      {"URxvt", PasteKeys::shift_insert},          {"Rxvt", PasteKeys::shift_insert},
      {"Gnome-terminal", PasteKeys::ctrl_shift_v}, {"konsole", PasteKeys::ctrl_shift_v},
      {"Xfce4-terminal", PasteKeys::ctrl_shift_v}, {"Tilix", PasteKeys::ctrl_shift_v},
      {"Terminator", PasteKeys::ctrl_shift_v},     {"Alacritty", PasteKeys::ctrl_shift_v},
      {"kitty", PasteKeys::ctrl_shift_v},          {"org.wezfurlong.wezterm", PasteKeys::ctrl_shift_v},
      {"st-256color", PasteKeys::ctrl_shift_v},    {"Mate-terminal", PasteKeys::ctrl_shift_v},
      {"Lxterminal", PasteKeys::ctrl_shift_v},     {"qterminal", PasteKeys::ctrl_shift_v},
      {"foot", PasteKeys::ctrl_shift_v},           {"Gedit", PasteKeys::ctrl_v},
      {"firefox", PasteKeys::ctrl_v},              {"Xterminal-like", PasteKeys::ctrl_v},
      {"", PasteKeys::ctrl_v},                     {std::nullopt, PasteKeys::ctrl_v},
  };
  for (const auto& [cls, keys] : cases)
    EXPECT_EQ(app::paste_keys_for_class(cls), keys) << cls.value_or("(none)");
}

// A terminal gets the keys that paste there; one that pastes PRIMARY gets the
// text there first. The class of the focused window counts, else the target's.
TEST_F(QuickPasteTest, ATerminalIsPastedIntoWithItsOwnKeys) {
  const std::string E = std::to_string(EDITOR);
  struct Case {
    const char* target_class;
    const char* focus_class;  // the focused child's, nullptr: the target holds the focus
    std::vector<std::string> keys;
    std::vector<std::string> primary;
    // Events per direction equal the paste chord's key count: 2 for Shift+Insert and Ctrl+V, 3 for
    // Ctrl+Shift+V.
    unsigned events;
  } cases[] = {
      {"XTerm", nullptr, {"release -> " + E, "paste down Shift+Insert -> " + E, "paste up Shift+Insert -> " + E},
       {"pasted ✓"}, 2},
      {"Gnome-terminal", nullptr,
       {"release -> " + E, "paste down Ctrl+Shift+V -> " + E, "paste up Ctrl+Shift+V -> " + E}, {}, 3},
      {"URxvt", "", {"release -> " + E, "paste down Shift+Insert -> " + E, "paste up Shift+Insert -> " + E},
       {"pasted ✓"}, 2},
      {"Gedit", nullptr, {"release -> " + E, "paste down -> " + E, "paste up -> " + E}, {}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target_class);
    windows = std::make_shared<platform::fake::FakeForegroundWindows>();
    // EDITOR gets FIELD as focused child only when the case names a focus class. Otherwise the
    // target's own class decides.
    windows->add(EDITOR, FakeNativeWindow{"shell", c.target_class, 100, true, {"NORMAL"}, c.focus_class ? FIELD : 0});
    // In the URxvt case the focused child's class is empty, and the target's class still selects
    // Shift+Insert.
    if (c.focus_class) windows->add(FIELD, FakeNativeWindow{"vt", c.focus_class, 100, true, {"NORMAL"}, 0});
    windows->set_active(EDITOR);
    q.windows = windows;
    q.paste_target = EDITOR;
    std::vector<std::string> primary;
    // Fails if any key was recorded before the text was put in PRIMARY.
    q.set_primary = [&](const std::string& text) {
      EXPECT_TRUE(windows->keys().empty()) << "PRIMARY is set before any key";
      primary.push_back(text);
    };
    app_lines.clear();
    quick_paste_history(q, "pasted ✓", [] { return true; });
    EXPECT_EQ(windows->keys(), c.keys);
    EXPECT_EQ(primary, c.primary);
    const std::string n = std::to_string(c.events);
    EXPECT_TRUE(logged(app_lines, "[quick] modifier release events=8, paste down=" + n + ", paste up=" + n));
  }
  // app_lines is cleared at the start of each round, so this checks the last case's line. That
  // case's class comes from the target and its focus is the target itself.
  EXPECT_TRUE(logged(app_lines, R"([quick] paste target="shell", foreground="shell", focus="shell" class="Gedit")"));
}

TEST_F(QuickPasteTest, RestoredTargetGetsItsFocusedWindowBack) {
  windows->add(FIELD, FakeNativeWindow{"field", "Entry", 100, true, {"NORMAL"}, 0});
  windows->add(EDITOR, FakeNativeWindow{"Editor", "Gedit", 100, true, {"NORMAL"}, FIELD});
  windows->set_active(OTHER);
  q.paste_target = EDITOR;
  q.paste_focus = FIELD;
  // The fake's call log shows the target activated first and then its remembered child focused,
  // before the usual three keys.
  paste_into_target(q, "");
  const std::vector<std::string> calls = windows->calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0], "activate " + std::to_string(EDITOR));
  EXPECT_EQ(calls[1], "focus " + std::to_string(FIELD));
  EXPECT_EQ(windows->keys().size(), 3u);
}

TEST_F(QuickPasteTest, PasteWaitsForThePanelToBeHidden) {
  windows->set_active(EDITOR);
  q.paste_target = EDITOR;
  q.panel_visible = true;
  int checks = 0;
  // The panel reads visible until the third 15 ms check clears it. The record shows three polls
  // before the usual 250, 40, 50, 50.
  q.sleep = [&](std::chrono::milliseconds d) {
    if (d == 15ms && ++checks == 3) q.panel_visible = false;
    std::lock_guard lock(mutex);
    sleeps.push_back(d.count());
  };
  quick_paste_snippet(q, "", [] {});
  EXPECT_EQ(sleeps, (std::vector<long>{15, 15, 15, 250, 40, 50, 50}));

  // A panel that never hides is waited for 40 times, then the paste goes on.
  sleeps.clear();
  // Starting at 100, ++checks never reaches 3, so the hook never hides the panel.
  checks = 100;
  q.panel_visible = true;
  wait_quick_panel_hidden(q);
  // Forty polls of 15 ms, 600 ms in all, then the wait returns.
  EXPECT_EQ(sleeps, std::vector<long>(40, 15));
}

TEST_F(QuickPasteTest, HideAndRefocusBringsTheTargetBackWithoutTyping) {
  windows->set_active(OTHER);
  q.paste_target = EDITOR;
  hide_and_refocus(q);
  EXPECT_EQ(windows->active_window(), EDITOR);
  EXPECT_TRUE(windows->keys().empty());

  auto fresh = std::make_shared<platform::fake::FakeForegroundWindows>();
  q.windows = fresh;
  // With no target there is nothing to bring back: the fresh fake sees no call.
  q.paste_target = 0;
  hide_and_refocus(q);
  EXPECT_TRUE(fresh->calls().empty());
}

TEST_F(QuickPasteTest, TwoPastesNeverInterleave) {
  windows->set_active(EDITOR);
  q.paste_target = EDITOR;
  std::mutex m;
  std::condition_variable cv;
  bool second_started = false;
  std::size_t keys_before_second_copy = 0;
  std::vector<std::string> order;
  auto note = [&](std::string what) {
    {
      std::lock_guard lock(m);
      order.push_back(std::move(what));
    }
    cv.notify_all();
  };
  // The first paste's 250 ms sleep blocks until the second thread has started, so the two calls
  // overlap. Every other sleep really sleeps 1 ms, giving the threads room to interleave if
  // nothing stopped them.
  q.sleep = [&](std::chrono::milliseconds d) {
    if (d == 250ms) {
      // The first paste lingers until the second one is on its way.
      std::unique_lock lock(m);
      cv.wait_for(lock, 10s, [&] { return second_started; });
    }
    std::this_thread::sleep_for(1ms);
  };
  std::thread first([&] {
    quick_paste_history(q, "text", [&] {
      note("copy 1");
      return true;
    });
  });
  {
    // The second thread starts only after the first copy has run, so the first paste is already
    // under way.
    std::unique_lock lock(m);
    cv.wait_for(lock, 10s, [&] { return !order.empty(); });
  }
  std::thread second([&] {
    {
      std::lock_guard lock(m);
      second_started = true;
    }
    cv.notify_all();
    quick_paste_history(q, "text", [&] {
      keys_before_second_copy = windows->keys().size();
      note("copy 2");
      return true;
    });
  });
  first.join();
  second.join();
  // The second paste copies only after every key of the first was typed.
  EXPECT_EQ(order, (std::vector<std::string>{"copy 1", "copy 2"}));
  // The second copy saw all three keys of the first paste, so one paste holds the lock from its
  // copy to its last key.
  EXPECT_EQ(keys_before_second_copy, 3u);
  EXPECT_EQ(windows->keys().size(), 6u);
}

TEST_F(QuickPasteTest, TheProgramWaitsForAPasteUnderWayToLiftItsKeys) {
  windows->set_active(EDITOR);
  q.paste_target = EDITOR;
  std::mutex m;
  std::condition_variable cv;
  bool held = false, released = false;
  // The paste stops between Control+V down and up until released.
  q.sleep = [&](std::chrono::milliseconds d) {
    // Only the 50 ms sleep taken after two keys (release and paste down) blocks. That holds the
    // paste between the paste key's down and up.
    if (d != 50ms || windows->keys().size() != 2) return;
    std::unique_lock lock(m);
    held = true;
    cv.notify_all();
    cv.wait_for(lock, 10s, [&] { return released; });
  };
  // The aliasing constructor with an empty owner points at q but owns nothing, so the thread's
  // copy never deletes the fixture's member.
  auto shared = std::shared_ptr<QuickPaste>(std::shared_ptr<QuickPaste>(), &q);
  EXPECT_TRUE(wait_quick_threads(q, 0ms));  // none running yet
  start_quick_thread(shared, "quick paste", [&] { quick_paste_snippet(q, "", [] {}); });
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return held; }));
  }
  // While the paste is held, the wait gives up after 100 ms and reports the thread still running.
  EXPECT_FALSE(wait_quick_threads(q, 100ms));
  EXPECT_EQ(windows->keys().size(), 2u);  // Control and V still down
  {
    std::lock_guard lock(m);
    released = true;
  }
  cv.notify_all();
  EXPECT_TRUE(wait_quick_threads(q, 10s));
  const std::string E = std::to_string(EDITOR);
  EXPECT_EQ(windows->keys(), (std::vector<std::string>{"release -> " + E, "paste down -> " + E, "paste up -> " + E}));
}

// ---------------------------------------------------------------- Win+V

namespace {

using Ev = platform::SuperVGrab::Event;
using Kind = Ev::Kind;

// One event fed to the hook, with whether the hook should swallow it.
struct Step {
  Ev event;
  bool swallowed;
};

}  // namespace

TEST(WinVTakeover, KeyEventTable) {
  // The flag separates events: with it false, V down is passed through, and no request follows.
  const Ev v_down{Kind::v_down, true}, v_up_win{Kind::v_up, true}, v_up{Kind::v_up, false},
      win_up{Kind::win_up, false}, other{Kind::other, true};
  struct Case {
    const char* name;
    std::vector<Step> steps;
    // In every case a Super+V press gives at most one request, however many V presses or which key
    // is released first. Swallowing stops at the Super release only when it comes after V up.
    int requests;
  } cases[] = {
      {"usual order", {{v_down, true}, {v_up_win, true}, {win_up, true}}, 1},
      {"Win released first", {{v_down, true}, {win_up, false}, {v_up, true}}, 1},
      {"V twice", {{v_down, true}, {v_up_win, true}, {v_down, true}, {v_up_win, true}, {win_up, true}}, 1},
      {"plain V passes", {{Ev{Kind::v_down, false}, false}, {v_up, false}}, 0},
      {"other keys pass", {{other, false}, {win_up, false}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WinVState s;
    s.enabled = true;
    int requests = 0;
    s.request_quick_panel = [&] { ++requests; };
    for (const Step& step : c.steps) EXPECT_EQ(win_v_hook_proc(s, step.event), step.swallowed);
    EXPECT_EQ(requests, c.requests);
    // No case ends with a press left pending.
    EXPECT_FALSE(s.pending);
  }
}

TEST(WinVTakeover, SwitchedOffWhilePendingNothingOpensAndEverythingPasses) {
  auto s = std::make_shared<WinVState>();
  int requests = 0;
  s->request_quick_panel = [&] { ++requests; };
  s->enabled = true;
  EXPECT_TRUE(win_v_hook_proc(*s, Ev{Kind::v_down, true}));
  EXPECT_TRUE(win_v_hook_proc(*s, Ev{Kind::v_up, true}));
  // Switching off clears the pending press. The later Super release is then passed on, a fresh
  // Super+V passes too, and no request is made.
  set_win_v_takeover(s, false);  // no thread was started: nothing to wake
  EXPECT_FALSE(s->pending);
  EXPECT_FALSE(win_v_hook_proc(*s, Ev{Kind::win_up, false}));
  EXPECT_FALSE(win_v_hook_proc(*s, Ev{Kind::v_down, true}));
  EXPECT_EQ(requests, 0);
}

namespace {

// Joins a WinVState to a fake grab, recording log lines and counting panel requests. The
// destructor shuts the state down and waits for the grab to be released, so the hook thread is
// done with the fake before it goes.
struct HookThread {
  HookThread() {
    // Each call hands out the same fake, so grabs() counts every grab across restarts.
    state->make_grab = [this] { return std::static_pointer_cast<platform::SuperVGrab>(grab); };
    state->log = [this](std::string_view line) {
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
    };
    state->request_quick_panel = [this] {
      std::lock_guard lock(mutex);
      ++requests;
      cv.notify_all();
    };
  }
  ~HookThread() {
    state->shutdown();
    wait([&] { return !grab->grabbed(); });
  }
  bool wait(const std::function<bool()>& pred) {
    // Polls up to 2000 times at 5 ms, about ten seconds, then checks once more.
    for (int i = 0; i < 2000; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return pred();
  }
  std::size_t count(const std::string& line) {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
  }
  int request_count() {
    std::lock_guard lock(mutex);
    return requests;
  }

  std::shared_ptr<platform::fake::FakeSuperVGrab> grab = std::make_shared<platform::fake::FakeSuperVGrab>();
  std::shared_ptr<WinVState> state = std::make_shared<WinVState>();
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> lines;
  int requests = 0;
};

}  // namespace

TEST(WinVTakeover, OneHookThreadFollowsTheSettingAndIsInstalledOnce) {
  HookThread h;
  set_win_v_takeover(h.state, true);
  ASSERT_TRUE(h.wait([&] { return h.grab->grabbed(); }));
  h.grab->push(Ev{Kind::v_down, true});
  h.grab->push(Ev{Kind::v_up, true});
  h.grab->push(Ev{Kind::win_up, false});
  ASSERT_TRUE(h.wait([&] { return h.request_count() == 1; }));
  // While V was up and the press pending, the thread looked for the Super release.
  EXPECT_EQ(h.grab->watched(), (std::vector<bool>{false, false, true}));

  set_win_v_takeover(h.state, false);
  ASSERT_TRUE(h.wait([&] { return !h.grab->grabbed(); }));
  set_win_v_takeover(h.state, true);
  ASSERT_TRUE(h.wait([&] { return h.grab->grabbed(); }));
  // Two grabs but one install line: switching off and on again grabs again without logging a new
  // install.
  EXPECT_EQ(h.grab->grabs(), 2);
  EXPECT_EQ(h.count("[win-v] optional takeover hook installed"), 1u);
  h.grab->push(Ev{Kind::v_down, true});
  // V up without the flag still completes the pending press, giving the second request.
  h.grab->push(Ev{Kind::v_up, false});
  ASSERT_TRUE(h.wait([&] { return h.request_count() == 2; }));
}

// The page's answer to the setting follows the switch: a key pressed after
// it finds the grab as the setting says, however late the thread runs.
TEST(WinVTakeover, ASwitchReturnsOnceTheHookThreadHasFollowedIt) {
  HookThread h;
  set_win_v_takeover(h.state, true);
  ASSERT_TRUE(h.wait([&] { return h.grab->grabbed(); }));
  // Each switch is checked right after the call returns, without waiting. set_win_v_takeover must
  // therefore return only once the thread has grabbed or released. Repeating "on" does not grab
  // again: one first grab plus twenty rounds makes 21.
  for (int round = 1; round <= 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    set_win_v_takeover(h.state, false);
    EXPECT_FALSE(h.grab->grabbed()) << "switched off, still grabbed";
    set_win_v_takeover(h.state, true);
    EXPECT_TRUE(h.grab->grabbed()) << "switched on, not grabbed";
    set_win_v_takeover(h.state, true);  // no change: the grab stays
    EXPECT_TRUE(h.grab->grabbed());
  }
  EXPECT_EQ(h.grab->grabs(), 21);
  EXPECT_EQ(h.count("[win-v] optional takeover hook installed"), 1u);
}

TEST(WinVTakeover, ARefusedGrabIsLoggedAndTheNextSwitchOnRetries) {
  HookThread h;
  // Makes the fake refuse the grab with this message.
  h.grab->refuse = "Super+V is held by another program";
  set_win_v_takeover(h.state, true);
  ASSERT_TRUE(h.wait([&] { return h.count("[win-v] hook failed: Super+V is held by another program") == 1; }));
  // After the refusal hook_started goes back to false, which lets the next switch on start the
  // hook again.
  ASSERT_TRUE(h.wait([&] { return !h.state->hook_started; }));
  h.grab->refuse.reset();
  set_win_v_takeover(h.state, true);
  ASSERT_TRUE(h.wait([&] { return h.grab->grabbed(); }));
  // The install line is logged only after a grab succeeds, so the refused attempt adds none.
  EXPECT_EQ(h.count("[win-v] optional takeover hook installed"), 1u);
}
