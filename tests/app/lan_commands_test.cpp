// The LAN pane's commands through the dispatcher: pairing another engine by
// code with the code shown as a page event, the scan and its event, discovery
// state, the diagnostics summary, and the hotspot on a fake.
#include <gtest/gtest.h>

#include <thread>

#include "app/commands/lan_commands.hpp"
#include "app/qr_svg.hpp"
#include "core/engine/pairing.hpp"
#include "core/lan/wifi_qr.hpp"
#include "platform/fake/fake_hotspot.hpp"
#include "tests/app/shell_app_fixture.hpp"

namespace zelto::app::testing {
namespace {

class LanCommands : public ShellApp {
 protected:
  // The empty network list is put into env in the constructor, which gtest runs before SetUp, so
  // it is already there when ShellApp::SetUp runs; later tests rely on it for the empty scan and
  // the empty interface list.
  LanCommands() { env["ZELTO_LAN_NETWORKS"] = "[]"; }
  void SetUp() override {
    ShellApp::SetUp();
    // The fake is installed before the commands are registered, so each test can set its info and
    // errors and then read its starts and calls.
    app->hotspot = hotspot;
    register_lan_commands(*app);
  }
  std::shared_ptr<platform::fake::FakeHotspot> hotspot = std::make_shared<platform::fake::FakeHotspot>();
};

TEST_F(LanCommands, PairsAnotherEngineShowingTheCode) {
  test::EngineHarness other;
  const std::string endpoint = "127.0.0.1:" + std::to_string(other.port());
  // The reply may come after dispatch_command returns, so the outcome goes into a shared slot that
  // the reply lambda keeps alive and the test polls.
  auto answer = std::make_shared<std::optional<ipc::Outcome>>();
  ipc::Call c;
  c.label = "main";
  c.command = "lan_pair";
  c.args = json::Value{{"addr", endpoint}};
  c.reply = [answer](ipc::Outcome o) { *answer = std::move(o); };
  app->dispatcher->dispatch_command(std::move(c));
  // The other engine sees the request with its code; the same code must reach this page as the
  // lanCode event, next to the address that was asked.
  const ev::PairRequest asked = other.wait_event<ev::PairRequest>(10s);
  ASSERT_TRUE(wait_events("lanCode"));
  EXPECT_EQ(events_named("lanCode")[0].payload, (json::Value{{"addr", endpoint}, {"code", asked.code}}));
  // Accepting on the other side completes the command, whose value then names the other engine's
  // device id and the address.
  answer_pair_request(*other.engine, asked.req, true);
  ASSERT_TRUE(fake.ui->drain_until([&] { return answer->has_value(); }, 30s));
  ASSERT_TRUE((*answer)->ok()) << (*answer)->error_text();
  EXPECT_EQ((*answer)->value()["id"], get_device_id(*other.engine));
  EXPECT_EQ((*answer)->value()["addr"], endpoint);

  // A refusal reaches the page as the command's error.
  auto refused = std::make_shared<std::optional<ipc::Outcome>>();
  ipc::Call again;
  again.label = "main";
  again.command = "lan_pair";
  again.args = json::Value{{"addr", endpoint}};
  again.reply = [refused](ipc::Outcome o) { *refused = std::move(o); };
  app->dispatcher->dispatch_command(std::move(again));
  // Each lan_pair call raises a new request on the other engine; refusing this one turns into the
  // fixed prefix plus the engine's reason.
  answer_pair_request(*other.engine, other.wait_event<ev::PairRequest>(10s).req, false);
  ASSERT_TRUE(fake.ui->drain_until([&] { return refused->has_value(); }, 30s));
  EXPECT_EQ((*refused)->error_text(), "配对失败：pairing rejected");
}

TEST_F(LanCommands, AnEmptyOrOwnAddressIsRefusedWithAText) {
  // Both an empty address and this engine's own loopback port are refused before any request goes
  // out.
  EXPECT_EQ(error_of("lan_pair", json::Value{{"addr", ""}}), "配对失败：没有填写对方电脑的地址");
  EXPECT_EQ(error_of("lan_pair", json::Value{{"addr", "127.0.0.1:" + std::to_string(harness.port())}}),
            "配对失败：这是本机的地址，请填写另一台电脑的地址");
  // Waiting 300ms without any event on the harness shows no request reached this engine.
  harness.expect_no_event(300ms);  // this PC was never asked
}

TEST_F(LanCommands, ScanWithoutNetworksReportsAnEmptyListAtOnce) {
  // The command answers at once with started, and the hosts come later as a page event.
  ipc::Outcome o = call("lan_scan");
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o.value(), (json::Value{{"ok", true}, {"started", true}}));
  ASSERT_TRUE(wait_events("lanScan"));
  EXPECT_EQ(events_named("lanScan")[0].payload, (json::Value{{"hosts", json::Value::array()}}));
  // Its progress came first: nothing of nothing.
  std::vector<std::string> order;
  for (const PageEvent& e : events())
    if (e.event.rfind("lanScan", 0) == 0) order.push_back(e.event + " " + e.payload.dump());
  EXPECT_EQ(order, (std::vector<std::string>{R"(lanScanProgress {"done":0,"total":0})", R"(lanScan {"hosts":[]})"}));
}

TEST_F(LanCommands, DiscoveryStateAndDiagnostics) {
  EXPECT_EQ(call("lan_state").value(), (json::Value{{"devices", json::Value::array()}, {"running", false}}));
  ipc::Outcome d = call("lan_diagnostics");
  ASSERT_TRUE(d.ok()) << d.error_text();
  const json::Value v = d.value();
  EXPECT_EQ(v["listeningPort"], harness.port());
  EXPECT_EQ(v["selfProbe"], true);  // this engine answers on 127.0.0.1
  EXPECT_EQ(v["interfaces"], json::Value::array());
  EXPECT_EQ(v["discoveryRunning"], false);
  EXPECT_EQ(v["foundCount"], 0);
  EXPECT_EQ(v["hints"], (json::Value{"没有检测到可用的 IPv4 局域网接口，请先连接 Wi-Fi 或热点。",
                                     "当前没有在线设备；请确认对方已启动 Zelto，并在防火墙放行 TCP 53317 和 UDP 53317、53319"
                                     "（ufw：sudo ufw allow 53317/tcp && sudo ufw allow 53317/udp && sudo ufw allow "
                                     "53319/udp；firewalld：sudo firewall-cmd --permanent --add-port=53317/tcp "
                                     "--add-port=53317/udp --add-port=53319/udp && sudo firewall-cmd --reload）。"}));
}

TEST_F(LanCommands, HotspotTurnedOnByTheProgramIsTurnedOffByIt) {
  // The info fields are SSID, pass phrase and whether it is on; ';' and ':' are picked so the QR
  // text must escape them with a backslash, as the WIFI: format needs.
  hotspot->info = {"书房;PC", "p:w", false};
  ipc::Outcome first = call("hotspot_start");
  ASSERT_TRUE(first.ok()) << first.error_text();
  EXPECT_EQ(first.value(),
            (json::Value{{"ssid", "书房;PC"}, {"svg", app::qr_svg("WIFI:T:WPA;S:书房\\;PC;P:p\\:w;;")}}));
  EXPECT_EQ(first.value().dump().find("p:w"), std::string::npos);  // the pass phrase only inside the QR code
  // The flag is set only because the hotspot was off before this start.
  EXPECT_TRUE(app->hotspot_started.load());
  ASSERT_TRUE(call("hotspot_start").ok());  // on already: not started again
  EXPECT_EQ(hotspot->starts, 1);
  EXPECT_TRUE(call("hotspot_stop").ok());
  EXPECT_FALSE(hotspot->info.on);
  // A second stop does nothing.
  hotspot->info.on = true;
  EXPECT_TRUE(call("hotspot_stop").ok());
  EXPECT_TRUE(hotspot->info.on);
}

TEST_F(LanCommands, HotspotOnBeforeIsLeftOn) {
  // Already on: start reads it but neither starts it nor takes ownership, so stop leaves it
  // running.
  hotspot->info = {"Net", "secret", true};
  ASSERT_TRUE(call("hotspot_start").ok());
  EXPECT_FALSE(app->hotspot_started.load());
  EXPECT_EQ(hotspot->starts, 0);
  EXPECT_TRUE(call("hotspot_stop").ok());
  EXPECT_TRUE(hotspot->info.on);
  EXPECT_EQ(std::count(hotspot->calls.begin(), hotspot->calls.end(), "stop"), 0);
}

TEST_F(LanCommands, HotspotFailuresReachThePageAndLeaveTheFlag) {
  // A manager error ends the start after the read alone.
  hotspot->manager_error = "电脑当前没有联网，无法开启移动热点";
  EXPECT_EQ(error_of("hotspot_start"), "电脑当前没有联网，无法开启移动热点");
  EXPECT_EQ(hotspot->calls, (std::vector<std::string>{"read"}));  // nothing started
  hotspot->manager_error.reset();
  // A failed start leaves the flag false, so the following stop sends no stop to the fake.
  hotspot->start_error = "开启热点失败";
  EXPECT_EQ(error_of("hotspot_start"), "开启热点失败");
  EXPECT_FALSE(app->hotspot_started.load());
  EXPECT_TRUE(call("hotspot_stop").ok());
  EXPECT_EQ(std::count(hotspot->calls.begin(), hotspot->calls.end(), "stop"), 0);
}

TEST(LanSeams, WithoutThemTheProgramsOwnValues) {
  // With an empty env every value falls back to the defaults checked below, and there is no engine
  // port.
  const LanSetup s = lan_setup_from_env(program::env_table({}));
  EXPECT_EQ(s.discovery.port, 53319);
  EXPECT_EQ(s.discovery.group, std::optional<std::string>("224.0.0.171"));
  EXPECT_EQ(s.discovery.receive_address, "0.0.0.0");
  EXPECT_EQ(s.discovery.send_address, "0.0.0.0");
  EXPECT_EQ(s.discovery.announced_port, 53317);
  EXPECT_EQ(s.scan_port, 53317);
  EXPECT_FALSE(engine_port_from_env(program::env_table({})));
}

TEST(LanSeams, MoveEverythingOntoLoopbackWithTheGroupOff) {
  // Every seam set at once: one loopback network and separate ports and addresses for discovery,
  // announcing and scanning.
  const LanSetup s = lan_setup_from_env(program::env_table({
      {"ZELTO_LAN_NETWORKS",
       R"([{"name":"lo-test","ip":"127.0.0.1","netmask":"255.0.0.0","broadcast":"127.0.0.3","prefix":8}])"},
      {"ZELTO_DISCOVERY_PORT", "40001"},
      {"ZELTO_DISCOVERY_BIND", "127.0.0.2"},
      {"ZELTO_DISCOVERY_SEND_FROM", "127.0.0.1"},
      {"ZELTO_ANNOUNCED_PORT", "40002"},
      {"ZELTO_SCAN_PORT", "40003"},
  }));
  EXPECT_EQ(s.networks(), (std::vector<lan::LocalNet>{{"lo-test", "127.0.0.1", "255.0.0.0", "127.0.0.3", 8}}));
  EXPECT_EQ(s.discovery.networks(), s.networks());
  EXPECT_EQ(s.discovery.port, 40001);
  // Under these settings the discovery group is empty.
  EXPECT_FALSE(s.discovery.group);
  EXPECT_EQ(s.discovery.receive_address, "127.0.0.2");
  EXPECT_EQ(s.discovery.send_address, "127.0.0.1");
  EXPECT_EQ(s.discovery.announced_port, 40002);
  EXPECT_EQ(s.scan_port, 40003);
  EXPECT_EQ(engine_port_from_env(program::env_table({{"ZELTO_ENGINE_PORT", "40004"}})), 40004);

  // A port that is no port is not used; a network list that is not a list is no network.
  for (const char* bad : {"", "70000", "-1", "12x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(engine_port_from_env(program::env_table({{"ZELTO_ENGINE_PORT", bad}})));
    EXPECT_EQ(lan_setup_from_env(program::env_table({{"ZELTO_SCAN_PORT", bad}})).scan_port, 53317);
  }
  // A JSON object in place of a list and text that is not JSON both give no networks.
  EXPECT_TRUE(lan_setup_from_env(program::env_table({{"ZELTO_LAN_NETWORKS", "{}"}})).networks().empty());
  EXPECT_TRUE(lan_setup_from_env(program::env_table({{"ZELTO_LAN_NETWORKS", "not json"}})).networks().empty());
}

}  // namespace
}  // namespace zelto::app::testing
