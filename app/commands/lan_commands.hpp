#pragma once
// The LAN pane's commands: pairing another PC by code, discovery of other
// PCs, the scan of the local networks and the diagnostics summary.
#include <cstdint>
#include <memory>
#include <optional>

#include "core/lan/discovery.hpp"
#include "core/lan/lan_help.hpp"
#include "core/program/process.hpp"

namespace zelto::app {

struct App;

// Where the LAN pane's parts listen, send and probe. The program's values by
// default; the environment may move them onto loopback (tests only):
//   ZELTO_LAN_NETWORKS        JSON list of {"name","ip","netmask","broadcast","prefix"}
//   ZELTO_DISCOVERY_PORT      discovery's UDP port
//   ZELTO_DISCOVERY_BIND      address the receiving socket binds
//   ZELTO_DISCOVERY_SEND_FROM address the sending socket binds
//   ZELTO_ANNOUNCED_PORT      engine port written into this PC's announcement
//   ZELTO_SCAN_PORT           port the scan probes
// Any discovery seam switches the multicast group off.
struct LanSetup {
  lan::DiscoveryOptions discovery;
  lan::NetworkList networks;
  std::uint16_t scan_port = 53317;
};
LanSetup lan_setup_from_env(const program::EnvLookup& env);

// This PC's adapters for the pairing link and the pages' addresses: the
// system's, or (tests only) ZELTO_INTERFACES_FILE, a JSON file of IPv4
// entries {"name","ip","prefix"} read afresh each time.
lan::InterfaceLister interfaces_from_env(const program::EnvLookup& env);

// ZELTO_ENGINE_PORT (tests only): the engine's listening port.
std::optional<std::uint16_t> engine_port_from_env(const program::EnvLookup& env);

// The process's discovery and scans, made when the commands are registered.
struct LanPane {
  explicit LanPane(LanSetup setup);
  LanSetup setup;
  lan::Discovery discovery;
  lan::LanScanner scanner;
};

// lan_pair, lan_discover, lan_state, lan_scan (its progress as the event
// "lanScanProgress" {done, total}, its result as "lanScan"), lan_diagnostics;
// hotspot_start and hotspot_stop when App::hotspot is set.
void register_lan_commands(App& app);

}  // namespace zelto::app
