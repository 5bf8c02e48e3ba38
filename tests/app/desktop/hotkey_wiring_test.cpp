// The set-up step registers the two hotkeys of the settings through the
// shortcut support and keeps them in App; their presses reach on_hotkey.
#include <gtest/gtest.h>

#include "app/setup.hpp"
#include "tests/app/app_fixture.hpp"

using namespace zelto;
using namespace zelto::test;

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
  EXPECT_EQ(f.app->quick_hotkey.copy(), std::nullopt);  // the stop rule
}
