// The settings commands through the dispatcher: the bulk patch, hotkeys,
// aliases, the pickers and the transfer list.
#include <gtest/gtest.h>

#include "app/commands/settings_commands.hpp"
#include "app/desktop/hotkeys.hpp"
#include "app/state.hpp"
#include "tests/app/shell_app_fixture.hpp"
#include "tests/support/peer/scripted_peer.hpp"

namespace zelto::app::testing {
namespace {

// Fixture that logs each set_win_v_takeover call together with the number of "state" events the
// page had received at that moment, so tests can tell whether the switch ran before or after the
// page was told.
class SettingsCommands : public ShellApp {
 protected:
  void SetUp() override {
    ShellApp::SetUp();
    // The entry is appended under calls_mutex, and tests take the same lock before they read
    // calls.
    app->services.set_win_v_takeover = [this](App&, bool on) {
      std::lock_guard lock(calls_mutex);
      calls.push_back(std::string("win_v ") + (on ? "on" : "off") + " events=" +
                      std::to_string(states_so_far()));
    };
  }
  // events() drains the UI thread first, so state events that are posted but not yet delivered are
  // counted too.
  std::size_t states_so_far() {
    std::size_t n = 0;
    for (auto& e : events()) n += e.event == "state";
    return n;
  }
  // Makes config.json unwritable: its folder's path runs through a file.
  void break_saving() {
    // Only the in-memory Config path moves. config_on_disk() still reads the path captured in
    // ShellApp::SetUp, so the last good file stays readable and can be compared.
    test::write_file(harness.data_dir() / "blocker", "");
    harness.engine->config.with([&](Config& c) { c.path = harness.data_dir() / "blocker" / "config.json"; });
  }

  // Guards calls between the service lambda and the test body.
  std::mutex calls_mutex;
  std::vector<std::string> calls;
};

// The cases run one after another on the same settings with no reset. Each expect is a change
// relative to the state the previous case left. For example, case 3 stores "/tmp/dl" and case 4's
// null clears it back to nullopt.
TEST_F(SettingsCommands, PatchTable) {
  struct Case {
    json::Value patch;
    std::optional<std::string> error;
    std::function<void(Settings&)> expect;  // the change to the settings before the call
  } cases[] = {
      {json::Value{{"theme", "dark"}}, std::nullopt, [](Settings& s) { s.theme = "dark"; }},
      {json::Value{{"sync_text", "yes"}}, "invalid type: string \"yes\", expected a boolean", nullptr},
      {json::Value{{"download_dir", "/tmp/dl"}}, std::nullopt, [](Settings& s) { s.download_dir = "/tmp/dl"; }},
      {json::Value{{"download_dir", nullptr}}, std::nullopt, [](Settings& s) { s.download_dir = std::nullopt; }},
      {json::Value{{"sync_text", nullptr}}, "invalid type: null, expected a boolean", nullptr},
      {json::Value{{"not_a_setting", 1}}, std::nullopt, [](Settings&) {}},
      {json::Value(nullptr), std::nullopt, [](Settings&) {}},
      {json::Value::array(), std::nullopt, [](Settings&) {}},
      {json::Value("text"), std::nullopt, [](Settings&) {}},
      {json::Value{{"cloud_retention", 1.5}}, "invalid type: floating point `1.5`, expected i64", nullptr},
      {json::Value{{"cloud_retention", -1}}, std::nullopt, [](Settings& s) { s.cloud_retention = -1; }},
      {json::Value{{"hotkey", "Ctrl+Q"}, {"mirror_quality", "best"}}, std::nullopt,
       [](Settings& s) {
         s.hotkey = "Ctrl+Q";
         s.mirror_quality = "best";
       }},
      // The relay identity and the programs the PC runs are not the pages' to set.
      {json::Value{{"cloud_secret", "evil"}, {"cloud_device", "dev"}, {"adb_path", "/tmp/x"},
                   {"scrcpy_path", "/tmp/y"}, {"theme", "light"}},
       std::nullopt, [](Settings& s) { s.theme = "light"; }},
  };
  // Seeds both relay fields so the last case can show that a patch naming them leaves "s3cret" and
  // "d1" as they were.
  harness.set_settings([](Settings& s) {
    s.cloud_secret = "s3cret";
    s.cloud_device = "d1";
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.patch.dump());
    // Clears earlier events so the state count below covers only this call.
    clear_events();
    Settings before = config_copy().settings;
    auto config_path = harness.engine->config.with([](Config& c) { return c.path; });
  // Keeps the raw bytes so a rejected patch can be shown not to rewrite config.json at all, not
  // merely to write the same values back.
  std::string file_before = test::read_file(config_path);
    ipc::Outcome o = call("set_settings", json::Value{{"patch", c.patch}});
    // A rejected patch is all or nothing: the memory copy, the file and the page all stay
    // untouched.
    if (c.error) {
      ASSERT_FALSE(o.ok());
      EXPECT_EQ(o.error_text(), *c.error);
      EXPECT_EQ(config_copy().settings, before);
      EXPECT_EQ(test::read_file(config_path), file_before);
      EXPECT_TRUE(events_named("state").empty());
      continue;
    }
    // An unknown key, or a patch that is null, an array or a string, still succeeds. It saves and
    // sends exactly one state event, with the settings unchanged.
    ASSERT_TRUE(o.ok()) << o.error_text();
    Settings want = before;
    c.expect(want);
    EXPECT_EQ(config_copy().settings, want);
    EXPECT_EQ(config_on_disk().settings, want);
    EXPECT_EQ(events_named("state").size(), 1u);
  }
}

// "events=0" shows the takeover is switched before the state event for this patch reaches the
// page.
TEST_F(SettingsCommands, WinVTakeoverIsSwitchedBeforeTheStateEvent) {
  expect_ok("set_settings", json::Value{{"patch", {{"win_v_takeover", true}}}});
  std::lock_guard lock(calls_mutex);
  EXPECT_EQ(calls, (std::vector<std::string>{"win_v on events=0"}));
}

// A save that fails answers with the write error. The new value stays in memory only, the disk
// still reads "system", and neither a state event nor the takeover switch follows.
TEST_F(SettingsCommands, FailedSaveKeepsTheNewValuesInMemoryOnly) {
  break_saving();
  std::string error = error_of("set_settings", json::Value{{"patch", {{"theme", "dark"}}}});
  // rfind with position 0 is a prefix test: it returns 0 only when error starts with "write ".
  EXPECT_EQ(error.rfind("write ", 0), 0u) << error;
  EXPECT_EQ(config_copy().settings.theme, "dark");
  EXPECT_EQ(config_on_disk().settings.theme, "system");
  EXPECT_TRUE(events_named("state").empty());
  std::lock_guard lock(calls_mutex);
  EXPECT_TRUE(calls.empty());
}

// Checks both routes the settings take to a page: the get_state answer and the state event.
TEST_F(SettingsCommands, SnapshotNeverCarriesTheRelaySecret) {
  harness.set_settings([](Settings& s) { s.cloud_secret = "s3cret"; });
  ipc::Outcome o = call("get_state");
  ASSERT_TRUE(o.ok());
  EXPECT_TRUE(o.value()["settings"]["cloud_secret"].is_null());
  // An empty patch is used only to trigger one state event.
  expect_ok("set_settings", json::Value{{"patch", json::Value::object()}});
  auto states = events_named("state");
  ASSERT_EQ(states.size(), 1u);
  EXPECT_TRUE(states[0].payload["settings"]["cloud_secret"].is_null());
  // Searches the whole payload so the secret cannot leak under some other key either.
  EXPECT_EQ(states[0].payload.dump().find("s3cret"), std::string::npos);
}

// A shortcut service that knows a few combinations and registers the two
// hotkeys of the settings each on its own, failing for a combination taken
// elsewhere.
class Hotkeys : public SettingsCommands {
 protected:
  // check_hotkey uses the program's real rule. register_hotkeys is a fake that mirrors the stored
  // settings into the fake shortcut service and records one refusal per key.
  void SetUp() override {
    SettingsCommands::SetUp();
    app->services.check_hotkey = [](const std::string& text) { return app::hotkey_error(text); };
    app->services.register_hotkeys = [this](App& a) {
      Settings s = get_settings(*a.engine);
      // Unregisters everything first, so registered() ends up holding exactly the stored
      // combinations that could be taken.
      for (auto r : fake.shortcuts->registered()) fake.shortcuts->unregister_shortcut(r);
      auto one = [&](const std::string& h) -> std::optional<std::string> {
        // An empty setting means the key is off: nothing is registered and nothing is refused.
        if (h.empty()) return std::nullopt;  // off
        if (auto error = fake.shortcuts->register_shortcut(h)) return h + " 注册失败（可能已被其他程序占用）：" + *error;
        return std::nullopt;
      };
      app::HotkeyRefusals refusals;
      refusals.hotkey = one(s.hotkey);
      refusals.quick_hotkey = one(s.quick_hotkey);
      a.hotkey_refusals.set(refusals);
    };
    // Any attempt to register Ctrl+Shift+T fails, which simulates a combination held by another
    // program.
    fake.shortcuts->taken = {"Ctrl+Shift+T"};
  }
};

// The cases chain as well. The first trims " ctrl + alt + k " and keeps quick at "Alt+V". A
// refused case (unparseable, taken, or missing a modifier) leaves both stored keys and the
// registered set as they were. Blank text, as in "  ", turns the key off.
TEST_F(Hotkeys, Table) {
  struct Case {
    const char* command;
    const char* text;
    std::optional<std::string> error;
    std::string hotkey, quick;  // stored afterwards
    std::set<std::string> registered;
  } cases[] = {
      {"set_hotkey", " ctrl + alt + k ", std::nullopt, "ctrl + alt + k", "Alt+V", {"ctrl + alt + k", "Alt+V"}},
      {"set_hotkey", "Ctrl+Nonsense", "无法识别快捷键：Ctrl+Nonsense", "ctrl + alt + k", "Alt+V",
       {"ctrl + alt + k", "Alt+V"}},
      {"set_quick_hotkey", "Ctrl+Shift+T", "Ctrl+Shift+T 注册失败（可能已被其他程序占用）：", "ctrl + alt + k", "Alt+V",
       {"ctrl + alt + k", "Alt+V"}},
      {"set_quick_hotkey", "  ", std::nullopt, "ctrl + alt + k", "", {"ctrl + alt + k"}},
      {"set_hotkey", "", std::nullopt, "", "", {}},
      {"set_hotkey", "Alt+C", std::nullopt, "Alt+C", "", {"Alt+C"}},
      // A key the user types is no global hotkey: refused before anything is stored.
      {"set_hotkey", "Shift+K", "全局快捷键需要包含 Ctrl、Alt 或 Win（F1–F24 可以单独使用或只加 Shift）：Shift+K", "Alt+C", "",
       {"Alt+C"}},
      {"set_quick_hotkey", " k ", "全局快捷键需要包含 Ctrl、Alt 或 Win（F1–F24 可以单独使用或只加 Shift）：k", "Alt+C", "",
       {"Alt+C"}},
      {"set_quick_hotkey", "Shift+Space", "全局快捷键需要包含 Ctrl、Alt 或 Win（F1–F24 可以单独使用或只加 Shift）：Shift+Space",
       "Alt+C", "", {"Alt+C"}},
      {"set_quick_hotkey", "Shift+F5", std::nullopt, "Alt+C", "Shift+F5", {"Alt+C", "Shift+F5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " '" + c.text + "'");
    ipc::Outcome o = call(c.command, json::Value{{"hotkey", c.text}});
    if (c.error) {
      ASSERT_FALSE(o.ok());
      // Only the known prefix is compared, because the fake service's own error detail follows it.
      EXPECT_EQ(o.error_text().substr(0, c.error->size()), *c.error);
    } else {
      EXPECT_TRUE(o.ok()) << o.error_text();
    }
    EXPECT_EQ(config_on_disk().settings.hotkey, c.hotkey);
    EXPECT_EQ(config_on_disk().settings.quick_hotkey, c.quick);
    EXPECT_EQ(fake.shortcuts->registered(), c.registered);
  }
  // No case sends a state event, whether it succeeded or failed.
  EXPECT_TRUE(events_named("state").empty()) << "the page shows the new text itself";
}

// A stored hotkey that cannot be registered does not take a change of the
// other one back with it.
TEST_F(Hotkeys, AChangeStandsBesideARefusedStoredHotkey) {
  // Stores the taken combination straight into memory without registering it. The next command's
  // re-registration then refuses it while the new quick key registers.
  app->engine->config.with([](Config& c) { c.settings.hotkey = "Ctrl+Shift+T"; });
  expect_ok("set_quick_hotkey", json::Value{{"hotkey", "Alt+X"}});
  EXPECT_EQ(config_on_disk().settings.quick_hotkey, "Alt+X");
  EXPECT_EQ(fake.shortcuts->registered(), (std::set<std::string>{"Alt+X"}));
  const app::HotkeyRefusals refused = app->hotkey_refusals.copy();
  EXPECT_EQ(refused.hotkey.value_or("").rfind("Ctrl+Shift+T 注册失败", 0), 0u);
  EXPECT_EQ(refused.quick_hotkey, std::nullopt);
  // The refusal text reaches the snapshot under hotkeyRefusals, and an accepted key there is null.
  EXPECT_EQ(app::state_snapshot(*app)["hotkeyRefusals"]["hotkey"], json::Value(*refused.hotkey));
  EXPECT_TRUE(app::state_snapshot(*app)["hotkeyRefusals"]["quick_hotkey"].is_null());
}

// The sheet's question: the program's rule, answered as the text or null.
TEST_F(Hotkeys, CheckHotkeyAnswersTheRefusalOrNull) {
  // A text missing a modifier is answered with this prefix followed by the trimmed text. Accepted
  // or blank text answers null.
  const std::string needs = app::HOTKEY_NEEDS_MODIFIER;
  struct Case {
    const char* text;
    json::Value answer;
  } cases[] = {
      {"K", needs + "K"},         {"Shift+K", needs + "Shift+K"}, {"Ctrl+Alt+K", nullptr}, {"PrintScreen", nullptr},
      {"MediaPlayPause", nullptr}, {"Shift+F5", nullptr},          {"  ", nullptr},
      {"Ctrl+Nonsense", "无法识别快捷键：Ctrl+Nonsense"},
  };
  for (const auto& c : cases) {
    ipc::Outcome o = call("check_hotkey", json::Value{{"hotkey", c.text}});
    ASSERT_TRUE(o.ok()) << c.text << ": " << o.error_text();
    EXPECT_EQ(o.value(), c.answer) << c.text;
  }
  // Checking runs the rule only and never touches the shortcut service.
  EXPECT_TRUE(fake.shortcuts->registered().empty()) << "a question registers nothing";
}

// Aliases are trimmed, including the ideographic space U+3000. A whitespace-only alias stores
// nullopt, and the page's name then falls back to the model "Pixel".
TEST_F(SettingsCommands, AliasTable) {
  test::PeerIdentity phone = test::PeerIdentity::fresh("Pixel");
  harness.add_peer(phone);
  struct Case {
    std::string alias;
    std::optional<std::string> stored;
  } cases[] = {{"  Work phone \u3000", "Work phone"}, {" \t ", std::nullopt}, {"X", "X"}};
  for (const auto& c : cases) {
    clear_events();
    expect_ok("set_alias", json::Value{{"id", phone.id}, {"alias", c.alias}});
    Config on_disk = config_on_disk();
    const Peer* stored = find_peer(on_disk.peers, phone.id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->alias, c.stored) << c.alias;
    auto states = events_named("state");
    ASSERT_EQ(states.size(), 1u);
    // Index 0 is the only peer added.
    EXPECT_EQ(states[0].payload["peers"][0]["name"], c.stored.value_or("Pixel"));
    EXPECT_EQ(states[0].payload["peers"][0]["model"], "Pixel");
  }
  // An id with no paired peer is refused before anything is saved.
  EXPECT_EQ(error_of("set_alias", json::Value{{"id", "0000000000000000"}, {"alias", "x"}}), "没有这台设备");
  break_saving();
  // Runs last because break_saving leaves config.json unwritable for the rest of the test.
  EXPECT_EQ(error_of("set_alias", json::Value{{"id", phone.id}, {"alias", "y"}}).rfind("write ", 0), 0u);
}

TEST_F(SettingsCommands, AliasRenamesTheLiveSession) {
  test::PeerIdentity phone = test::PeerIdentity::fresh("Pixel");
  // The peer is held so the session stays live while the alias is set.
  auto peer = connect_peer(phone);
  expect_ok("set_alias", json::Value{{"id", phone.id}, {"alias", "Mine"}});
  auto live = connected_peers(*harness.engine);
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].name, "Mine");
}

TEST_F(SettingsCommands, Pickers) {
  // Folder picker: title, stored, "state".
  expect_ok("pick_download_dir");
  auto requests = fake.dialogs->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].kind, "folder");
  EXPECT_EQ(requests[0].title, "选择接收文件的位置");
  // The path contains a space to show it is stored verbatim and passed through as given.
  ASSERT_TRUE(fake.dialogs->answer(std::vector<std::string>{"/srv/in box"}));
  EXPECT_EQ(config_on_disk().settings.download_dir, "/srv/in box");
  ASSERT_EQ(events_named("state").size(), 1u);
  EXPECT_EQ(events_named("state")[0].payload["downloadDir"], "/srv/in box");

  // Cancelled: nothing.
  clear_events();
  expect_ok("pick_download_dir");
  // A cancelled dialog stores nothing and sends no event of any kind.
  ASSERT_TRUE(fake.dialogs->answer(std::nullopt));
  EXPECT_EQ(config_on_disk().settings.download_dir, "/srv/in box");
  EXPECT_TRUE(events().empty());

  // No UTF-8 form: refused, settings unchanged.
  expect_ok("pick_download_dir");
  // The byte 0xFF never occurs in UTF-8, so this path cannot be stored as a string.
  ASSERT_TRUE(fake.dialogs->answer(std::vector<std::string>{std::string("/srv/\xff")}));
  EXPECT_EQ(config_copy().settings.download_dir, "/srv/in box");
  auto toasts = events_named("toast");
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(toasts[0].payload, (json::Value{{"kind", "error"}, {"text", "path contains invalid UTF-8 characters"}}));
  // The bad answer must not leave the state unusable for the snapshot.
  expect_ok("get_state");  // the snapshot still works

  // scrcpy picker: its filter, and a failed save.
  clear_events();
  put_file(harness.data_dir() / "tools" / "scrcpy");
  expect_ok("pick_scrcpy");
  requests = fake.dialogs->requests();
  EXPECT_EQ(requests.back().kind, "file");
  EXPECT_EQ(requests.back().title, "选择 scrcpy");
  EXPECT_EQ(requests.back().filter_name, "scrcpy");
  EXPECT_EQ(requests.back().filter_patterns, std::vector<std::string>{"scrcpy"});
  // Saving breaks after the picker opens and before it is answered. The chosen path is kept in
  // memory, the failure shows as an error toast, and no state event follows.
  break_saving();
  ASSERT_TRUE(fake.dialogs->answer(std::vector<std::string>{"/opt/scrcpy/scrcpy"}));
  toasts = events_named("toast");
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(toasts[0].payload["kind"], "error");
  EXPECT_EQ(toasts[0].payload["text"].get<std::string>().rfind("write ", 0), 0u);
  EXPECT_EQ(config_copy().settings.scrcpy_path, "/opt/scrcpy/scrcpy") << "kept in memory";
  EXPECT_TRUE(events_named("state").empty());
}

// The list keeps its fileProgress entries in their order and drops finished and failed ones,
// without sending an event.
TEST_F(SettingsCommands, TransfersClearKeepsRunningOnes) {
  app->transfers.with([](std::vector<json::Value>& t) {
    t = {json::Value{{"type", "fileDone"}, {"id", "a"}}, json::Value{{"type", "fileProgress"}, {"id", "b"}},
         json::Value{{"type", "fileFailed"}, {"id", "c"}}, json::Value{{"type", "fileProgress"}, {"id", "d"}}};
  });
  expect_ok("transfers_clear");
  // Copies the list out under its own lock for the checks below.
  auto left = app->transfers.with([](std::vector<json::Value>& t) { return t; });
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0]["id"], "b");
  EXPECT_EQ(left[1]["id"], "d");
  EXPECT_TRUE(events().empty());
}

}  // namespace
}  // namespace zelto::app::testing

namespace zelto::app::testing {
namespace {

// Points the XDG folders into a temporary home, so the autostart and send-to entries are written
// there.
class EntryCommands : public SettingsCommands {
 protected:
  // env is set in the constructor because ShellApp::SetUp copies it into app->env.
  EntryCommands() {
    env = {{"XDG_CONFIG_HOME", (home.path() / "config").string()}, {"XDG_DATA_HOME", (home.path() / "data").string()}};
  }
  test::TempDir home;
};

TEST_F(EntryCommands, AutostartAndSendToFollowedByTheSnapshot) {
  // Reads both flags from a fresh snapshot each time, so they follow the files on disk.
  auto flags = [&] {
    ipc::Outcome o = call("get_state");
    return std::make_pair(o.value()["autostart"].get<bool>(), o.value()["sendto"].get<bool>());
  };
  EXPECT_EQ(flags(), std::make_pair(false, false));
  expect_ok("set_autostart", json::Value{{"on", true}});
  expect_ok("set_sendto", json::Value{{"on", true}});
  EXPECT_EQ(flags(), std::make_pair(true, true));
  std::string entry = test::read_file(home.path() / "config" / "autostart" / "kelvornad.desktop");
  // The autostart entry runs the current executable, quoted, with --hidden.
  EXPECT_NE(entry.find("Exec=\"" + program::current_exe()->string() + "\" --hidden\n"), std::string::npos) << entry;
  expect_ok("set_autostart", json::Value{{"on", false}});
  expect_ok("set_sendto", json::Value{{"on", false}});
  EXPECT_EQ(flags(), std::make_pair(false, false));
  // Turning autostart off when it is already off still succeeds.
  expect_ok("set_autostart", json::Value{{"on", false}});
  // Runs after the entries were removed. With an empty environment there is no folder for the
  // send-to entry, so turning it on is refused.
  app->env = program::env_table({});
  EXPECT_EQ(error_of("set_sendto", json::Value{{"on", true}}),
            "找不到右键菜单的文件夹（HOME 和 XDG_DATA_HOME 都未设置）");
}

}  // namespace
}  // namespace zelto::app::testing
