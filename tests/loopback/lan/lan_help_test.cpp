// The LAN scan finding a listening engine (and not a silent listener beside
// it), the scan of no network, and the diagnostics summary with its hints.
#include <condition_variable>
#include <mutex>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/lan/lan_help.hpp"
#include "core/lan/probe.hpp"
#include "core/json/writer.hpp"
#include "tests/support/engine_harness.hpp"

using namespace zelto;
using namespace zelto::test;
using namespace std::chrono_literals;

namespace {

lan::LocalNet local_net(const std::string& name, const std::string& addr) {
  return lan::LocalNet{name, addr, "255.255.255.0", addr.substr(0, addr.rfind('.')) + ".255", 24};
}

// A listener that accepts and never answers.
struct SilentListener {
  // The kernel completes TCP handshakes into the backlog of 8 even though nothing here accepts, so
  // a connect to this address succeeds but no byte ever comes back; a failed bind or listen throws
  // Error, and the destructor closes the socket.
  explicit SilentListener(const std::string& ip, std::uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 8) != 0)
      throw Error("cannot listen on " + ip);
  }
  ~SilentListener() { ::close(fd); }
  int fd = -1;
};

// Gathers every value handed to the callback under the mutex; the lambda captures this, so the
// object has to stay alive while a scan can still call it.
struct ScanReports {
  std::mutex m;
  std::condition_variable cv;
  std::vector<json::Value> got;
  std::function<void(json::Value)> callback() {
    return [this](json::Value v) {
      std::lock_guard lock(m);
      got.push_back(std::move(v));
      cv.notify_all();
    };
  }
  std::optional<json::Value> wait(Millis limit) {
    std::unique_lock lock(m);
    // wait_for with a predicate returns false only when the limit runs out and got is still empty;
    // otherwise the first report is returned and any later ones are left in got.
    if (!cv.wait_for(lock, limit, [&] { return !got.empty(); })) return std::nullopt;
    return got.front();
  }
};

}  // namespace

TEST(LanScan, ReportsTheListeningEngineOnly) {
  EngineHarness h([](EngineOptions& o) { o.bind_address = "127.77.1.20"; });
  SilentListener silent("127.77.1.30", h.port());
  const std::uint16_t port = h.port();
  lan::LanScanner scanner([] { return std::vector<lan::LocalNet>{local_net("eth-test", "127.77.1.9")}; },
                          [port](const lan::Ipv4& a) { return lan::probe_host(a, port); });
  ScanReports reports;
  scanner.start(reports.callback());
  std::optional<json::Value> got = reports.wait(120s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (json::Value{{"hosts", {"127.77.1.20"}}}));
}

// This PC's own engine answers on every network it scans: it is no other PC,
// whether or not its address is one the pages are told of.
TEST(LanScan, LeavesThisPcsOwnAddressesOut) {
  lan::LanScanner scanner(
      [] {
        return std::vector<lan::LocalNet>{local_net("docker0", "10.9.8.1"), local_net("wlan0", "10.7.7.21"),
                                          local_net("wlan0", "10.7.7.22")};
      },
      [](const lan::Ipv4& a) {
        const std::string t = a.to_string();
        return t == "10.9.8.1" || t == "10.9.8.2" || t == "10.7.7.21" || t == "10.7.7.22" || t == "10.7.7.30";
      });
  ScanReports reports;
  scanner.start(reports.callback());
  std::optional<json::Value> got = reports.wait(60s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (json::Value{{"hosts", {"10.7.7.30", "10.9.8.2"}}}));
}

TEST(LanScan, NoNetworkReportsAnEmptyListAtOnce) {
  // Atomic because the probe may be called from the scanner's own thread while this thread reads
  // the count.
  std::atomic<int> probes{0};
  lan::LanScanner scanner([] { return std::vector<lan::LocalNet>{}; },
                          [&probes](const lan::Ipv4&) {
                            ++probes;
                            return true;
                          });
  ScanReports reports;
  scanner.start(reports.callback());
  std::optional<json::Value> got = reports.wait(10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (json::Value{{"hosts", json::Value::array()}}));
  // Zero probes shows that an empty network list sweeps no address before the empty result is
  // sent.
  EXPECT_EQ(probes.load(), 0);
}

// The progress starts at nothing done, only grows, reaches every address
// and comes before the result.
TEST(LanScan, TellsItsProgressBeforeItsResult) {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<std::string, json::Value>> told;
  auto tell = [&](const char* kind) {
    return [&, kind](json::Value v) {
      std::lock_guard lock(m);
      told.emplace_back(kind, std::move(v));
      cv.notify_all();
    };
  };
  // Every probe ends a progress period: each one is told.
  lan::LanScanner scanner([] { return std::vector<lan::LocalNet>{local_net("eth-test", "10.1.2.3")}; },
                          [](const lan::Ipv4& a) { return a.to_string() == "10.1.2.200"; }, 0ms);
  // The result callback is the first argument and the progress callback the second.
  scanner.start(tell("result"), tell("progress"));
  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return !told.empty() && told.back().first == "result"; }));
  // One opening report of done 0, then one per address of the /24 (.1 to .254, leaving out network
  // and broadcast), then the result: 1 + 254 + 1 = 256.
  ASSERT_EQ(told.size(), 1u + 1u + 254u);
  EXPECT_EQ(told.front().second, (json::Value{{"done", 0}, {"total", 254}}));
  // Each report between the first and the last must be progress whose done equals its index, so
  // the count rises by exactly one per probe up to 254.
  for (std::size_t i = 1; i + 1 < told.size(); ++i) {
    ASSERT_EQ(told[i].first, "progress") << i;
    EXPECT_EQ(told[i].second, (json::Value{{"done", i}, {"total", 254}})) << i;
  }
  EXPECT_EQ(told.back().second, (json::Value{{"hosts", {"10.1.2.200"}}}));
}

TEST(LanScan, ProgressWithoutANetworkIsNothingOfNothing) {
  ScanReports progress, result;
  lan::LanScanner scanner([] { return std::vector<lan::LocalNet>{}; }, [](const lan::Ipv4&) { return true; });
  scanner.start(result.callback(), progress.callback());
  ASSERT_TRUE(result.wait(10s));
  // Reading got without the lock relies on the progress report having arrived before the result,
  // as the previous test requires.
  EXPECT_EQ(progress.got, (std::vector<json::Value>{json::Value{{"done", 0}, {"total", 0}}}));
}

// Every scan sends its own report, also when the one before has ended and
// its thread is joined by the next start.
TEST(LanScan, EachScanReportsOnItsOwn) {
  // With no networks every scan reports at once, so the count in each round shows whether that
  // start sent its own report.
  lan::LanScanner scanner([] { return std::vector<lan::LocalNet>{}; }, [](const lan::Ipv4&) { return false; });
  std::mutex m;
  std::condition_variable cv;
  int reports = 0;
  auto count = [&](json::Value) {
    std::lock_guard lock(m);
    ++reports;
    cv.notify_all();
  };
  for (int i = 1; i <= 3; ++i) {
    scanner.start(count);
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return reports == i; })) << i;
  }
  // The second start can come while the first scan is still running; a total of 5 shows that
  // neither report is lost.
  scanner.start(count);
  scanner.start(count);
  std::unique_lock lock(m);
  EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return reports == 5; }));
}

TEST(LanDiagnostics, SummaryAndHints) {
  // Expected hint texts, in the order they must appear in the hints array.
  const std::string no_interface = "没有检测到可用的 IPv4 局域网接口，请先连接 Wi-Fi 或热点。";
  const std::string no_engine = "本机 Zelto 引擎没有回应探测，请检查端口是否被占用。";
  const std::string nobody_online =
      "当前没有在线设备；请确认对方已启动 Zelto，并在防火墙放行 TCP 53317 和 UDP 53317、53319"
      "（ufw：sudo ufw allow 53317/tcp && sudo ufw allow 53317/udp && sudo ufw allow 53319/udp；"
      "firewalld：sudo firewall-cmd --permanent --add-port=53317/tcp --add-port=53317/udp "
      "--add-port=53319/udp && sudo firewall-cmd --reload）。";
  const std::string still_nothing = "仍然发现不了时，确认路由器未开启 AP/客户端隔离，或尝试手动扫描本网段。";

  // Nothing works: hints 1, 2 and 3.
  lan::DiagnosticsInput bad;
  // Null name and null cloud_device, no networks, and self_probe left at its default, which the
  // expected object shows as false; discoveryPort is 53319 here whatever the listening port is.
  bad.snapshot = json::Value{{"name", nullptr}, {"settings", {{"cloud_device", nullptr}}}};
  bad.listening_port = 53317;
  const json::Value worst = lan::diagnostics_object(bad);
  EXPECT_EQ(worst, (json::Value{{"supported", true},
                                {"deviceName", nullptr},
                                {"listeningPort", 53317},
                                {"discoveryPort", 53319},
                                {"selfProbe", false},
                                {"interfaces", json::Value::array()},
                                {"peers", json::Value::array()},
                                {"onlineCount", 0},
                                {"discoveryRunning", false},
                                {"foundCount", 0},
                                {"cloudBound", false},
                                {"hints", {no_interface, no_engine, nobody_online}}}));
  // Sorted keys put "cloudBound" first, and since the compact text begins with '{' its quoted key
  // starts at offset 1.
  EXPECT_EQ(json::to_compact(worst).find("\"cloudBound\""), 1u);  // keys sorted

  // Everything works: hint 4 only.
  lan::DiagnosticsInput good;
  // Only p1 has connected true, so onlineCount is 1.
  good.snapshot = json::Value{{"name", "书房电脑"},
                              {"peers", {{{"id", "p1"}, {"connected", true}}, {{"id", "p2"}, {"connected", false}}}},
                              {"settings", {{"cloud_device", {{"id", "c"}}}}}};
  good.listening_port = 6000;
  good.self_probe = true;
  good.networks = {local_net("wlan0", "192.168.1.37")};
  good.discovery_running = true;
  good.found_count = 2;
  const json::Value best = lan::diagnostics_object(good);
  // With an interface, a self probe that answered and a peer online, only the last hint remains.
  EXPECT_EQ(best["hints"], (json::Value{still_nothing}));
  EXPECT_EQ(best["deviceName"], "书房电脑");
  EXPECT_EQ(best["onlineCount"], 1);
  EXPECT_EQ(best["peers"], good.snapshot["peers"]);
  EXPECT_EQ(best["interfaces"], (json::Value::array({json::Value{{"name", "wlan0"},
                                                                  {"ip", "192.168.1.37"},
                                                                  {"prefix", 24},
                                                                  {"netmask", "255.255.255.0"},
                                                                  {"broadcast", "192.168.1.255"}}})));
  EXPECT_EQ(best["discoveryRunning"], true);
  EXPECT_EQ(best["foundCount"], 2);
  EXPECT_EQ(best["cloudBound"], true);
  EXPECT_EQ(best["listeningPort"], 6000);

  // Docker's and libvirt's bridges alone are no network: hint 1 again, not hint 4.
  lan::DiagnosticsInput bridges = good;
  // Only docker0 and virbr0 bridges: they are not counted as a usable network, so the no_interface
  // hint comes back.
  bridges.networks = {local_net("docker0", "172.17.0.1"), local_net("virbr0", "192.168.122.1")};
  EXPECT_EQ(lan::diagnostics_object(bridges)["hints"], (json::Value{no_interface}));
  EXPECT_EQ(lan::diagnostics_object(bridges)["interfaces"].size(), 2u);  // still shown as they are
  // Adding a real wlan0 interface removes no_interface again.
  bridges.networks.push_back(local_net("wlan0", "192.168.1.37"));
  EXPECT_EQ(lan::diagnostics_object(bridges)["hints"], (json::Value{still_nothing}));

  // Only a boolean true counts as online.
  lan::DiagnosticsInput odd = good;
  // A string "true", an integer 1, a missing key and a peer that is not an object are each left
  // out of onlineCount.
  odd.snapshot["peers"] = {{{"connected", "true"}}, {{"connected", 1}}, {{"id", "x"}}, "not an object"};
  EXPECT_EQ(lan::diagnostics_object(odd)["onlineCount"], 0);
  // nobody_online now comes before still_nothing, which stays because an interface and the self
  // probe are still present.
  EXPECT_EQ(lan::diagnostics_object(odd)["hints"], (json::Value{nobody_online, still_nothing}));
}
