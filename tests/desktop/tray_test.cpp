// The tray icon as a StatusNotifierItem on the private session bus, seen by a
// recording watcher (python3-gi) and driven as a tray host drives it.
#include <gtest/gtest.h>

#include "platform/linux/indicator_tray.hpp"
#include "tests/desktop/support/dbus_call.hpp"
#include "tests/desktop/support/dbusmenu.hpp"
#include "tests/desktop/support/desktop_session.hpp"
#include "tests/support/temp_dir.hpp"

using namespace zelto;
using namespace zelto::test;
using namespace std::chrono_literals;
using ItemKind = platform::TrayItem::Kind;

namespace {

const std::string SNI_WATCHER = std::string(ZELTO_SOURCE_DIR) + "/tests/desktop/sni_watcher.py";
const std::string ITEM = "org.kde.StatusNotifierItem";

std::vector<platform::TrayItem> sample_menu() {
  return {
      {ItemKind::item, "quick", "剪贴板 Win+V 面板", false, {}},
      {ItemKind::item, "open", "管理中心", false, {}},
      {ItemKind::separator, "", "", false, {}},
      {ItemKind::submenu,
       "",
       "暂停",
       false,
       {{ItemKind::check, "pause", "暂停同步", false, {}}, {ItemKind::item, "pause5", "暂停 5 分钟", false, {}}}},
      {ItemKind::separator, "", "", false, {}},
      {ItemKind::item, "quit", "退出", false, {}},
  };
}

// sample_menu() as the host shows it.
std::vector<std::string> menu_rows(bool paused) {
  return {
      "item:剪贴板 Win+V 面板",
      "item:管理中心",
      "separator:",
      "submenu:暂停",
      std::string("  check:暂停同步 ") + (paused ? "[x]" : "[ ]"),
      "  item:暂停 5 分钟",
      "separator:",
      "item:退出",
  };
}

class Tray : public ::testing::Test {
 protected:
  void SetUp() override {
    watcher = Daemon({"/usr/bin/python3", SNI_WATCHER, (dir / "items").string()}, -1);
    ASSERT_TRUE(pump_until([&] { return lines().size() >= 1; }, 60s)) << "the watcher did not start";
    write_file(dir / "icon.png", "not used by the tests");
    // An id per test: an indicator the library left broken stays on the bus
    // under its id for the rest of the process.
    static int made = 0;
    const std::string id = "zelto-test-" + std::to_string(++made);
    own_path = "/org/ayatana/NotificationItem/zelto_test_" + std::to_string(made);
    tray = platform::linux_desktop::make_indicator_tray(id);
    platform::Tray::Handlers handlers;
    handlers.on_menu = [this](const std::string& id) { clicked.push_back(id); };
    handlers.on_activate = [this] { ++activations; };
    tray->set_handlers(handlers);
    ASSERT_EQ(tray->create(sample_menu(), (dir / "icon.png").string(), "Zelto"), std::nullopt);
    ASSERT_TRUE(pump_until([&] { return !own_entry().empty(); }, 60s)) << "the item did not register";
    take(own_entry());
  }

  // The newest registration of this test's tray (its id, or a rebuilt
  // indicator's id after it); indicators of earlier tests may register too.
  std::string own_entry() {
    const std::vector<std::string> all = lines();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      const std::string p = it->substr(it->find(' ') + 1);
      if (p == own_path || p.starts_with(own_path + "_")) return *it;
    }
    return {};
  }

  // Reads the item of a registration as a host does: its menu is read once
  // the menu object is on the bus, which may be after the registration.
  void take(const std::string& entry) {
    bus_name = entry.substr(0, entry.find(' '));
    path = entry.substr(entry.find(' ') + 1);
    GVariant* menu = dbus_property(bus_name, path, ITEM, "Menu");
    menu_path = g_variant_get_string(menu, nullptr);
    g_variant_unref(menu);
    g_variant_unref(dbusmenu_layout_when_exported(bus_name, menu_path));
  }

  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::string text;
    try {
      text = read_file(dir / "items");
    } catch (const std::exception&) {
      return out;
    }
    for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
      out.push_back(text.substr(at, nl - at));
    return out;
  }

  std::vector<MenuEntry> layout() {
    GVariant* reply = dbusmenu_layout(bus_name, menu_path);
    std::vector<MenuEntry> entries = parse_layout(reply);
    g_variant_unref(reply);
    return entries;
  }

  std::string title() {
    GVariant* v = dbus_property(bus_name, path, ITEM, "Title");
    std::string text = g_variant_get_string(v, nullptr);
    g_variant_unref(v);
    return text;
  }

  void click(int id) { dbusmenu_click(bus_name, menu_path, id); }

  // What the host reads once the program marked the pause and changed the tooltip.
  bool shows_paused() {
    const auto rows = shown(layout());
    return rows.size() > 4 && rows[4] == "  check:暂停同步 [x]" && title() == "Zelto · 已暂停";
  }

  TempDir dir;
  Daemon watcher;
  std::shared_ptr<platform::Tray> tray;
  std::string own_path, bus_name, path, menu_path;
  std::vector<std::string> clicked;
  int activations = 0;
};

}  // namespace

TEST_F(Tray, TheHostSeesTheMenuInOrderWithItsKinds) {
  EXPECT_EQ(shown(layout()), menu_rows(false));
  EXPECT_EQ(title(), "Zelto");
  GVariant* icon = dbus_property(bus_name, path, ITEM, "IconName");
  EXPECT_EQ(std::string(g_variant_get_string(icon, nullptr)), (dir / "icon.png").string());
  g_variant_unref(icon);
}

TEST_F(Tray, ClicksReachTheHandlersByItemId) {
  click(entry_id(layout(), "退出"));
  click(entry_id(layout(), "暂停 5 分钟"));
  ASSERT_TRUE(pump_until([&] { return clicked.size() == 2; }, 5s));
  EXPECT_EQ(clicked, (std::vector<std::string>{"quit", "pause5"}));

  g_variant_unref(dbus_call(bus_name, path, ITEM, "SecondaryActivate", g_variant_new("(ii)", 10, 10)));
  ASSERT_TRUE(pump_until([&] { return activations == 1; }, 5s));
  EXPECT_EQ(clicked.size(), 2u) << "the middle click is not a menu item";
}

TEST_F(Tray, TheCheckMarkAndTheTooltipFollowTheProgram) {
  tray->set_checked("pause", true);
  tray->set_tooltip("Zelto · 已暂停");
  // The host reads the change over the bus: wait for it rather than for a fixed time.
  ASSERT_TRUE(pump_until([&] { return shows_paused(); }, 10s))
      << ::testing::PrintToString(shown(layout())) << " / " << title();
  EXPECT_TRUE(clicked.empty()) << "setting the mark is no click";

  click(entry_id(layout(), "暂停同步"));  // the user's click toggles it and is reported
  ASSERT_TRUE(pump_until([&] { return clicked.size() == 1; }, 5s));
  EXPECT_EQ(clicked[0], "pause");
  EXPECT_EQ(tray->create(sample_menu(), (dir / "icon.png").string(), "Zelto"), "the tray icon exists already");
}

// The tray's own repair when the host never saw the icon: a new indicator
// registers again and keeps what the program had set.
TEST_F(Tray, ARebuiltIndicatorRegistersAgainWithTheSameMenuMarksAndTooltip) {
  tray->set_checked("pause", true);
  tray->set_tooltip("Zelto · 已暂停");
  const std::string first = path;
  platform::linux_desktop::rebuild_indicator(*tray);
  ASSERT_TRUE(pump_until(
      [&] {
        const std::string e = own_entry();
        return !e.empty() && e.substr(e.find(' ') + 1) != first;
      },
      60s))
      << "the new indicator did not register";
  take(own_entry());
  ASSERT_TRUE(pump_until([&] { return shows_paused(); }, 10s))
      << ::testing::PrintToString(shown(layout())) << " / " << title();
  EXPECT_EQ(shown(layout()), menu_rows(true));
  click(entry_id(layout(), "退出"));
  ASSERT_TRUE(pump_until([&] { return clicked.size() == 1; }, 5s));
  EXPECT_EQ(clicked[0], "quit");
  g_variant_unref(dbus_call(bus_name, path, ITEM, "SecondaryActivate", g_variant_new("(ii)", 10, 10)));
  ASSERT_TRUE(pump_until([&] { return activations == 1; }, 5s));
}
