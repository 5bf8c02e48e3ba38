/*
 * Turns optional environment overrides into the LAN pane's setup and registers the pane's page
 * commands. lan_setup_from_env builds one network source that both discovery and the scanner read.
 * register_lan_commands makes one LanPane per App and shares it among the handlers. Handlers that
 * wait (pairing, diagnostics, the hotspot) run as coroutines that hold the engine, the pane or an
 * AppLink, never App, and every event back to the page goes through AppLink::run. The hotspot pair
 * shares App.hotspot_started: start sets it only for a hotspot that was off, and stop takes it
 * back to false before deciding.
 */
#include "app/commands/lan_commands.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/app.hpp"
#include "app/qr_svg.hpp"
#include "app/state.hpp"
#include "core/lan/lan_pair.hpp"
#include "core/lan/probe.hpp"
#include "core/lan/wifi_qr.hpp"
#include "core/rt/outside_places.hpp"

namespace zelto::app {

namespace {

// An absent value, or one above 65535, gives none: 65535 passes, while 65536 is refused rather
// than wrapped.
std::optional<std::uint16_t> port_value(const program::EnvLookup& env, const char* name) {
  std::optional<unsigned> value = program::env_unsigned(env, name);
  if (!value || *value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

// A missing key or a non-string value reads as the empty string, so a partly filled entry still
// yields an entry with blank fields.
std::string text_field(const json::Value& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The network list of the seam; entries that are not objects are skipped,
// and a text that is not a JSON list gives no network at all.
std::vector<lan::LocalNet> networks_from_json(const std::string& text) {
  std::vector<lan::LocalNet> out;
  json::Value list;
  try {
    list = json::parse(text);
  } catch (const std::exception&) {
    return out;
  }
  if (!list.is_array()) return out;
  for (const json::Value& e : list) {
    if (!e.is_object()) continue;
    lan::LocalNet n;
    n.name = text_field(e, "name");
    n.addr = text_field(e, "ip");
    n.netmask = text_field(e, "netmask");
    n.broadcast = text_field(e, "broadcast");
    // The prefix is kept only when it is an unsigned number of at most 32; a prefix of 33, a
    // negative one or a text leaves LocalNet's default in place, and the entry is still added.
    auto prefix = e.find("prefix");
    if (prefix != e.end() && prefix->is_number_unsigned() && prefix->get<std::uint64_t>() <= 32)
      n.prefix = static_cast<std::uint8_t>(prefix->get<std::uint64_t>());
    out.push_back(std::move(n));
  }
  return out;
}

// The adapter list of the seam's file: IPv4 entries {"name","ip","prefix"},
// read afresh on every call; a file that cannot be read or parsed is a list
// that cannot be read.
std::optional<std::vector<lan::IfAddr>> interfaces_from_file(const std::filesystem::path& file) {
  // A file that cannot be opened gives none, not an empty list, so a caller can tell an unreadable
  // seam from one that lists no adapters.
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  json::Value list;
  try {
    list = json::parse(text.str());
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!list.is_array()) return std::nullopt;
  std::vector<lan::IfAddr> out;
  for (const json::Value& e : list) {
    if (!e.is_object()) continue;
    auto prefix = e.find("prefix");
    // Unlike networks_from_json, an entry without a usable prefix is dropped entirely, because its
    // netmask cannot be derived.
    if (prefix == e.end() || !prefix->is_number_unsigned() || prefix->get<std::uint64_t>() > 32) continue;
    const auto bits = static_cast<std::uint8_t>(prefix->get<std::uint64_t>());
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t(0) << (32 - bits);
    // Every entry is IPv4 (AF_INET) and has no broadcast address.
    out.push_back(lan::IfAddr{text_field(e, "name"), AF_INET, text_field(e, "ip"),
                              boost::asio::ip::address_v4(mask).to_string(), std::nullopt, bits});
  }
  return out;
}

// The pairing waits on the other PC: the task holds the engine and the link,
// never App.
net::awaitable<ipc::Outcome> lan_pair_command(AppLink app, std::shared_ptr<Engine> engine, std::string addr) {
  // Each code the pairing shows is sent to the page as a "lanCode" event carrying the endpoint and
  // the code.
  lan::CodeShown show = [app](const std::string& endpoint, const std::string& code) {
    app.run([&](App& live) { live.emit("lanCode", json::Value{{"addr", endpoint}, {"code", code}}); });
  };
  // Any exception from the pairing becomes an error outcome with its text. The outcome is built
  // after the handler has ended, not inside it.
  std::optional<std::string> error;
  json::Value result;
  try {
    result = co_await lan::lan_pair(std::move(engine), std::move(addr), std::move(show));
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (error) co_return ipc::Outcome::error(*error);
  co_return ipc::Outcome(std::move(result));
}

net::awaitable<ipc::Outcome> lan_diagnostics_command(lan::DiagnosticsInput in, std::shared_ptr<LanPane> pane) {
  // The port is copied out so that the probe job carries only a number.
  const std::uint16_t port = in.listening_port;
  auto probe = [port] { return lan::probe_host(boost::asio::ip::make_address("127.0.0.1"), port); };
  // A connection to our own port: under a flood of connections it may wait.
  const rt::Place own_port{"server:self", "本机端口"};
  // The probe runs outside under its own place. The networks, the discovery state and the found
  // count are read from the pane only after the probe has finished.
  in.self_probe = co_await rt::run_outside(own_port, std::move(probe));
  in.networks = pane->setup.networks();
  in.discovery_running = pane->discovery.running();
  in.found_count = pane->discovery.devices().size();
  co_return ipc::Outcome(lan::diagnostics_object(in));
}

net::awaitable<ipc::Outcome> hotspot_start_command(AppLink app, std::shared_ptr<platform::Hotspot> hotspot) {
  // The state is read before the start so that was_on is known. Both steps run outside under the
  // same program's place.
  auto read = [hotspot] { return hotspot->read_hotspot(); };
  const rt::Place nmcli = rt::places::program("nmcli");
  platform::HotspotResult before = co_await rt::run_outside(nmcli, std::move(read));
  // The string alternative of a result is the error text, answered as is; the start is not tried
  // after a failed read.
  if (auto* error = std::get_if<std::string>(&before)) co_return ipc::Outcome::error(*error);
  const bool was_on = std::get<platform::HotspotInfo>(before).on;
  auto start = [hotspot] { return hotspot->start_hotspot(); };
  platform::HotspotResult now = co_await rt::run_outside(nmcli, std::move(start));
  if (auto* error = std::get_if<std::string>(&now)) co_return ipc::Outcome::error(*error);
  // Only a hotspot this program turned on is turned off again by it.
  if (!was_on) app.run([](App& live) { live.hotspot_started = true; });
  const platform::HotspotInfo& info = std::get<platform::HotspotInfo>(now);
  // The pass phrase leaves the program only inside the QR code.
  co_return ipc::Outcome(
      json::Value{{"ssid", info.ssid}, {"svg", qr_svg(lan::wifi_qr_text(info.ssid, info.passphrase))}});
}

// started is the value taken out of hotspot_started, so a second stop, or a stop of a hotspot that
// was already on before, answers success without touching the hotspot.
net::awaitable<ipc::Outcome> hotspot_stop_command(bool started, std::shared_ptr<platform::Hotspot> hotspot) {
  if (started) {
    auto stop = [hotspot] {
      hotspot->stop_hotspot();
      return true;
    };
    const rt::Place nmcli = rt::places::program("nmcli");
    co_await rt::run_outside(nmcli, std::move(stop));
  }
  co_return ipc::Outcome();
}

}  // namespace

// Without ZELTO_LAN_NETWORKS, the system's networks are asked for on every call. With it, the list
// is parsed once and fixed, and a text that does not parse stays an empty list.
LanSetup lan_setup_from_env(const program::EnvLookup& env) {
  LanSetup s;
  if (std::optional<std::string> list = env("ZELTO_LAN_NETWORKS")) {
    std::vector<lan::LocalNet> nets = networks_from_json(*list);
    s.networks = [nets] { return nets; };
  } else {
    s.networks = [] { return lan::local_networks(lan::system_interfaces); };
  }
  // Discovery shares the same network source as the scanner.
  s.discovery.networks = s.networks;
  bool seamed = false;
  if (auto p = port_value(env, "ZELTO_DISCOVERY_PORT")) {
    s.discovery.port = *p;
    seamed = true;
  }
  if (auto a = env("ZELTO_DISCOVERY_BIND")) {
    s.discovery.receive_address = *a;
    seamed = true;
  }
  if (auto a = env("ZELTO_DISCOVERY_SEND_FROM")) {
    s.discovery.send_address = *a;
    seamed = true;
  }
  // Only the port, bind and send-from seams switch the multicast group off; the announced and scan
  // ports do not.
  if (seamed) s.discovery.group = std::nullopt;
  if (auto p = port_value(env, "ZELTO_ANNOUNCED_PORT")) s.discovery.announced_port = *p;
  if (auto p = port_value(env, "ZELTO_SCAN_PORT")) s.scan_port = *p;
  return s;
}

// The file's path is captured, so each call of the lister reads the file again.
lan::InterfaceLister interfaces_from_env(const program::EnvLookup& env) {
  std::optional<std::string> file = env("ZELTO_INTERFACES_FILE");
  if (!file) return lan::system_interfaces;
  return [path = std::filesystem::path(*file)] { return interfaces_from_file(path); };
}

std::optional<std::uint16_t> engine_port_from_env(const program::EnvLookup& env) {
  return port_value(env, "ZELTO_ENGINE_PORT");
}

// setup is declared first, so it is built before discovery and the scanner read it. The scanner
// probes each address on setup.scan_port.
LanPane::LanPane(LanSetup s)
    : setup(std::move(s)),
      discovery(setup.discovery),
      scanner(setup.networks, [port = setup.scan_port](const lan::Ipv4& a) { return lan::probe_host(a, port); }) {}

// The pane is made on the first registration only; a later call reuses app.lan and its setup,
// including the log sink set here.
void register_lan_commands(App& app) {
  App* a = &app;  // the UI thread's and the runtime's handlers: both stop before App goes
  const AppLink link(app);  // discovery's and the scan's threads, and what waits outside
  ipc::Dispatcher& d = *app.dispatcher;
  if (!app.lan) {
    LanSetup setup = lan_setup_from_env(app.env);
    setup.discovery.log = [link](const std::string& line) { link.run([&](App& live) { live.log(line); }); };
    app.lan = std::make_shared<LanPane>(std::move(setup));
  }
  std::shared_ptr<LanPane> pane = app.lan;

  // The engine pointer is taken when the command is called, not when it is registered.
  d.async("lan_pair", [a, link](std::string addr) { return lan_pair_command(link, a->engine, std::move(addr)); });
  d.sync("lan_discover", [a, link, pane](bool enable) {
    if (!enable) {
      // Turning discovery off passes an empty id, name and callback.
      pane->discovery.set_enabled(false, {}, {}, {});
      return;
    }
    // Turning it on reads the engine's device id and name at that moment; each report from
    // discovery reaches the page as a "lan" event.
    pane->discovery.set_enabled(true, get_device_id(*a->engine), get_device_name(*a->engine), [link](json::Value v) {
      link.run([&](App& live) { live.emit("lan", v); });
    });
  });
  d.sync("lan_state", [pane] { return pane->discovery.state(); });
  d.sync("lan_scan", [link, pane] {
    auto progress = [link](json::Value counts) { link.run([&](App& live) { live.emit("lanScanProgress", counts); }); };
    pane->scanner.start([link](json::Value hosts) { link.run([&](App& live) { live.emit("lanScan", hosts); }); },
                        progress);
    // The answer comes back at once, and the hosts arrive later as events.
    return json::Value{{"ok", true}, {"started", true}};
  });
  d.async("lan_diagnostics", [a, pane] {
    lan::DiagnosticsInput in;
    // The snapshot and the listening port are taken on the handler's side, before the coroutine
    // starts.
    in.snapshot = state_snapshot(*a);
    in.listening_port = a->engine->port;
    return lan_diagnostics_command(std::move(in), pane);
  });
  if (app.hotspot) {
    std::shared_ptr<platform::Hotspot> hotspot = app.hotspot;
    d.async("hotspot_start", [link, hotspot] { return hotspot_start_command(link, hotspot); });
    // exchange(false) reads and clears the flag in one step, so two stops never both see true.
    d.async("hotspot_stop", [a, hotspot] { return hotspot_stop_command(a->hotspot_started.exchange(false), hotspot); });
  }
}

}  // namespace zelto::app
