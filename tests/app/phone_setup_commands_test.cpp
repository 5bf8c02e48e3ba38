// The phone over adb in the shell, with a real engine on 127.0.0.1 and the
// stand-in adb and scrcpy: the Wi-Fi set-up driven by a phone's announcement
// (and a second host's that must not be followed), the set-up commands, the
// service start from the page and the tray, the auto-start, the wake request,
// mirroring and the app's download QR code.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <regex>
#include <thread>

#include "app/commands/phone_setup_commands.hpp"
#include "app/files/jobs.hpp"
#include "app/forwarder.hpp"
#include "core/program/product.hpp"
#include "tests/app/shell_app_fixture.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/peer/peer_messages.hpp"
#include "tests/support/program_place.hpp"
#include "tests/support/qr_read.hpp"
#include "tests/support/tool_standin.hpp"

namespace zelto::app::testing {
namespace {

using test::answer;
using test::Argv;

// Fixture on top of ShellApp that wires the phone set-up into the app and gathers its stderr
// lines. It gives polling helpers over the "setup" events, those lines and the runs recorded by
// `tools`, so each test can wait for a flow that runs on its own threads.
class PhoneSetup : public ShellApp {
 protected:
  PhoneSetup() {
    // PATH holds only the tools folder, so any adb or scrcpy found through PATH is one whose runs
    // `tools` records. HOME lies under the test's temporary folder.
    env = {{"PATH", tools.folder().string()}, {"HOME", (tmp / "home").string()}};
  }
  void SetUp() override {
    // The base set-up runs first, so `app` exists before it is wired. Commands are registered
    // after `wire_phone_setup`.
    ShellApp::SetUp();
    wire_phone_setup(*app);
    register_phone_setup_commands(*app);
    // Flows write from their own threads while the test thread reads through `lines()`, hence the
    // lock on every append.
    app->stderr_fn = [this](std::string_view line) {
      std::lock_guard lock(lines_mutex);
      stderr_lines.emplace_back(line);
    };
    // Polls and the auto-start period are cut to 10 ms, so each flow takes its next step within a
    // few milliseconds instead of the default timings.
    app->adb_timings.usb_poll = 10ms;
    app->adb_timings.wifi_poll = 10ms;
    app->adb_timings.autostart_period = 10ms;
  }
  void TearDown() override {
    // Every flow ends before the engine goes: the last of them lets App go.
    setup_cancel(*app);
    auto until = std::chrono::steady_clock::now() + 30s;
    while (app.use_count() > 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    // A count above one after 30 s means some flow still holds App and would outlive the engine.
    EXPECT_EQ(app.use_count(), 1) << "a flow still runs";
    ShellApp::TearDown();
  }

  std::vector<std::string> setup_events(const std::string& stage) {
    // Collects the "text" of every "setup" event whose payload stage equals `stage`, in the order
    // the events came.
    std::vector<std::string> out;
    for (const auto& e : events_named("setup"))
      if (e.payload["stage"] == stage) out.push_back(e.payload["text"]);
    return out;
  }
  bool wait_stage(const std::string& stage, std::chrono::milliseconds limit = 30s) {
    // Polls every 5 ms until at least one event of `stage` exists. Returns false once `limit`
    // passes with none.
    auto until = std::chrono::steady_clock::now() + limit;
    while (setup_events(stage).empty()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  std::vector<std::string> lines() {
    // Returns a copy taken under the lock, so callers iterate without holding it while flows keep
    // appending.
    std::lock_guard lock(lines_mutex);
    return stderr_lines;
  }
  bool wait_line(const std::string& line, std::chrono::milliseconds limit = 30s) {
    // Succeeds only on an exact, whole-line match among the stderr lines seen so far. It polls
    // every 5 ms until `limit`.
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (const auto& l : lines())
        if (l == line) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(5ms);
    }
  }
  // Runs until the stand-in has recorded a run matching `pred`.
  bool wait_run(const std::function<bool(const Argv&)>& pred, std::chrono::milliseconds limit = 30s) {
    // Scans every argument list recorded so far, not only new ones. A run that happened before the
    // call therefore satisfies `pred` at once.
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (const auto& a : tools.argvs())
        if (pred(a)) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(5ms);
    }
  }

  // A phone's announcement on a connection of its own, from `source`; the
  // engine's event is handed to the forwarder.
  ev::AdbPairHint announce(const std::string& name, std::uint64_t pair_port, std::optional<std::uint64_t> connect_port,
                           const char* source = "127.0.0.1") {
    // The message goes out on a separate plain connection from `source`. The engine's address
    // check sees that source.
    send_plain_from(source, test::adb_pair_message(name, pair_port, connect_port));
    // Blocks until the engine turns the message into an AdbPairHint event.
    ev::AdbPairHint hint = harness.wait_event<ev::AdbPairHint>();
    // The test hands the event to the forwarder itself, just as the app's event path would.
    on_engine_event(app, hint);
    return hint;
  }
  void send_plain_from(const char* source, const json::Value& message) {
    // Sends one framed message and waits for the engine to close the connection. The frame is a
    // 4-byte big-endian length followed by the JSON text.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(harness.port());
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    std::string body = message.dump();
    std::string frame(4, '\0');
    // Byte i takes bits 24-8i and up: for a 300-byte body the prefix is 00 00 01 2C.
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((body.size() >> (24 - 8 * i)) & 0xff);
    frame += body;
    ASSERT_EQ(::write(fd, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    char buf[64];
    // Reads and discards until the engine closes the connection or an error occurs, so the message
    // is handled before `close`.
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ::close(fd);
  }

  // The QR code's service name and password.
  std::pair<std::string, std::string> wifi_qr(const ipc::Outcome& o) {
    // A failed command fails here before its QR code is read.
    EXPECT_TRUE(o.ok()) << o.error_text();
    // Decodes the QR code from the returned SVG, writing whatever it needs under the temporary
    // folder.
    std::string text = test::read_qr_svg(o.value()["svg"], tmp.path());
    std::smatch m;
    // The QR text must be exactly an ADB Wi-Fi pairing payload. Group 1 is the service name and
    // group 2 the password.
    EXPECT_TRUE(std::regex_match(text, m, std::regex("WIFI:T:ADB;S:([^;]+);P:([^;]+);;"))) << text;
    return {m[1], m[2]};
  }

  test::TempDir tmp;
  test::ToolStandIns tools;
  // Guards `stderr_lines`, which flows append to from their threads.
  std::mutex lines_mutex;
  std::vector<std::string> stderr_lines;
};

// True when `password` appears as a substring of any argument of any recorded run, so it also
// catches the password embedded in a longer argument.
bool has_password(const std::vector<test::ToolStandIns::Run>& runs, const std::string& password) {
  for (const auto& r : runs)
    for (const auto& a : r.argv)
      if (a.find(password) != std::string::npos) return true;
  return false;
}

// ---------------------------------------------------------------- Wi-Fi

TEST_F(PhoneSetup, WifiPairsWithThePhoneThatAnnouncedItself) {
  // The QR code carries the service name and password that the flow keeps in `adb_pairing`.
  auto [name, password] = wifi_qr(call("setup_wifi"));
  EXPECT_EQ(name, app->adb_pairing.copy()->service_name);
  EXPECT_TRUE(std::regex_match(name, std::regex("kelvornad-([0-9a-f]{8}-){0,4}[abcdefghjkmnpqrstuvwxyz23456789]{6}")))
      << name;
  // The password's length is fixed at 43 characters.
  EXPECT_EQ(password.size(), 43u);

  tools.set_rules(json::Value::array({
      json::Value{{"argv", {"pair", "127.0.0.1:41000"}},
           {"stdin", password + "\n"},
           {"out", "Enter pairing code: Successfully paired to 127.0.0.1:41000 [guid=adb-R58M123-abc]\n"}},
      answer({"pair", "**"}, "Enter pairing code: ", 1, "Failed: Wrong password or connection was dropped.\n"),
      answer({"connect", "127.0.0.1:37123"}, "connected to 127.0.0.1:37123\n"),
      test::app_installed("127.0.0.1:37123"),
  }));
  // Another pairing's announcement changes nothing.
  announce("kelvornad-other-abcdef", 41999, 37999);
  // An announcement under a different service name leaves the stored hint without a pair address.
  EXPECT_FALSE(app->adb_pairing.copy()->hint->copy().pair_addr);
  announce(name, 41000, 37123);

  // "waiting" is reached only after pairing, connecting and starting the phone service, so every
  // run below has already happened.
  ASSERT_TRUE(wait_stage("waiting")) << ::testing::PrintToString(tools.argvs());
  std::vector<Argv> runs = tools.argvs();
  // The first run is start-server and the last six form the fixed pairing sequence. Everything in
  // between is mDNS polling, checked at the end of this block.
  ASSERT_GE(runs.size(), 6u);
  EXPECT_EQ(runs.front(), (Argv{"start-server"}));
  std::vector<Argv> tail(runs.end() - 6, runs.end());
  // The daemon start is `-s <addr> shell <command>`, so element 3 is the shell command holding the
  // pairing link.
  ASSERT_EQ(tail[5].size(), 4u);
  const std::string daemon = tail[5][3];
  EXPECT_EQ(tail, (std::vector<Argv>{{"pair", "127.0.0.1:41000"},
                                     {"devices"},
                                     {"connect", "127.0.0.1:37123"},
                                     test::installed_check_argv("127.0.0.1:37123"),
                                     test::grant_argv("127.0.0.1:37123"),
                                     {"-s", "127.0.0.1:37123", "shell", daemon}}));
  // A fresh link of this engine, without the loopback host of a USB reverse.
  std::smatch link;
  // The link must carry this engine's port after the host list.
  ASSERT_TRUE(std::regex_search(daemon, link, std::regex("--pair '(kelvornad://pair\\?v=1&h=[^']*&p=" +
                                                          std::to_string(harness.port()) + "&[^']*)'")))
      << daemon;
  EXPECT_EQ(link[1].str().find("127.0.0.1&p="), std::string::npos);
  EXPECT_EQ(daemon, test::daemon_argv("127.0.0.1:37123", "--pair '" + link[1].str() + "'")[3]);
  // Runs 1 up to the start of the six-run tail are all `mdns services` polls while the phone is
  // looked for.
  for (std::size_t i = 1; i + 6 < runs.size(); ++i) EXPECT_EQ(runs[i], (Argv{"mdns", "services"}));

  // The password reached adb's prompt and no argument list.
  EXPECT_FALSE(has_password(tools.runs(), password));
  for (const auto& r : tools.runs()) EXPECT_EQ(r.input, r.argv[0] == "pair" ? password + "\n" : "");
  // The progress texts must come in exactly this order, with no error stage.
  EXPECT_EQ(setup_events("progress"),
            (std::vector<std::string>{"已发现手机，正在配对…", "配对成功，正在连接…", "正在启动手机服务…"}));
  EXPECT_EQ(setup_events("waiting"), (std::vector<std::string>{"手机服务已启动，正在配对…"}));
  EXPECT_TRUE(setup_events("error").empty());
}

TEST_F(PhoneSetup, WifiNeverConnectsToAnotherHostsAnnouncement) {
  // A 2 s connect limit makes the flow give up quickly once it refuses the other host's address.
  app->adb_timings.connect_limit = 2s;
  auto [name, password] = wifi_qr(call("setup_wifi"));
  tools.set_rules(json::Value::array({
      json::Value{{"argv", {"pair", "127.0.0.1:41000"}},
           {"stdin", password + "\n"},
           {"out", "Enter pairing code: Successfully paired to 127.0.0.1:41000 [guid=adb-R58M123-abc]\n"}},
      answer({"connect", "**"}, "connected to it\n"),
  }));
  // No connect port is announced, so after pairing the flow waits for one.
  announce(name, 41000, std::nullopt);
  ASSERT_TRUE(wait_run([](const Argv& a) { return a[0] == "pair"; }));
  // Paired with 127.0.0.1; now 127.0.0.9 announces ports under the same name.
  ev::AdbPairHint hijack = announce(name, 41000, 5555, "127.0.0.9");
  EXPECT_EQ(hijack.ip, "127.0.0.9");
  EXPECT_EQ(app->adb_pairing.copy()->hint->copy().connect_addr, "127.0.0.9:5555");

  // The flow must still end in error instead of connecting to that address.
  ASSERT_TRUE(wait_stage("error"));
  EXPECT_EQ(setup_events("error"),
            (std::vector<std::string>{"配对成功但无法连接手机，请确认「无线调试」仍处于开启状态。"}));
  for (const auto& a : tools.argvs()) EXPECT_NE(a[0], "connect") << a[1];
  EXPECT_TRUE(setup_events("waiting").empty());
}

TEST_F(PhoneSetup, SecondWifiSetUpSilencesTheFirst) {
  // A 1.5 s discovery limit lets the second flow time out quickly, since no phone is ever
  // announced.
  app->adb_timings.discovery_limit = 1500ms;
  auto first = wifi_qr(call("setup_wifi"));
  // The first flow's flag is copied before the second call replaces it, so it can be checked
  // afterwards.
  auto first_flag = app->setup_cancel.copy();
  // The first flow is seen polling mDNS before the second starts, so it is already running when it
  // is cancelled.
  ASSERT_TRUE(wait_run([](const Argv& a) { return a[0] == "mdns"; }));
  auto second = wifi_qr(call("setup_wifi"));
  EXPECT_TRUE(*first_flag);
  EXPECT_NE(first.first, second.first);
  EXPECT_NE(first.second, second.second);
  EXPECT_EQ(app->adb_pairing.copy()->service_name, second.first);

  // Only the second flow reports, with the discovery's time limit.
  ASSERT_TRUE(wait_stage("error"));
  // After the second flow's error, 200 ms gives a late report from the first flow time to appear
  // before the count is checked.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(setup_events("error"),
            (std::vector<std::string>{"等待超时：没有发现扫码的手机。请确认手机和电脑在同一网络。"}));
  EXPECT_TRUE(setup_events("progress").empty());
}

TEST_F(PhoneSetup, SetUpCommandsNeedAdbAndCancelTakesTheFlag) {
  // With PATH pointing at a folder that does not exist, no adb is found.
  app->env = program::env_table({{"PATH", (tmp / "nothing").string()}, {"HOME", (tmp / "home").string()}});
  // The command fails with the adb-not-found text and leaves no pairing and no cancel flag behind.
  EXPECT_EQ(error_of("setup_wifi"), "找不到 adb。请安装 Debian 软件包 adb（sudo apt install adb），或把 adb 所在的文件夹加入 PATH。");
  EXPECT_FALSE(app->adb_pairing.copy());
  EXPECT_FALSE(app->setup_cancel.copy());

  auto flag = std::make_shared<std::atomic<bool>>(false);
  // `setup_cancel` raises the registered flag and clears the registration.
  app->setup_cancel.set(flag);
  expect_ok("setup_cancel");
  EXPECT_TRUE(*flag);
  EXPECT_FALSE(app->setup_cancel.copy());
  expect_ok("setup_cancel");  // nothing registered: nothing to do
}

// ---------------------------------------------------------------- USB, page and tray starts

TEST_F(PhoneSetup, UsbSetUpThroughTheCommand) {
  // A `seq` rule answers in turn: first "unauthorized", then "device". This makes the flow ask for
  // USB debugging before it starts the service.
  tools.set_rules(json::Value::array({
      json::Value{{"argv", {"devices"}},
           {"seq", json::Value::array({json::Value{{"out", test::devices_output({{"R58M123", "unauthorized"}})}},
                                json::Value{{"out", test::devices_output({{"R58M123", "device"}})}}})}},
      test::app_installed("R58M123"),
  }));
  expect_ok("setup_usb");
  ASSERT_TRUE(wait_stage("waiting"));
  EXPECT_EQ(setup_events("progress"), (std::vector<std::string>{"请在手机上点「允许 USB 调试」", "正在启动手机服务…"}));
  Argv daemon = tools.argvs().back();
  // A USB start's link carries the loopback host before this engine's port, for the reverse
  // forward.
  EXPECT_NE(daemon[3].find(",127.0.0.1&p=" + std::to_string(harness.port()) + "&"), std::string::npos) << daemon[3];
}

TEST_F(PhoneSetup, PageStartWithOneOfTwoDevicesFailing) {
  // Two ready devices, and the daemon start on XYZ exits with status 1.
  tools.set_rules(json::Value::array({
      answer({"devices"}, test::devices_output({{"R58M123", "device"}, {"XYZ", "device"}})),
      answer(test::daemon_argv("XYZ", ""), "", 1, "error: closed\n"),
  }));
  // The error names the failing device with adb's stderr, trimmed.
  EXPECT_EQ(error_of("adb_start"), "XYZ: error: closed");
  // R58M123 is started before XYZ, so the failure of one device does not stop the other's start.
  EXPECT_EQ(tools.argvs(), (std::vector<Argv>{{"devices"}, test::daemon_argv("R58M123", ""), test::daemon_argv("XYZ", "")}));
  tools.set_rules(json::Value::array({answer({"devices"}, test::devices_output({{"R58M123", "device"}}))}));
  // With one ready device the success text carries the count 1.
  ipc::Outcome o = call("adb_start");
  ASSERT_TRUE(o.ok()) << o.error_text();
  EXPECT_EQ(o.value(), "已在 1 台设备上启动手机服务");
}

TEST_F(PhoneSetup, TrayStartAnswersInABox) {
  // Each case runs the tray start on the test thread and checks the last message box as a (title,
  // text) pair.
  struct Case {
    const char* name;
    std::optional<std::string> adb_path;
    json::Value rules;
    std::pair<std::string, std::string> box;
  } cases[] = {
      {"started", std::nullopt, json::Value::array({answer({"devices"}, test::devices_output({{"R58M123", "device"}}))}),
       {"Zelto", "已在 1 台设备上启动手机服务"}},
      {"no device", std::nullopt, json::Value::array(),
       {"启动失败", "没有检测到手机。请用 USB 连接并允许 USB 调试，或使用无线配对。"}},
      {"one failing", std::nullopt,
       json::Value::array({answer({"devices"}, test::devices_output({{"R58M123", "device"}})),
                    answer({"-s", "R58M123", "shell", "**"}, "", 1, "device offline\n")}),
       {"启动失败", "R58M123: device offline"}},
      {"the setting names a folder: PATH's adb", tmp.path().string(),
       json::Value::array({answer({"devices"}, test::devices_output({{"A", "device"}, {"B", "device"}}))}),
       {"Zelto", "已在 2 台设备上启动手机服务"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tools.set_rules(c.rules);
    // Runs synchronously, so the message box is already there on the next line.
    app->services.tray_adb_thread(app, c.adb_path);
    EXPECT_EQ(fake.dialogs->message_boxes().back(), c.box);
  }
  // With no adb anywhere the box carries the adb-not-found text.
  app->env = program::env_table({{"PATH", (tmp / "nothing").string()}, {"HOME", (tmp / "home").string()}});
  app->services.tray_adb_thread(app, std::nullopt);
  EXPECT_EQ(fake.dialogs->message_boxes().back(), (std::pair<std::string, std::string>{"启动失败", "没有找到 adb。请安装 Debian 软件包 adb（sudo apt install adb），或把 adb 所在的文件夹加入 PATH。"}));
}

// ---------------------------------------------------------------- auto-start

TEST_F(PhoneSetup, AutoStartKeepsItsStartedList) {
  // An offline paired peer makes the auto-start act at all, as the next test shows.
  harness.add_peer(test::PeerIdentity::fresh("Pixel", "android"));  // paired, offline
  const json::Value ready = answer({"devices"}, test::devices_output({{"R58M123", "device"}}));
  const json::Value gone = answer({"devices"}, test::devices_output({{"R58M123", "offline"}}));
  std::vector<std::string> started;
  // Sets the rules, runs one check, and returns only the runs that check made.
  auto check = [&](const json::Value& devices) {
    tools.set_rules(json::Value::array({devices, test::app_installed("R58M123")}));
    std::size_t before = tools.runs().size();
    autostart_check(*app, started);
    auto all = tools.argvs();
    return std::vector<Argv>(all.begin() + static_cast<long>(before), all.end());
  };
  // A full start is the device list, the installed check, the grant and the daemon start, in that
  // order. `look` is the device list alone.
  const std::vector<Argv> start{{"devices"}, test::installed_check_argv("R58M123"), test::grant_argv("R58M123"),
                                test::daemon_argv("R58M123", "")};
  const std::vector<Argv> look{{"devices"}};

  // `started` remembers the serials already started. A serial still ready is only looked at, and
  // one that left the ready list is removed from it.
  EXPECT_EQ(check(ready), start);
  EXPECT_EQ(started, (std::vector<std::string>{"R58M123"}));
  EXPECT_EQ(check(ready), look);  // still ready: not again
  EXPECT_EQ(check(gone), look);   // left the ready list
  EXPECT_TRUE(started.empty());
  EXPECT_EQ(check(ready), start);  // back: started again

  // A registered set-up flow: idle, and the list is forgotten.
  app->setup_cancel.set(std::make_shared<std::atomic<bool>>(false));
  EXPECT_TRUE(check(ready).empty());
  EXPECT_TRUE(started.empty());
  setup_cancel(*app);
  EXPECT_EQ(check(ready), start);

  // A failed start is tried again at the next check.
  started.clear();
  // An app-missing answer ends the start early. The serial stays out of `started`, so the next
  // check does the full start again.
  tools.set_rules(json::Value::array({ready, test::app_missing("R58M123")}));
  autostart_check(*app, started);
  EXPECT_TRUE(started.empty());
  EXPECT_EQ(check(ready), start);
}

TEST_F(PhoneSetup, AutoStartRunsOnlyWhileAPairedDeviceIsOffline) {
  // Every check in this test has the same ready device and installed app, so a run count of 4 is
  // one full start and 0 means the check did nothing.
  tools.set_rules(json::Value::array({answer({"devices"}, test::devices_output({{"R58M123", "device"}})),
                               test::app_installed("R58M123")}));
  auto runs_of_one_check = [&] {
    // The list is seeded with a serial not among the devices, so R58M123 is never taken as already
    // started.
    std::vector<std::string> started{"stale"};
    std::size_t before = tools.runs().size();
    autostart_check(*app, started);
    return tools.runs().size() - before;
  };
  EXPECT_EQ(runs_of_one_check(), 0u) << "nothing paired";

  test::PeerIdentity browser = test::PeerIdentity::fresh("Quillfen", "android");
  Peer record = browser.peer_record();
  // A peer whose `app` is "quillfen" does not count as a device that needs the phone service.
  record.app = "quillfen";
  harness.engine->config.with([&](Config& c) { c.peers.push_back(record); });
  EXPECT_EQ(runs_of_one_check(), 0u) << "only a file-browsing app, offline";

  test::PeerIdentity pc = test::PeerIdentity::fresh("Desk", "windows");
  harness.add_peer(pc);
  // Any paired non-file-browsing peer offline is enough, even a Windows one.
  EXPECT_EQ(runs_of_one_check(), 4u) << "a paired PC offline";

  harness.set_settings([](Settings& s) { s.auto_adb = false; });
  EXPECT_EQ(runs_of_one_check(), 0u) << "auto_adb off";
  harness.set_settings([](Settings& s) { s.auto_adb = true; });

  auto session = connect_peer(pc);
  // Once every such peer has a session, the check does nothing.
  EXPECT_EQ(runs_of_one_check(), 0u) << "every such device connected";

  app->env = program::env_table({{"PATH", (tmp / "nothing").string()}, {"HOME", (tmp / "home").string()}});
  harness.add_peer(test::PeerIdentity::fresh("Pixel", "android"));
  // A paired phone offline, but no adb on PATH and no setting, gives no runs.
  EXPECT_EQ(runs_of_one_check(), 0u) << "no adb";
}

TEST_F(PhoneSetup, AutoStartThreadStartsOnceAndStops) {
  harness.add_peer(test::PeerIdentity::fresh("Pixel", "android"));
  tools.set_rules(json::Value::array({answer({"devices"}, test::devices_output({{"R58M123", "device"}})),
                               test::app_installed("R58M123")}));
  adb::AdbTimings timings;
  timings.autostart_period = 10ms;
  // The worker holds App only through AppLink, which `close_app_holds` below can end.
  std::thread worker([link = AppLink(*app), timings] { service_autostart_worker(link, timings); });
  auto count = [&](const Argv& want) {
    std::size_t n = 0;
    for (const auto& a : tools.argvs()) n += a == want;
    return n;
  };
  // The daemon start is recognised by "setsid" in its shell command.
  ASSERT_TRUE(wait_run([](const Argv& a) { return a.size() == 4 && a[2] == "shell" && a[3].find("setsid") != std::string::npos; }));
  const std::size_t devices_then = count({"devices"});
  while (count({"devices"}) < devices_then + 3) std::this_thread::sleep_for(5ms);
  // Closing the holds must leave this fixture the only owner, and no device poll may follow once
  // the worker returns.
  close_app_holds(*app->holds, 10s);
  // Closed: nothing of the worker holds App any more, and no check follows.
  EXPECT_EQ(app.use_count(), 1);
  const std::size_t devices_at_close = count({"devices"});
  worker.join();
  EXPECT_EQ(count({"devices"}), devices_at_close);
  // Across all those checks the daemon was started exactly once.
  EXPECT_EQ(count(test::daemon_argv("R58M123", "")), 1u);
}

// A hung adb inside a check: the quit ends it (killed and reaped), the check
// lets App go within the quit's wait, and no adb runs after.
TEST_F(PhoneSetup, TheQuitEndsAHungAdbAndTheCheckLetsAppGo) {
  harness.add_peer(test::PeerIdentity::fresh("Pixel", "android"));
  // The device list never answers, so the first check hangs inside adb.
  tools.set_rules(json::Value::array({json::Value{{"argv", {"devices"}}, {"hang", true}}}));
  std::thread worker([link = AppLink(*app), timings = app->adb_timings] { service_autostart_worker(link, timings); });
  ASSERT_TRUE(tools.wait_runs(1));
  // `end_phone_work` kills the hung adb, and `close_app_holds` must then succeed within 10 s.
  end_phone_work(*app);
  EXPECT_TRUE(close_app_holds(*app->holds, 10s));
  EXPECT_EQ(app.use_count(), 1) << "the check still holds App";
  worker.join();
  ASSERT_EQ(tools.runs().size(), 1u);
  const int pid = tools.runs()[0].pid;
  // kill with signal 0 fails with ESRCH only once the process is gone and reaped. A zombie would
  // still be found.
  EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << "adb " << pid << " still there";
  std::vector<std::string> started;
  // A check after the quit runs no adb at all.
  autostart_check(*app, started);
  EXPECT_EQ(tools.runs().size(), 1u) << "an adb run after the quit";
}

// ---------------------------------------------------------------- wake

TEST_F(PhoneSetup, WakeOfAPairedPhone) {
  test::PeerIdentity phone = test::PeerIdentity::fresh("Pixel", "android");
  harness.add_peer(phone);
  // With PATH empty, the adb found must be the one named by the setting.
  harness.set_settings([&](Settings& s) { s.adb_path = tools.adb().string(); });
  app->env = program::env_table({{"PATH", (tmp / "nothing").string()}});
  // A fresh identity sends the wake as a plain message. The engine reports the sender's address
  // with the announced port.
  test::ScriptedPeer sender(test::PeerIdentity::fresh());
  sender.connect(harness.port());
  const std::uint16_t adb_port = 37555;
  sender.send_plain(test::adb_wake_message(phone, adb_port, test::unix_now()));
  ev::AdbWake wake = harness.wait_event<ev::AdbWake>();
  const std::string addr = "127.0.0.1:" + std::to_string(adb_port);
  ASSERT_EQ(wake.addr, addr);

  // The wake connects, checks the app, grants, starts the daemon and disconnects, in that order,
  // and writes exactly two stderr lines.
  tools.set_rules(json::Value::array({answer({"connect", addr}, "connected to " + addr + "\n"), test::app_installed(addr)}));
  on_engine_event(app, wake);
  ASSERT_TRUE(wait_line("[wake] start daemon on " + addr + ": ok"));
  ASSERT_TRUE(wait_run([&](const Argv& a) { return a == Argv{"disconnect", addr}; }));
  EXPECT_EQ(tools.argvs(), (std::vector<Argv>{{"connect", addr}, test::installed_check_argv(addr), test::grant_argv(addr),
                                              test::daemon_argv(addr, ""), {"disconnect", addr}}));
  EXPECT_EQ(lines(), (std::vector<std::string>{"[wake] " + addr, "[wake] start daemon on " + addr + ": ok"}));

  // A refused connection: its line, nothing started.
  tools.set_rules(json::Value::array({answer({"connect", addr}, "failed to connect to '" + addr + "': Connection refused\n")}));
  on_engine_event(app, wake);
  ASSERT_TRUE(wait_line("[wake] adb connect " + addr + " failed: failed to connect to '" + addr + "': Connection refused"));
  EXPECT_EQ(tools.argvs().size(), 6u);
}

// ---------------------------------------------------------------- mirroring and the app QR

TEST_F(PhoneSetup, MirrorStartsScrcpyOnTheSessionsAddress) {
  // With no session the command fails before scrcpy is looked for.
  EXPECT_EQ(error_of("mirror", json::Value{{"peer", nullptr}, {"preset", nullptr}}), "手机还没连上");
  test::PeerIdentity phone = test::PeerIdentity::fresh("Pixel", "android");
  test::PeerIdentity other = test::PeerIdentity::fresh("Tab", "android");
  harness.add_peer(other);
  auto session = connect_peer(phone);
  // A peer that is paired but not connected gives the same error as no peer at all.
  EXPECT_EQ(error_of("mirror", json::Value{{"peer", other.id}, {"preset", nullptr}}), "手机还没连上");

  struct Case {
    json::Value args;
    Argv argv;
  } cases[] = {
      {json::Value{{"peer", nullptr}, {"preset", nullptr}},
       {"--tcpip=127.0.0.1:5555", "--max-size=1600", "--max-fps=60", "--video-bit-rate=8M"}},
      {json::Value{{"peer", phone.id}, {"preset", "best"}},
       {"--tcpip=127.0.0.1:5555", "--max-size=3200", "--max-fps=120", "--video-codec=h264", "--video-bit-rate=30M",
        "--audio-codec=flac", "--audio-buffer=150"}},
      {json::Value{{"peer", phone.id}, {"preset", "Best"}},
       {"--tcpip=127.0.0.1:5555", "--max-size=1600", "--max-fps=60", "--video-bit-rate=8M"}},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    ipc::Outcome o = call("mirror", c.args);
    ASSERT_TRUE(o.ok()) << o.error_text();
    EXPECT_EQ(o.value(), "127.0.0.1");
    // `n` counts scrcpy runs so far, so each wait is for one more run than before.
    ASSERT_TRUE(tools.wait_runs(++n, 30s, "scrcpy"));
    EXPECT_EQ(tools.argvs("scrcpy").back(), c.argv);
  }
  // The setting's preset when none is given.
  harness.set_settings([](Settings& s) { s.mirror_quality = "best"; });
  expect_ok("mirror", json::Value{{"peer", nullptr}, {"preset", nullptr}});
  ASSERT_TRUE(tools.wait_runs(++n, 30s, "scrcpy"));
  EXPECT_EQ(tools.argvs("scrcpy").back().at(1), "--max-size=3200");

  // scrcpy that cannot start, and none at all.
  put_file(tmp / "scrcpy-not-runnable", "#!/bin/sh\n");
  harness.set_settings([&](Settings& s) { s.scrcpy_path = (tmp / "scrcpy-not-runnable").string(); });
  EXPECT_EQ(error_of("mirror", json::Value{{"peer", nullptr}, {"preset", nullptr}}), "启动 scrcpy 失败：Permission denied");
  harness.set_settings([&](Settings& s) { s.scrcpy_path.reset(); });
  app->env = program::env_table({{"PATH", (tmp / "nothing").string()}});
  // With no setting and no scrcpy on PATH, the command fails with the not-found text.
  EXPECT_EQ(error_of("mirror", json::Value{{"peer", nullptr}, {"preset", nullptr}}),
            "找不到 scrcpy。请安装 scrcpy 2.1 或更新的版本（Debian 12 自带的 scrcpy 1.25 太旧），放到 PATH 中的文件夹，"
            "或在「文件 → 投屏」里指定 scrcpy");
}

TEST_F(PhoneSetup, AppQrCodeLinksTheDownloadPage) {
  const std::string apk = "Zelto-" + std::string(program::VERSION) + ".apk";
  // The update service unreachable: its own endpoint.
  app->env = program::env_table({{"ZELTO_API_BASE", "https://127.0.0.1:1"}});
  ipc::Outcome o = call("apk_qr");
  ASSERT_TRUE(o.ok()) << o.error_text();
  EXPECT_EQ(o.value()["apk"], apk);
  EXPECT_EQ(o.value()["url"], "https://127.0.0.1:1/v1/update");
  EXPECT_EQ(test::read_qr_svg(o.value()["svg"], tmp.path()), "https://127.0.0.1:1/v1/update");

  test::HttpsServer server;
  app->env = program::env_table({{"ZELTO_API_BASE", server.base_url()}, {"CURL_CA_BUNDLE", server.ca_file()}});
  const std::string fallback = server.base_url() + "/v1/update";
  struct Case {
    json::Value data;
    std::string url;
  } cases[] = {
      {{{"version", "0.7.0"}, {"page", "https://example.invalid/app"}}, "https://example.invalid/app"},
      {{{"version", "0.7.0"}, {"page", 7}}, fallback},
      {{{"version", "0.7.0"}}, fallback},
      // A page the phone would not be shown as it is, or one no QR code holds.
      {{{"version", "0.7.0"}, {"page", "https://example.invalid/\x1b[2J\xE2\x80\xAE" "kpa.exe"}}, fallback},
      {{{"version", "0.7.0"}, {"page", "http://example.invalid/app"}}, fallback},
      {{{"version", "0.7.0"}, {"page", "https://example.invalid/" + std::string(100000, 'a')}}, fallback},
  };
  for (const auto& c : cases) {
    // Each case answers the manifest request with code 0 and the case's data.
    server.set_routes({{"/v1/update?platform=linux", {{"body", json::Value{{"code", 0}, {"data", c.data}}.dump()}}}});
    ipc::Outcome got = call("apk_qr");
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value()["url"], c.url) << c.data.dump();
    // The QR code always encodes the same link as "url", and the apk name does not depend on the
    // manifest.
    EXPECT_EQ(test::read_qr_svg(got.value()["svg"], tmp.path()), c.url);
    EXPECT_EQ(got.value()["apk"], apk);
  }
}

// The manifest may be slow to come (a network whose DNS never answers): the
// download QR code waits on the update check's thread while every other
// command answers, and it is answered once the fetch ends, however it ends.
TEST_F(PhoneSetup, AppQrCodeWaitsOffTheUiThread) {
  test::HttpsServer server;
  const std::filesystem::path gate = tmp / "gate";
  const std::string manifest = "/v1/update?platform=linux";
  // The route holds its answer while the `gate` file does not exist.
  server.set_routes({{manifest,
                      {{"hold", gate.string()},
                       {"body", json::Value{{"data", {{"version", "0.7.0"}, {"page", "https://example.invalid/app"}}}}
                                    .dump()}}}});
  app->env = program::env_table({{"ZELTO_API_BASE", server.base_url()}, {"CURL_CA_BUNDLE", server.ca_file()}});

  // `start_call` returns at once; `qr` is filled only when the command answers.
  Answer qr = start_call("apk_qr");
  // UI work is drained until the manifest request reaches the server, so the fetch is in flight.
  ASSERT_TRUE(fake.ui->drain_until([&] { return server.requests().find("GET " + manifest) != std::string::npos; }, 30s));
  // The server holds its answer: the rest of the program answers meanwhile.
  for (const char* command : {"get_state", "pairing_qr", "queue_state", "notif_apps"}) {
    ipc::Outcome o = call(command);
    EXPECT_TRUE(o.ok()) << command << ": " << o.error_text();
  }
  fake.ui->drain();
  // After a full drain the download QR is still unanswered, so it is waiting somewhere other than
  // the UI thread.
  EXPECT_FALSE(qr->has_value()) << "answered before the manifest came";
  // Creating the gate releases the held answer, and the page then becomes the link.
  test::write_file(gate, "");
  ASSERT_TRUE(fake.ui->drain_until([&] { return qr->has_value(); }, 30s));
  ASSERT_TRUE((*qr)->ok()) << (*qr)->error_text();
  EXPECT_EQ((*qr)->value()["url"], "https://example.invalid/app");

  // A fetch that never ends is ended by the quit: the endpoint's own link.
  server.set_routes({{manifest, {{"hold", (tmp / "never").string()}, {"body", "{}"}}}});
  qr = start_call("apk_qr");
  // Waits for the second GET, since the server's request log also holds the first.
  ASSERT_TRUE(fake.ui->drain_until([&] { return test::count_lines(server.requests(), "GET " + manifest) >= 2; }, 30s));
  fake.ui->drain();
  EXPECT_FALSE(qr->has_value());
  // Stopping the update check ends the fetch, and the answer falls back to the endpoint's own
  // link.
  app->updates->stop();
  ASSERT_TRUE(fake.ui->drain_until([&] { return qr->has_value(); }, 10s));
  ASSERT_TRUE((*qr)->ok()) << (*qr)->error_text();
  EXPECT_EQ((*qr)->value()["url"], server.base_url() + "/v1/update");
}

}  // namespace
}  // namespace zelto::app::testing
