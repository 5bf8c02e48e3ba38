// The set-up flows against the stand-in adb: which USB device the USB flow
// takes and what it reports, the Wi-Fi flow's discovery, pairing (the password
// on adb's standard input only), connection and its limits, cancellation, and
// the command-line flow's lines.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "core/adb/setup_flows.hpp"
#include "tests/support/tool_standin.hpp"

namespace zelto::adb {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::answer;
using test::Argv;

// FLOW_LINK is what fresh_link returns; the loopback form is what the daemon receives after a
// working reverse.
const std::string FLOW_LINK = "kelvornad://pair?v=1&h=192.168.1.5&p=53317&t=tok";
const std::string FLOW_LINK_LOOPBACK = "kelvornad://pair?v=1&h=192.168.1.5,127.0.0.1&p=53317&t=tok";
// The password must reach adb only on the standard input of pair runs; no argument of any run may
// contain it.
const std::string PASSWORD = "pair-token_0123456789";
// The mDNS instance name the Wi-Fi flow looks for; pairing records under other names are passed
// over.
const std::string SERVICE = "kelvornad-c0a80105-abcdef";

using Event = std::pair<std::string, std::string>;

// Builds flows wired to the fixture: the scripted adb, the shared cancel flag, a fresh_link that
// counts its calls, and an emit that records stage and text under a mutex, since workers may run
// on other threads.
class Flows : public ::testing::Test {
 protected:
  SetupFlow flow(AdbTimings timings = fast()) {
    SetupFlow f;
    f.adb = tools.adb();
    f.cancel = cancel;
    f.fresh_link = [this] {
      ++links;
      return FLOW_LINK;
    };
    f.emit = [this](std::string_view stage, const std::string& text) {
      std::lock_guard lock(mutex);
      events.emplace_back(std::string(stage), text);
    };
    f.timings = timings;
    return f;
  }
  // Short polls keep the tests quick; both limits are far away, so only tests that lower them see
  // time-outs.
  static AdbTimings fast() {
    AdbTimings t;
    t.usb_poll = 10ms;
    t.wifi_poll = 10ms;
    t.discovery_limit = 20s;
    t.connect_limit = 20s;
    return t;
  }
  // Returns a copy taken under the lock, so checks never race a worker that is still emitting.
  std::vector<Event> got() {
    std::lock_guard lock(mutex);
    return events;
  }
  // Runs the Wi-Fi flow to its end.
  void run_wifi(AdbTimings timings = fast()) { wifi_setup_worker(flow(timings), SERVICE, PASSWORD, hint); }

  test::ToolStandIns tools;
  // A shared_ptr, so flow copies handed to worker threads see the flag the test raises.
  CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  SharedHint hint = std::make_shared<rt::Guarded<PairHint>>();
  std::mutex mutex;
  std::vector<Event> events;
  int links = 0;
};

std::string flow_pair_arg(const std::string& link) { return "--pair '" + link + "'"; }

// ---------------------------------------------------------------- USB

TEST_F(Flows, UsbTakesTheFirstReadyUsbDevice) {
  // Choice order: ready before unauthorized, other serials before emulators, otherwise adb's
  // order; address and mDNS-name entries are never taken, even when ready.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> devices;
    std::string taken;
  } cases[] = {
      {"unauthorized and ready: the ready one at once", {{"ABC", "unauthorized"}, {"R58M123", "device"}}, "R58M123"},
      {"emulators come after the others", {{"emulator-5554", "device"}, {"R58M123", "device"}}, "R58M123"},
      {"adb's order otherwise", {{"B2", "device"}, {"A1", "device"}}, "B2"},
      {"addresses and mDNS names are never taken",
       {{"192.168.1.5:5555", "device"}, {"adb-R58M123-abc._adb-tls-connect._tcp", "device"}, {"emulator-5556", "device"}},
       "emulator-5556"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ToolStandIns fresh;
    // A fresh ToolStandIns per case keeps argvs to this case's runs; events are cleared for the
    // same reason.
    fresh.set_rules(json::array({answer({"devices"}, test::devices_output(c.devices)), test::app_installed(c.taken)}));
    SetupFlow f = flow();
    f.adb = fresh.adb();
    events.clear();
    usb_setup_worker(f);
    EXPECT_EQ(fresh.argvs(), (std::vector<Argv>{{"devices"}, test::installed_check_argv(c.taken),
                                                test::reverse_argv(c.taken), test::grant_argv(c.taken),
                                                test::daemon_argv(c.taken, flow_pair_arg(FLOW_LINK_LOOPBACK))}));
    // A USB start emits its progress line, then ends with a waiting event once the daemon runs.
    EXPECT_EQ(got(), (std::vector<Event>{{"progress", "正在启动手机服务…"}, {"waiting", "手机服务已启动，正在配对…"}}));
  }
}

TEST_F(Flows, UsbReportsOnlyChangesAndWaitsForTheDevice) {
  const std::string none = test::devices_output({});
  const std::string asking = test::devices_output({{"R58M123", "unauthorized"}, {"10.0.0.2:5555", "device"}});
  // seq answers successive devices runs in order: empty twice, a failing run, unauthorized plus an
  // address twice, empty again, then the device ready.
  tools.set_rules(json::array({
      json{{"argv", {"devices"}},
           {"seq", json::array({json{{"out", none}}, json{{"out", none}}, json{{"out", ""}, {"code", 1}},
                                json{{"out", asking}}, json{{"out", asking}}, json{{"out", none}},
                                json{{"out", test::devices_output({{"R58M123", "device"}})}}})}},
      answer(test::reverse_argv("R58M123"), "", 1, "adb: error: closed\n"),
      test::app_installed("R58M123"),
  }));
  usb_setup_worker(flow());
  // Only changes are reported: repeated empty listings and the failed run add nothing, the
  // repeated unauthorized listing does not repeat the prompt, and the ready address never counts
  // as a USB device.
  EXPECT_EQ(got(), (std::vector<Event>{{"progress", "等待手机通过 USB 连接…"},
                                       {"progress", "请在手机上点「允许 USB 调试」"},
                                       {"progress", "等待手机通过 USB 连接…"},
                                       {"progress", "正在启动手机服务…"},
                                       {"waiting", "手机服务已启动，正在配对…"}}));
  auto runs = tools.argvs();
  // Seven listings, then check, reverse, grant and daemon: eleven runs.
  ASSERT_EQ(runs.size(), 11u);
  // The reverse failed: the link went out unchanged.
  EXPECT_EQ(runs.back(), test::daemon_argv("R58M123", flow_pair_arg(FLOW_LINK)));
  // fresh_link is asked once, for the one start, not on every poll.
  EXPECT_EQ(links, 1);
}

TEST_F(Flows, UsbFailureIsReportedAndEndsTheFlow) {
  tools.set_rules(json::array({answer({"devices"}, test::devices_output({{"R58M123", "device"}})),
                               test::app_missing("R58M123")}));
  usb_setup_worker(flow());
  // A failed start reports only an error event with the check's message.
  EXPECT_EQ(got(), (std::vector<Event>{{"error", "手机上还没有安装 Zelto。请回到第 1 步扫码安装，再重试。"}}));
}

TEST_F(Flows, UsbEndsSilentlyOnceCancelled) {
  tools.set_rules(json::array({answer({"devices"}, test::devices_output({}))}));
  // The worker gets a copy of the flow; its cancel points at the fixture's flag.
  std::thread worker([f = flow()] { usb_setup_worker(f); });
  // Three recorded listings prove the worker is polling before the flag is raised.
  ASSERT_TRUE(tools.wait_runs(3));
  *cancel = true;
  worker.join();
  EXPECT_EQ(got(), (std::vector<Event>{{"progress", "等待手机通过 USB 连接…"}}));
  std::size_t runs = tools.runs().size();
  // A pause after join checks that no run starts once the worker has returned.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(tools.runs().size(), runs);

  // Raised before the first pass: not even a listing.
  test::ToolStandIns fresh;
  // cancel is still true here, so the worker returns before its first listing.
  SetupFlow f = flow();
  f.adb = fresh.adb();
  usb_setup_worker(f);
  EXPECT_TRUE(fresh.runs().empty());
}

// ---------------------------------------------------------------- Wi-Fi

json pair_ok(const std::string& addr) {
  // The rule names the expected standard input, the password and a line feed, and prints adb's
  // success line with a guid.
  return json{{"argv", {"pair", addr}},
              {"stdin", PASSWORD + "\n"},
              {"out", "Enter pairing code: Successfully paired to " + addr + " [guid=adb-R58M123-abc]\n"}};
}
json pair_refused(const std::string& addr) {
  // Status 1 with adb's failure line on the error stream; the flow reports that line, trimmed, as
  // its error.
  return answer({"pair", addr}, "Enter pairing code: ", 1, "Failed: Wrong password or connection was dropped.\n");
}

TEST_F(Flows, WifiPairsFromMdnsAndConnectsThroughMdns) {
  const std::string pair_addr = "192.168.1.5:41000", connect_addr = "192.168.1.5:37123";
  // Listings arrive in order: other names or the connect type only, then SERVICE's pairing record,
  // then connect records, where the one named by the pair output's guid is chosen over adb-X.
  tools.set_rules(json::array({
      json{{"argv", {"mdns", "services"}},
           {"seq", json::array({
                       json{{"out", test::mdns_output({{"kelvornad-other-zzzzzz", "_adb-tls-pairing._tcp", "192.168.1.9:1"},
                                                       {SERVICE, "_adb-tls-connect._tcp", "192.168.1.8:2"}})}},
                       json{{"out", test::mdns_output({{SERVICE, "_adb-tls-pairing._tcp", pair_addr}})}},
                       json{{"out", test::mdns_output({{"adb-X", "_adb-tls-connect._tcp", "192.168.1.50:9"},
                                                       {"adb-R58M123-abc", "_adb-tls-connect._tcp", connect_addr}})}},
                   })}},
      pair_ok(pair_addr),
      answer({"connect", connect_addr}, "connected to " + connect_addr + "\n"),
      test::app_installed(connect_addr),
  }));
  run_wifi();
  // After pairing, devices is listed once, then mDNS is read again for the connect address; no
  // reverse runs over Wi-Fi, so the daemon gets FLOW_LINK unchanged.
  EXPECT_EQ(tools.argvs(),
            (std::vector<Argv>{{"start-server"},
                               {"mdns", "services"},
                               {"mdns", "services"},
                               {"pair", pair_addr},
                               {"devices"},
                               {"mdns", "services"},
                               {"connect", connect_addr},
                               test::installed_check_argv(connect_addr),
                               test::grant_argv(connect_addr),
                               test::daemon_argv(connect_addr, flow_pair_arg(FLOW_LINK))}));
  EXPECT_EQ(got(), (std::vector<Event>{{"progress", "已发现手机，正在配对…"},
                                       {"progress", "配对成功，正在连接…"},
                                       {"progress", "正在启动手机服务…"},
                                       {"waiting", "手机服务已启动，正在配对…"}}));
  // The password went to adb's prompt only.
  for (const auto& run : tools.runs()) {
    for (const auto& a : run.argv) EXPECT_EQ(a.find(PASSWORD), std::string::npos) << a;
    EXPECT_EQ(run.input, run.argv[0] == "pair" ? PASSWORD + "\n" : "");
  }
}

TEST_F(Flows, WifiTakesAReadyDeviceOfThePairedHost) {
  const std::string pair_addr = "192.168.1.5:41000";
  // A hint with the pairing address skips discovery: pair follows start-server directly.
  hint->set(PairHint{pair_addr, std::nullopt});
  tools.set_rules(json::array({
      pair_ok(pair_addr),
      answer({"devices"}, test::devices_output({{"192.168.1.50:5555", "device"}, {"R58M123", "device"},
                                                {"192.168.1.5:37123", "device"}})),
      test::app_installed("192.168.1.5:37123"),
  }));
  run_wifi();
  EXPECT_EQ(tools.argvs(), (std::vector<Argv>{{"start-server"},
                                              {"pair", pair_addr},
                                              {"devices"},
                                              test::installed_check_argv("192.168.1.5:37123"),
                                              test::grant_argv("192.168.1.5:37123"),
                                              test::daemon_argv("192.168.1.5:37123", flow_pair_arg(FLOW_LINK))}));
}

TEST_F(Flows, WifiConnectsToTheHintOfThePairedHostOnly) {
  // The phone that paired announced its connect port: it is used.
  hint->set(PairHint{"192.168.1.5:41000", "192.168.1.5:37123"});
  tools.set_rules(json::array({pair_ok("192.168.1.5:41000"),
                               answer({"connect", "192.168.1.5:37123"}, "already connected to 192.168.1.5:37123\n"),
                               test::app_installed("192.168.1.5:37123")}));
  run_wifi();
  // Index 3 follows start-server, pair and devices.
  EXPECT_EQ(tools.argvs().at(3), (Argv{"connect", "192.168.1.5:37123"}));
  EXPECT_EQ(got().back(), (Event{"waiting", "手机服务已启动，正在配对…"}));

  // Another host's connect port, announced under the same name after the
  // pairing, is never connected to.
  test::ToolStandIns fresh;
  // The catch-all connect rule would answer any address, so any connect run at all would show in
  // argvs.
  fresh.set_rules(json::array({json{{"argv", {"pair", "192.168.1.5:41000"}},
                                    {"stdin", PASSWORD + "\n"},
                                    {"out", "Enter pairing code: Successfully paired to 192.168.1.5:41000\n"}},
                               answer({"connect", "**"}, "connected to somewhere\n")}));
  hint->set(PairHint{"192.168.1.5:41000", std::nullopt});
  std::thread hijack([&] {
    // After three runs the hint is replaced with another host's addresses, which must not be
    // connected to.
    if (fresh.wait_runs(3)) hint->set(PairHint{"192.168.1.66:41000", "192.168.1.66:5555"});
  });
  AdbTimings t = fast();
  // A 2 s connect limit ends the flow with the connect error instead of waiting 20 s.
  t.connect_limit = 2s;
  SetupFlow f = flow(t);
  f.adb = fresh.adb();
  events.clear();
  wifi_setup_worker(f, SERVICE, PASSWORD, hint);
  hijack.join();
  for (const auto& argv : fresh.argvs()) EXPECT_NE(argv.at(0), "connect") << argv.at(1);
  EXPECT_EQ(got().back(), (Event{"error", "配对成功但无法连接手机，请确认「无线调试」仍处于开启状态。"}));
}

TEST_F(Flows, WifiPairingFailures) {
  const std::string addr = "192.168.1.5:41000";
  struct Case {
    const char* name;
    json rule;
    std::string error;
  } cases[] = {
      {"wrong password", pair_refused(addr), "Failed: Wrong password or connection was dropped."},
      {"an error with status 0", answer({"pair", addr}, "Enter pairing code: ", 0, "error: protocol fault\n"),
       "配对失败：error: protocol fault"},
      {"nothing said", answer({"pair", addr}, "", 0), "配对失败："},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ToolStandIns fresh;
    fresh.set_rules(json::array({c.rule}));
    // The hint skips discovery, so pair is the last run after start-server.
    hint->set(PairHint{addr, std::nullopt});
    SetupFlow f = flow();
    f.adb = fresh.adb();
    events.clear();
    wifi_setup_worker(f, SERVICE, PASSWORD, hint);
    EXPECT_EQ(got(), (std::vector<Event>{{"progress", "已发现手机，正在配对…"}, {"error", c.error}}));
    EXPECT_EQ(fresh.argvs().back(), (Argv{"pair", addr}));
  }
}

TEST_F(Flows, WifiLimits) {
  AdbTimings t = fast();
  // With no rules and a 200 ms discovery limit, listings find nothing until the limit passes.
  t.discovery_limit = 200ms;
  run_wifi(t);
  EXPECT_EQ(got(), (std::vector<Event>{{"error", "等待超时：没有发现扫码的手机。请确认手机和电脑在同一网络。"}}));
  // start-server, then only looks at mDNS until the limit.
  auto looks = tools.argvs();
  ASSERT_GE(looks.size(), 2u);
  EXPECT_EQ(looks[0], (Argv{"start-server"}));
  for (std::size_t i = 1; i < looks.size(); ++i) EXPECT_EQ(looks[i], (Argv{"mdns", "services"}));

  test::ToolStandIns fresh;
  fresh.set_rules(json::array({pair_ok("192.168.1.5:41000"),
                               answer({"mdns", "services"},
                                      test::mdns_output({{"adb-Y", "_adb-tls-connect._tcp", "192.168.1.55:1"}})),
                               answer({"devices"}, test::devices_output({{"192.168.1.55:1", "device"}}))}));
  hint->set(PairHint{"192.168.1.5:41000", std::nullopt});
  t.connect_limit = 200ms;
  SetupFlow f = flow(t);
  f.adb = fresh.adb();
  events.clear();
  wifi_setup_worker(f, SERVICE, PASSWORD, hint);
  EXPECT_EQ(got().back(), (Event{"error", "配对成功但无法连接手机，请确认「无线调试」仍处于开启状态。"}));
  for (const auto& argv : fresh.argvs()) EXPECT_NE(argv.at(0), "connect");
}

TEST_F(Flows, WifiCancelledSaysNothing) {
  std::thread worker([f = flow()] {
    // A hint without any address keeps the flow in discovery until the flag is raised.
    wifi_setup_worker(f, SERVICE, PASSWORD, std::make_shared<rt::Guarded<PairHint>>());
  });
  ASSERT_TRUE(tools.wait_runs(3));
  *cancel = true;
  worker.join();
  // Cancelled during discovery, the flow emits nothing, not even an error.
  EXPECT_TRUE(got().empty());

  // Cancelled during the pairing: its failure is kept quiet too.
  test::ToolStandIns fresh;
  fresh.set_rules(json::array({pair_refused("192.168.1.5:41000")}));
  hint->set(PairHint{"192.168.1.5:41000", std::nullopt});
  *cancel = false;
  SetupFlow f = flow();
  f.adb = fresh.adb();
  // This emit raises cancel on the first event, so the refused pairing that follows happens while
  // cancelled and must not be reported.
  f.emit = [this](std::string_view stage, const std::string& text) {
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(stage), text);
    *cancel = true;  // the next flow starts as the first reports
  };
  wifi_setup_worker(f, SERVICE, PASSWORD, hint);
  EXPECT_EQ(got(), (std::vector<Event>{{"progress", "已发现手机，正在配对…"}}));
}

// ---------------------------------------------------------------- command line

TEST_F(Flows, CommandLineLines) {
  tools.set_rules(json::array({test::app_installed("R58M123")}));
  std::vector<std::string> lines;
  auto sink = [&](const std::string& l) { lines.push_back(l); };
  // cli_setup_worker runs the start with the reverse and writes prefixed lines: the progress line,
  // then "serial: ok".
  cli_setup_worker(tools.adb(), "R58M123", [] { return FLOW_LINK; }, sink);
  EXPECT_EQ(lines, (std::vector<std::string>{"[setup-adb] 正在启动手机服务…", "[setup-adb] R58M123: ok"}));
  EXPECT_EQ(tools.argvs(), (std::vector<Argv>{test::installed_check_argv("R58M123"), test::reverse_argv("R58M123"),
                                              test::grant_argv("R58M123"),
                                              test::daemon_argv("R58M123", flow_pair_arg(FLOW_LINK_LOOPBACK))}));

  lines.clear();
  test::ToolStandIns fresh;
  fresh.set_rules(json::array({test::app_installed("R58M123"),
                               answer(test::daemon_argv("R58M123", flow_pair_arg(FLOW_LINK_LOOPBACK)), "", 1, "boom \"x\"\n")}));
  cli_setup_worker(fresh.adb(), "R58M123", [] { return FLOW_LINK; }, sink);
  // The daemon's failure text is trimmed and written as a quoted string with its inner quotes
  // escaped.
  EXPECT_EQ(lines.back(), "[setup-adb] R58M123: \"boom \\\"x\\\"\"");

  lines.clear();
  bool linked = false;
  // Given a string in place of the adb path, the worker reports it quoted as the serial's result
  // and never asks for a link.
  cli_setup_worker(std::string("找不到 adb"), "R58M123", [&] {
    linked = true;
    return FLOW_LINK;
  }, sink);
  EXPECT_EQ(lines, (std::vector<std::string>{"[setup-adb] R58M123: \"找不到 adb\""}));
  EXPECT_FALSE(linked);
}

}  // namespace
}  // namespace zelto::adb
