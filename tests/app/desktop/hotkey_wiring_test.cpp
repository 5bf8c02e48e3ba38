// The set-up step registers the two hotkeys of the settings through the
// shortcut support, each on its own, and keeps them in App; their presses
// reach on_hotkey; a refused one is logged and shown to the settings page.
#include <gtest/gtest.h>

#include "app/setup.hpp"
#include "app/state.hpp"
#include "tests/app/app_fixture.hpp"

using namespace zelto;
using namespace zelto::test;
namespace fs = std::filesystem;

TEST(HotkeyWiring, SetUpRegistersTheDefaultHotkeys) {
  AppFixture f;
  ASSERT_FALSE(app::setup_app(f.app, {"zelto", "--hidden"}, "/"));
  EXPECT_EQ(f.fake.shortcuts->registered(), (std::set<std::string>{"Alt+KeyC", "Alt+KeyV"}));
  EXPECT_EQ(f.app->hotkey.copy(), "Alt+KeyC");
  EXPECT_EQ(f.app->quick_hotkey.copy(), "Alt+KeyV");
  EXPECT_EQ(f.count("[app] not built yet: register_hotkeys"), 0u);

  f.fake.shortcuts->press("Alt+KeyC");
  EXPECT_TRUE(f.fake.windows->exists("main"));
  EXPECT_TRUE(f.logged("[hotkey] management shown"));
}

TEST(HotkeyWiring, ATakenCombinationIsLoggedAndTheStartGoesOn) {
  AppFixture f;
  f.fake.shortcuts->taken.insert("Alt+KeyC");
  ASSERT_FALSE(app::setup_app(f.app, {"zelto", "--hidden"}, "/"));
  bool logged = false;
  for (const std::string& line : f.lines())
    logged = logged || line.rfind("[hotkey] Alt+C 注册失败（可能已被其他程序占用）：", 0) == 0;
  EXPECT_TRUE(logged);
  EXPECT_EQ(f.app->hotkey.copy(), std::nullopt);
  EXPECT_EQ(f.app->quick_hotkey.copy(), "Alt+KeyV");  // registered on its own
}

// A stored hotkey refused at start (a key the user types, or a plain letter
// kept from an older version) leaves the quick hotkey working; the refusal is
// logged with the stored text capped, and the settings page is told.
TEST(HotkeyWiring, ARefusedStoredHotkeyLeavesTheOtherOneWorking) {
  const std::string needs = app::HOTKEY_NEEDS_MODIFIER;
  const std::string huge = "Shift+" + std::string(1 << 20, 'K');
  struct Case {
    std::string stored;
    std::string refusal;
  } cases[] = {
      {"Shift+K", needs + "Shift+K"},
      {"A", needs + "A"},
      {huge, "无法识别快捷键：" + huge.substr(0, app::HOTKEY_ECHO_CHARS) + "…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored.substr(0, 16));
    AppFixture f;
    fs::create_directories(f.tmp / "data");
    write_file(f.tmp / "data" / "config.json",
               json::Value{{"device_id", "0123456789abcdef"},
                           {"name", "PC"},
                           {"peers", json::Value::array()},
                           {"settings", json::Value{{"hotkey", c.stored}, {"quick_hotkey", "Alt+V"}}}}
                   .dump());
    ASSERT_FALSE(app::setup_app(f.app, {"zelto", "--hidden"}, "/"));
    EXPECT_EQ(f.fake.shortcuts->registered(), (std::set<std::string>{"Alt+KeyV"}));
    EXPECT_EQ(f.app->hotkey.copy(), std::nullopt);
    EXPECT_EQ(f.app->quick_hotkey.copy(), "Alt+KeyV");
    EXPECT_EQ(f.count("[hotkey] " + c.refusal), 1u);
    for (const std::string& line : f.lines()) EXPECT_LT(line.size(), 1000u);

    const json::Value refused = app::state_snapshot(*f.app)["hotkeyRefusals"];
    EXPECT_EQ(refused["hotkey"], json::Value(c.refusal));
    EXPECT_TRUE(refused["quick_hotkey"].is_null());

    f.fake.shortcuts->press("Alt+KeyV");
    EXPECT_TRUE(f.fake.windows->exists("quick"));
  }
}
