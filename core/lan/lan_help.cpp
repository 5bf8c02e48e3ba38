/*
 * Runs background LAN scans and builds the diagnostics summary. Each start call spawns a thread
 * that lists the networks, counts the addresses to probe, wraps the prober to count finished
 * probes and throttle progress, runs scan_subnets, and reports the answering hosts minus this PC's
 * own addresses. Finished scan threads are joined at the next start. The destructor raises the
 * shared stop flag and then joins every thread under the same mutex. diagnostics_object reads
 * name, peers and settings from the snapshot, skips any missing or wrongly typed field, and adds
 * hints according to the state it found.
 */
#include "core/lan/lan_help.hpp"

#include <algorithm>

#include "core/lan/discovery.hpp"

namespace zelto::lan {

LanScanner::LanScanner(NetworkList networks, Prober prober, std::chrono::milliseconds progress_every)
    : networks_(std::move(networks)), prober_(std::move(prober)), progress_every_(progress_every) {}

LanScanner::~LanScanner() {
  // Set before taking the lock so that running scans end after their current probe instead of
  // finishing whole scans while the join waits.
  stop_ = true;
  std::lock_guard lock(m_);
  for (Running& r : threads_)
    if (r.thread.joinable()) r.thread.join();
}

void LanScanner::start(Report report, Report progress) {
  // stop_ is one flag for all scans, so clearing it here also lets an older scan that is still
  // running go on.
  stop_ = false;
  std::lock_guard lock(m_);
  // Scans that have ended are joined here, so their threads do not pile up.
  std::erase_if(threads_, [](Running& r) {
    // done is the thread's last write, so a thread marked done is at its end and joining it here
    // does not wait for a scan.
    if (!r.done->load()) return false;
    r.thread.join();
    return true;
  });
  // Held through a shared_ptr so the flag the thread writes stays at one address while threads_
  // grows and moves its Running entries.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread t([this, done, report = std::move(report), progress = std::move(progress)] {
    // With no network source the list is empty: total is 0, no worker runs, and the report carries
    // no hosts.
    const std::vector<LocalNet> networks = networks_ ? networks_() : std::vector<LocalNet>{};
    // total counts the same addresses scan_subnets probes; for example, two networks in different
    // /24s give 508.
    const std::size_t total = scan_addresses(networks).size();
    // Probes end on every worker; one at a time tells, so the counts only grow.
    std::mutex told_m;
    std::size_t probed = 0;
    auto told_at = std::chrono::steady_clock::now();
    if (progress) progress(json::Value{{"done", 0}, {"total", total}});
    // A prober that throws counts as not answering. When stop ends the scan early, probed stays
    // below total.
    Prober counted = [&](const Ipv4& address) {
      bool answered = false;
      try {
        answered = prober_(address);
      } catch (const std::exception&) {
      }
      std::lock_guard lock(told_m);
      ++probed;
      const auto now = std::chrono::steady_clock::now();
      // Throttled by time alone: with 500 ms, probes ending 100 ms and 600 ms after the start
      // report only the second. The last count is sent only if it is due; the report marks the
      // end.
      if (progress && now - told_at >= progress_every_) {
        told_at = now;
        progress(json::Value{{"done", probed}, {"total", total}});
      }
      return answered;
    };
    std::vector<std::string> hosts;
    try {
      hosts = scan_subnets(networks, stop_, counted);
    } catch (const std::exception&) {
      // No worker thread could be started: the page still hears the scan end.
    }
    // This PC's own engine answers on each of its networks: it is no other PC.
    std::erase_if(hosts, [&](const std::string& host) {
      // Texts are compared exactly. erase_if keeps the remaining hosts in their sorted order.
      return std::any_of(networks.begin(), networks.end(), [&](const LocalNet& n) { return n.addr == host; });
    });
    if (report) report(json::Value{{"hosts", hosts}});
    *done = true;
  });
  // Stored under the lock, so the destructor also joins a scan that is still running.
  threads_.push_back(Running{std::move(t), std::move(done)});
}

json::Value diagnostics_object(const DiagnosticsInput& in) {
  const json::Value& snap = in.snapshot;
  json::Value out = json::Value::object();
  out["supported"] = true;
  auto name = snap.is_object() ? snap.find("name") : snap.end();
  // A name that is absent or not a string becomes JSON null.
  out["deviceName"] = (snap.is_object() && name != snap.end() && name->is_string()) ? *name : json::Value(nullptr);
  out["listeningPort"] = in.listening_port;
  out["discoveryPort"] = DISCOVERY_PORT;
  out["selfProbe"] = in.self_probe;

  json::Value interfaces = json::Value::array();
  for (const LocalNet& n : in.networks)
    interfaces.push_back(json::Value{
        {"name", n.name}, {"ip", n.addr}, {"prefix", n.prefix}, {"netmask", n.netmask}, {"broadcast", n.broadcast}});
  out["interfaces"] = interfaces;

  json::Value peers = json::Value::array();
  if (snap.is_object()) {
    auto p = snap.find("peers");
    // peers is copied as it is, entries of any type included, while only object entries are
    // counted below.
    if (p != snap.end() && p->is_array()) peers = *p;
  }
  std::size_t online = 0;
  for (const json::Value& peer : peers) {
    if (!peer.is_object()) continue;
    auto c = peer.find("connected");
    // Only a boolean true counts.
    if (c != peer.end() && c->is_boolean() && c->get<bool>()) ++online;
  }
  out["peers"] = peers;
  out["onlineCount"] = online;
  out["discoveryRunning"] = in.discovery_running;
  out["foundCount"] = in.found_count;

  bool cloud = false;
  if (snap.is_object()) {
    auto s = snap.find("settings");
    if (s != snap.end() && s->is_object()) {
      auto c = s->find("cloud_device");
      // Any non-null cloud_device counts as bound, including an empty string or false.
      cloud = c != s->end() && !c->is_null();
    }
  }
  out["cloudBound"] = cloud;

  json::Value hints = json::Value::array();
  // Hints follow a fixed order: no network, no self-probe answer, no online peer, then the
  // isolation hint, which appears only when a real network exists.
  const bool lan = has_real_network(in.networks);
  if (!lan) hints.push_back("没有检测到可用的 IPv4 局域网接口，请先连接 Wi-Fi 或热点。");
  if (!in.self_probe) hints.push_back("本机 Zelto 引擎没有回应探测，请检查端口是否被占用。");
  // The ports the firewall must let in: the LAN port on TCP and UDP, discovery on UDP.
  if (online == 0)
    hints.push_back(
        "当前没有在线设备；请确认对方已启动 Zelto，并在防火墙放行 TCP 53317 和 UDP 53317、53319"
        "（ufw：sudo ufw allow 53317/tcp && sudo ufw allow 53317/udp && sudo ufw allow 53319/udp；"
        "firewalld：sudo firewall-cmd --permanent --add-port=53317/tcp --add-port=53317/udp "
        "--add-port=53319/udp && sudo firewall-cmd --reload）。");
  if (lan) hints.push_back("仍然发现不了时，确认路由器未开启 AP/客户端隔离，或尝试手动扫描本网段。");
  out["hints"] = hints;
  return out;
}

}  // namespace zelto::lan
