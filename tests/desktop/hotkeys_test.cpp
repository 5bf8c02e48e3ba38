// Hotkey texts, the shortcut grammar, and global shortcuts grabbed on the
// private X server and pressed with xdotool.
#include "app/desktop/hotkeys.hpp"

#include <future>

#include <gdk/gdkx.h>
#include <gtest/gtest.h>

#include "platform/accelerator.hpp"
#include "platform/linux/x_shortcuts.hpp"
#include "tests/desktop/support/desktop_session.hpp"
#include "tests/desktop/support/test_ui_loop.hpp"
#include "tests/desktop/support/x_inspect.hpp"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

using namespace zelto;
using namespace zelto::test;
using namespace std::chrono_literals;

namespace zelto::app {
void PrintTo(const HotkeyRefusals& r, std::ostream* out) {
  *out << "{hotkey: " << r.hotkey.value_or("none") << ", quick_hotkey: " << r.quick_hotkey.value_or("none") << "}";
}
}  // namespace zelto::app

TEST(HotkeyText, NormalizesEachToken) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"alt", "Alt"},        {" ALT ", "Alt"},      {"ctrl", "Control"}, {"Control", "Control"}, {"shift", "Shift"},
      {"win", "Super"},      {"Meta", "Super"},     {"SUPER", "Super"},  {"c", "KeyC"},          {" V ", "KeyV"},
      {"1", "Digit1"},       {"0", "Digit0"},       {"F5", "F5"},        {"space", "space"},     {"Enter", "Enter"},
      {"cc", "cc"},          {"Nonsense", "Nonsense"}, {"", ""},         {"\xE3\x80\x80k\xE3\x80\x80", "KeyK"},
  };
  for (const auto& c : cases) EXPECT_EQ(app::normalize_hotkey_token(c.in), c.out) << '"' << c.in << '"';
}

TEST(HotkeyText, ParsesIntoTheShortcutGrammar) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {
      {"ctrl + alt + k", "Control+Alt+KeyK"},
      {"win+1", "Super+Digit1"},
      {"Alt+V", "Alt+KeyV"},
      {"Alt+C", "Alt+KeyC"},
      {"alt++c", "Alt+KeyC"},  // empty tokens are dropped
      {"shift+f5", "Shift+F5"},
      {"Control+Shift+space", "Control+Shift+Space"},
      {"super+arrowup", "Super+ArrowUp"},
      {"Alt+F24", "Alt+F24"},
      {"KeyQ", "KeyQ"},
      {"Ctrl+Nonsense", std::nullopt},
      {"Alt+F25", std::nullopt},
      {"Alt+F05", std::nullopt},
      {"Alt+C+D", std::nullopt},  // two keys
      {"Ctrl+Alt", std::nullopt},  // no key
      {"", std::nullopt},
      {" + + ", std::nullopt},
      {"Hyper+K", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(app::parse_hotkey(c.in), c.out) << '"' << c.in << '"';
}

TEST(HotkeyText, AGlobalHotkeyNeedsCtrlAltOrWinUnlessItsKeyTypesNothing) {
  const std::string needs = app::HOTKEY_NEEDS_MODIFIER;
  struct Case {
    const char* in;
    std::optional<std::string> error;
  } cases[] = {
      {"Alt+C", std::nullopt},
      {"Ctrl+K", std::nullopt},
      {"Win+K", std::nullopt},
      {"Win+Shift+K", std::nullopt},
      {"Ctrl+Shift+Space", std::nullopt},
      {"Alt+1", std::nullopt},
      {"F5", std::nullopt},
      {"Shift+F12", std::nullopt},
      {"F24", std::nullopt},
      {"MediaPlayPause", std::nullopt},
      {"PrintScreen", std::nullopt},
      {"Shift+K", needs + "Shift+K"},
      {" k ", needs + "k"},
      {"Shift+1", needs + "Shift+1"},
      {"7", needs + "7"},
      {"Space", needs + "Space"},
      {"Shift+Space", needs + "Shift+Space"},
      {"Enter", needs + "Enter"},
      {"Shift+ArrowUp", needs + "Shift+ArrowUp"},
      {"Numpad5", needs + "Numpad5"},
      {"Shift+Minus", needs + "Shift+Minus"},
      {"Ctrl+Nonsense", "无法识别快捷键：Ctrl+Nonsense"},
      {"Shift", "无法识别快捷键：Shift"},
  };
  for (const auto& c : cases) EXPECT_EQ(app::hotkey_error(c.in), c.error) << '"' << c.in << '"';
}

// A stored text may be of any length and hold anything: an error or a log
// line echoes at most its first characters, one line.
TEST(HotkeyText, AnEchoedTextIsCappedAndOneLine) {
  const std::string long_key = "Shift+" + std::string(1 << 20, 'K');
  EXPECT_EQ(app::hotkey_error(long_key), "无法识别快捷键：" + long_key.substr(0, app::HOTKEY_ECHO_CHARS) + "…");
  const std::string exact = std::string(app::HOTKEY_ECHO_CHARS, 'x');
  EXPECT_EQ(app::hotkey_echo(exact), exact);
  EXPECT_EQ(app::hotkey_echo(" 快捷键 "), "快捷键");
  EXPECT_LT(app::hotkey_echo(std::string(100, '\xE9') + "x").size(), 300u);  // repaired, then capped
  const std::optional<std::string> forged = app::hotkey_error("Ctrl+X\n[app] forged");
  ASSERT_TRUE(forged);
  EXPECT_EQ(forged->find('\n'), std::string::npos) << *forged;
}

TEST(HotkeyText, GrammarComparesShortcutsByModifiersAndKey) {
  auto a = platform::parse_accelerator("Control+Alt+KeyK");
  auto b = platform::parse_accelerator("alt+control+keyk");
  auto c = platform::parse_accelerator("Alt+KeyK");
  ASSERT_TRUE(a && b && c);
  EXPECT_TRUE(a->same_shortcut(*b));
  EXPECT_FALSE(a->same_shortcut(*c));
  EXPECT_EQ(b->text, "Alt+Control+KeyK");
  EXPECT_FALSE(platform::parse_accelerator("Alt++KeyK"));
}

TEST(HotkeyText, EveryKeyNameHasAnXKey) {
  std::vector<std::string> names;
  for (std::string_view n : platform::named_keys()) names.emplace_back(n);
  for (char c = 'A'; c <= 'Z'; ++c) names.push_back(std::string("Key") + c);
  for (char c = '0'; c <= '9'; ++c) names.push_back(std::string("Digit") + c);
  for (int n = 1; n <= 24; ++n) names.push_back("F" + std::to_string(n));
  for (const std::string& name : names) {
    ASSERT_TRUE(platform::canonical_key(name)) << name;
    EXPECT_NE(platform::linux_desktop::keysym_of_code(name), 0u) << name;
  }
  EXPECT_EQ(platform::linux_desktop::keysym_of_code("Nonsense"), 0u);
  EXPECT_EQ(platform::linux_desktop::keysym_of_code("F0"), 0u);
}

namespace {

struct Press {
  std::string accelerator;
  bool pressed;
  friend bool operator==(const Press&, const Press&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Press& p) {
    return out << p.accelerator << (p.pressed ? " down" : " up");
  }
};

class GlobalShortcuts : public ::testing::Test {
 protected:
  void SetUp() override {
    shortcuts = platform::linux_desktop::make_x_shortcuts();
    shortcuts->set_handler([this](const std::string& acc, bool pressed) { presses.push_back({acc, pressed}); });
  }

  app::HotkeyRefusals reg(const std::string& hotkey, const std::string& quick_hotkey) {
    return app::register_hotkeys(ui, shortcuts, {hotkey, quick_hotkey}, management, quick);
  }
  static app::HotkeyRefusals refused(std::optional<std::string> hotkey, std::optional<std::string> quick_hotkey) {
    return {std::move(hotkey), std::move(quick_hotkey)};
  }
  const app::HotkeyRefusals none{};

  // Presses keys with xdotool and waits until `n` reports arrived.
  void press(const std::string& keys, std::size_t n) {
    xdotool({"key", keys});
    pump_until([&] { return presses.size() >= n; }, 5s);
  }

  // Everything the keys pressed so far could cause has arrived: a shortcut of
  // the test's own is pressed after them and its reports waited for (X keeps
  // the order), then taken out again.
  void settle() {
    shortcuts->register_shortcut("Shift+F11");
    xdotool({"key", "shift+F11"});
    ASSERT_TRUE(pump_until([&] { return !presses.empty() && presses.back() == Press{"Shift+F11", false}; }, 5s));
    std::erase_if(presses, [](const Press& p) { return p.accelerator == "Shift+F11"; });
  }

  TestUiLoop ui;
  std::shared_ptr<platform::Shortcuts> shortcuts;
  app::HotkeySlot management, quick;
  std::vector<Press> presses;
};

}  // namespace

TEST_F(GlobalShortcuts, PressAndReleaseReachTheHandlerAlsoWithNumLock) {
  ASSERT_EQ(reg("Alt+C", "Alt+V"), none);
  EXPECT_EQ(management.copy(), "Alt+KeyC");
  EXPECT_EQ(quick.copy(), "Alt+KeyV");

  press("alt+c", 2);
  EXPECT_EQ(presses, (std::vector<Press>{{"Alt+KeyC", true}, {"Alt+KeyC", false}}));

  presses.clear();
  xdotool({"key", "Num_Lock"});
  press("alt+v", 2);
  xdotool({"key", "Num_Lock"});
  EXPECT_EQ(presses, (std::vector<Press>{{"Alt+KeyV", true}, {"Alt+KeyV", false}}));

  presses.clear();
  press("ctrl+c", 0);  // another combination of the same key is not ours
  press("c", 0);
  settle();
  EXPECT_TRUE(presses.empty());
}

TEST_F(GlobalShortcuts, RegisteringAgainReplacesTheOldShortcuts) {
  ASSERT_EQ(reg("Alt+C", "Alt+V"), none);
  ASSERT_EQ(reg("ctrl + alt + k", ""), none);
  EXPECT_EQ(management.copy(), "Control+Alt+KeyK");
  EXPECT_EQ(quick.copy(), std::nullopt);  // an empty text switches it off

  press("alt+c", 0);
  press("alt+v", 0);
  settle();
  EXPECT_TRUE(presses.empty());
  press("ctrl+alt+k", 2);
  EXPECT_EQ(presses, (std::vector<Press>{{"Control+Alt+KeyK", true}, {"Control+Alt+KeyK", false}}));
}

TEST_F(GlobalShortcuts, AnUnknownTextLeavesOnlyItsOwnHotkeyUnregistered) {
  ASSERT_EQ(reg("Alt+C", "Alt+V"), none);
  EXPECT_EQ(reg("  Ctrl+Nonsense ", "Alt+V"), refused("无法识别快捷键：Ctrl+Nonsense", std::nullopt));
  EXPECT_EQ(management.copy(), std::nullopt);
  EXPECT_EQ(quick.copy(), "Alt+KeyV");  // registered on its own
  press("alt+c", 0);
  settle();
  EXPECT_TRUE(presses.empty());
  press("alt+v", 2);
  EXPECT_EQ(presses, (std::vector<Press>{{"Alt+KeyV", true}, {"Alt+KeyV", false}}));

  EXPECT_EQ(reg("Alt+C", "win+nonsense"), refused(std::nullopt, "无法识别快捷键：win+nonsense"));
  EXPECT_EQ(management.copy(), "Alt+KeyC");
  EXPECT_EQ(quick.copy(), std::nullopt);
}

TEST_F(GlobalShortcuts, ATypedKeyIsNeverGrabbedAndTheOtherHotkeyStillIs) {
  // Such texts may stand in a config.json written before the rule (a plain
  // letter by an older version).
  const std::string needs = app::HOTKEY_NEEDS_MODIFIER;
  for (const char* typed : {"Shift+K", "A"}) {
    SCOPED_TRACE(typed);
    presses.clear();
    EXPECT_EQ(reg(typed, "Alt+V"), refused(needs + typed, std::nullopt));
    EXPECT_EQ(management.copy(), std::nullopt);
    EXPECT_EQ(quick.copy(), "Alt+KeyV");
    press("shift+k", 0);
    press("a", 0);
    settle();
    EXPECT_TRUE(presses.empty());
    press("alt+v", 2);
    EXPECT_EQ(presses, (std::vector<Press>{{"Alt+KeyV", true}, {"Alt+KeyV", false}}));
  }
  // The same the other way round.
  presses.clear();
  EXPECT_EQ(reg("Alt+C", "Shift+K"), refused(std::nullopt, needs + "Shift+K"));
  EXPECT_EQ(management.copy(), "Alt+KeyC");
  EXPECT_EQ(quick.copy(), std::nullopt);
}

TEST_F(GlobalShortcuts, WinIsTheSuperKeyOnMod4) {
  ASSERT_EQ(reg("Win+Shift+K", ""), none);
  EXPECT_EQ(management.copy(), "Super+Shift+KeyK");
  // Another client sees Mod4 taken for that key, and Shift alone free.
  OtherXClient other;
  EXPECT_FALSE(other.grab_key("k", X_SHIFT | X_MOD4));
  EXPECT_TRUE(other.grab_key("k", X_SHIFT));
  press("super+shift+k", 2);
  EXPECT_EQ(presses, (std::vector<Press>{{"Super+Shift+KeyK", true}, {"Super+Shift+KeyK", false}}));
}

TEST_F(GlobalShortcuts, ACombinationHeldByAnotherProgramIsAnErrorNamingIt) {
  OtherXClient other;
  ASSERT_TRUE(other.grab_key("t", X_CONTROL | X_SHIFT));
  EXPECT_EQ(reg("ctrl+shift+t", "Alt+V"),
            refused("ctrl+shift+t 注册失败（可能已被其他程序占用）：Control+Shift+KeyT is grabbed by another program (X "
                    "error BadAccess)",
                    std::nullopt));
  EXPECT_EQ(management.copy(), std::nullopt);
  EXPECT_EQ(quick.copy(), "Alt+KeyV");

  // A refusal of only one lock variant undoes the variants already taken.
  OtherXClient partial;
  ASSERT_TRUE(partial.grab_key("y", X_CONTROL | X_SHIFT | X_LOCK));
  EXPECT_NE(shortcuts->register_shortcut("Control+Shift+KeyY"), std::nullopt);
  OtherXClient third;
  EXPECT_TRUE(third.grab_key("y", X_CONTROL | X_SHIFT));

  EXPECT_EQ(reg("Alt+C", ""), none);  // the process lives on and can grab again
}

TEST_F(GlobalShortcuts, TheSameShortcutTwiceIsRefused) {
  EXPECT_EQ(shortcuts->register_shortcut("Alt+KeyJ"), std::nullopt);
  EXPECT_EQ(shortcuts->register_shortcut("alt+keyj"), "alt+keyj is already registered");
  EXPECT_EQ(shortcuts->register_shortcut("Alt+Nonsense"), "unknown shortcut Alt+Nonsense");
  EXPECT_EQ(reg("Alt+J", "Alt+V"),
            refused("Alt+J 注册失败（可能已被其他程序占用）：Alt+KeyJ is already registered", std::nullopt));
  // One combination for both: the second is refused, the first stays.
  EXPECT_EQ(reg("Alt+C", "alt+c"),
            refused(std::nullopt, "alt+c 注册失败（可能已被其他程序占用）：Alt+KeyC is already registered"));
  EXPECT_EQ(management.copy(), "Alt+KeyC");
  shortcuts->unregister_shortcut("Alt+KeyJ");
  EXPECT_EQ(reg("Alt+J", "Alt+V"), none);
}

TEST_F(GlobalShortcuts, RegistrationFromAnotherThreadWaitsForTheUiThread) {
  std::future<app::HotkeyRefusals> result = std::async(std::launch::async, [&] { return reg("Alt+C", "Alt+V"); });
  ASSERT_TRUE(pump_until([&] { return result.wait_for(0s) == std::future_status::ready; }, 5s));
  EXPECT_EQ(result.get(), none);
  press("alt+c", 2);
  EXPECT_EQ(presses.size(), 2u);
}

TEST(ShortcutRepeat, APressOfAHeldShortcutRepeatsOnlyWithinTheKeyboardsRepeatTimes) {
  struct Case {
    std::uint32_t gap;
    bool after_repeat;
    bool repeat;
  } cases[] = {
      {660, false, true},    // the first repeat, on time
      {900, false, true},    // a first repeat sent late by a busy server
      {1100, false, false},  // pressed again after a release that went elsewhere
      {40, true, true},      // the following repeats
      {300, true, true},
      {400, true, false},
      {0, false, true},
      {0xFFFFFFF0u, false, false},  // an earlier time, or one far past
  };
  for (const Case& c : cases)
    EXPECT_EQ(platform::linux_desktop::repeats_held_shortcut(c.gap, c.after_repeat, 660, 40), c.repeat)
        << c.gap << (c.after_repeat ? " after a repeat" : " after the press");
}

namespace {

// The X server's time now, read off a change of a property of a window of our own.
unsigned long server_time() {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return 0;
  const ::Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(dpy, w, PropertyChangeMask);
  const Atom atom = XInternAtom(dpy, "_ZELTO_TEST_TIME", False);
  XChangeProperty(dpy, w, atom, XA_STRING, 8, PropModeReplace, nullptr, 0);
  XEvent ev;
  XWindowEvent(dpy, w, PropertyChangeMask, &ev);
  const unsigned long time = ev.xproperty.time;
  XDestroyWindow(dpy, w);
  XCloseDisplay(dpy);
  return time;
}

// A short repeat delay for the test's keyboard, the old one back afterwards.
class ShortRepeat {
 public:
  explicit ShortRepeat(Display* dpy) : dpy_(dpy) {
    XkbGetAutoRepeatRate(dpy_, XkbUseCoreKbd, &delay_, &interval_);
    XkbSetAutoRepeatRate(dpy_, XkbUseCoreKbd, DELAY_MS, 30);
    XSync(dpy_, False);
  }
  ~ShortRepeat() {
    XkbSetAutoRepeatRate(dpy_, XkbUseCoreKbd, delay_, interval_);
    XSync(dpy_, False);
  }
  static constexpr unsigned DELAY_MS = 100;

 private:
  Display* dpy_;
  unsigned delay_ = 660, interval_ = 40;
};

// Alt+V registered and held down (its press reported), under a short repeat
// delay so that the keyboard repeats it soon.
class HeldShortcut : public GlobalShortcuts {
 protected:
  void SetUp() override {
    GlobalShortcuts::SetUp();
    ASSERT_EQ(reg("Alt+C", "Alt+V"), none);
    xdotool({"keydown", "alt+v"});
    ASSERT_TRUE(pump_until([&] { return !presses.empty(); }, 5s));
  }

  // Until the server's clock has gone `ms` past `since`.
  static bool wait_server_time(unsigned long since, unsigned long ms) {
    return pump_until([&] { return server_time() - since > ms; }, 5s);
  }

  Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  ShortRepeat rate{dpy};
};

}  // namespace

// The keys of a shortcut held down: one press and one release, whatever the
// keyboard repeats meanwhile.
TEST_F(HeldShortcut, IsOnePress) {
  // Long enough for the first repeat and several more.
  ASSERT_TRUE(wait_server_time(server_time(), ShortRepeat::DELAY_MS + 10 * 30));
  xdotool({"keyup", "v"});
  xdotool({"keyup", "alt"});
  settle();
  EXPECT_EQ(presses, (std::vector<Press>{{"Alt+KeyV", true}, {"Alt+KeyV", false}}));
}

// A grab that begins while the shortcut is held takes its release (a screen
// locker, another program's, or as here our own toolkit ending the grab the
// press began). The next press is still a press, not taken for a repeat.
TEST_F(HeldShortcut, APressAfterItsReleaseWentElsewhereIsAPress) {
  // The keys go up in the same request stream as the ungrab: a repeat of the
  // held V in between would take the grab again, and its release with it.
  XUngrabKeyboard(dpy, CurrentTime);
  XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, XK_v), False, CurrentTime);
  XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, XK_Alt_L), False, CurrentTime);
  // Not settle(): another shortcut's press would end this one. A release sent
  // to us would be queued before the answer to this round trip.
  XSync(dpy, False);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  ASSERT_EQ(presses, (std::vector<Press>{{"Alt+KeyV", true}})) << "the release was seen after all";

  ASSERT_TRUE(wait_server_time(server_time(), ShortRepeat::DELAY_MS + 400));
  press("alt+v", 4);
  EXPECT_EQ(presses, (std::vector<Press>{
                         {"Alt+KeyV", true}, {"Alt+KeyV", false}, {"Alt+KeyV", true}, {"Alt+KeyV", false}}));
}
