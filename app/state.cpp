/*
 * Builds the JSON the pages read and sends the program's events. state_snapshot gathers the
 * engine's name, port, addresses, peers and settings with the pause, desktop entries, tool paths,
 * transfers, pair requests and hotkey refusals into one object. emit_state sends it as "state" and
 * records the addresses it carried in told_ips. addresses_changed compares against that record, so
 * an address watch emits only when the list really differs. Small helpers turn missing optionals
 * into JSON null.
 */
#include "app/state.hpp"

#include <map>

#include "core/adb/tool_paths.hpp"
#include "core/clip/pause_timing.hpp"
#include "core/engine/receive.hpp"
#include "core/net/address_watch.hpp"
#include "core/program/product.hpp"
#include "core/util/error.hpp"
#include "core/util/text.hpp"

namespace zelto::app {

namespace {

// The path becomes text through utf8_lossy, so a name that is not valid UTF-8 still gives a string
// instead of failing.
json::Value path_or_null(const std::optional<std::filesystem::path>& p) {
  if (!p) return nullptr;
  return text::utf8_lossy(p->string());
}

json::Value opt_text(const std::optional<std::string>& s) {
  if (!s) return nullptr;
  return *s;
}

// Whole seconds (rounded up) until a timed pause ends; null while sync runs
// and for a pause until resumed.
json::Value pause_left(const clip::PauseState& pause) {
  const std::optional<clip::PauseState::time_point> until = pause.paused_until();
  const auto now = pause.clock().now();
  if (!until || *until <= now) return nullptr;
  const auto left = *until - now;
  // A pause longer than half of UNTIL_RESUMED is taken as the pause until resumed and reports
  // null, like running sync; only a shorter one counts as timed.
  if (left > clip::UNTIL_RESUMED / 2) return nullptr;
  return std::chrono::ceil<std::chrono::seconds>(left).count();
}

}  // namespace

json::Value peer_views(const std::vector<Peer>& peers, const std::vector<ConnectedPeer>& connected,
                       const std::set<std::string>& key_mismatch) {
  auto connected_addr = [&](const std::string& id) -> const ConnectedPeer* {
    for (const auto& c : connected) {
      if (c.id == id) return &c;
    }
    return nullptr;
  };
  // Two passes over peers put the connected ones before the rest. connected_addr is a linear
  // search, so each lookup costs one pass over the connected list.
  std::vector<const Peer*> order;
  for (const Peer& p : peers) {
    if (connected_addr(p.id)) order.push_back(&p);
  }
  for (const Peer& p : peers) {
    if (!connected_addr(p.id)) order.push_back(&p);
  }
  json::Value out = json::Value::array();
  std::vector<std::pair<std::string, std::optional<std::string>>> seen;
  for (const Peer* p : order) {
    const ConnectedPeer* live = connected_addr(p->id);
    std::string name = p->display_name();
    std::optional<std::string> addr = live ? std::optional<std::string>(live->addr) : p->last_addr;
    std::pair<std::string, std::optional<std::string>> key{name, addr};
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(key);
    json::Value v = json::Value::object();
    v["id"] = p->id;
    v["name"] = name;
    // "name" carries display_name, while "model" carries the peer's stored name field.
    v["model"] = p->name;
    v["alias"] = opt_text(p->alias);
    v["platform"] = p->platform;
    v["app"] = opt_text(p->app);
    v["connected"] = live != nullptr;
    v["addr"] = opt_text(addr);
    v["keyMismatch"] = key_mismatch.count(p->id) > 0;
    out.push_back(std::move(v));
  }
  return out;
}

json::Value settings_for_pages(const Settings& settings) {
  json::Value v;
  try {
    // Any std::exception from the conversion, not only a path one, makes the whole settings entry
    // null rather than a partial object.
    v = settings_to_value(settings);
  } catch (const std::exception&) {
    return nullptr;
  }
  // The relay signing secret would reach every window and page-host page.
  v["cloud_secret"] = nullptr;
  return v;
}

json::Value state_snapshot(App& app) {
  Engine& engine = *app.engine;
  Settings settings = get_settings(engine);
  json::Value s = json::Value::object();
  s["name"] = get_device_name(engine);
  s["version"] = std::string(program::VERSION);
  s["port"] = engine.port;
  s["ips"] = local_ipv4s(engine);
  std::vector<Peer> peers = list_peers(engine);
  std::vector<ConnectedPeer> connected = connected_peers(engine);
  // The set is copied out of its guard, so the lock is held only for the copy and not while the
  // views are built.
  std::set<std::string> mismatch = engine.key_mismatch.with([](const std::set<std::string>& m) { return m; });
  s["peers"] = peer_views(peers, connected, mismatch);
  s["settings"] = settings_for_pages(settings);
  s["downloadDir"] = text::utf8_lossy(receive_dir(settings).string());
  s["paused"] = app.pause->is_paused();
  s["pauseLeft"] = pause_left(*app.pause);
  const auto entries = app.desktop_entries();
  s["autostart"] = entries->autostart_enabled();
  s["sendto"] = entries->sendto_enabled();
  s["adb"] = path_or_null(adb::locate_adb(settings.adb_path, app.env));
  s["scrcpy"] = path_or_null(adb::find_scrcpy(settings.scrcpy_path, app.env));
  s["transfers"] = app.transfers.with([](const std::vector<json::Value>& t) { return json::Value(t); });
  s["pairRequests"] = app.pair_requests.with([](const std::vector<json::Value>& t) { return json::Value(t); });
  const HotkeyRefusals refused = app.hotkey_refusals.copy();
  auto text_or_null = [](const std::optional<std::string>& t) { return t ? json::Value(*t) : json::Value(nullptr); };
  s["hotkeyRefusals"] = json::Value{{"hotkey", text_or_null(refused.hotkey)},
                                    {"quick_hotkey", text_or_null(refused.quick_hotkey)}};
  return s;
}

void emit_state(App& app) {
  json::Value snapshot = state_snapshot(app);
  // This record of the addresses the event carries is what addresses_changed compares the current
  // list against.
  app.told_ips.set(snapshot["ips"].get<std::vector<std::string>>());
  app.emit("state", snapshot);
}

void addresses_changed(App& app) {
  std::vector<std::string> ips = local_ipv4s(*app.engine);
  // While told_ips holds no value the comparison differs and a snapshot is emitted. A change in
  // order or count of the addresses also counts as different.
  if (app.told_ips.copy() != std::optional<std::vector<std::string>>(ips)) emit_state(app);
}

void watch_addresses(App& app) {
  App* a = &app;  // the watch is App's and ends before the rest of it
  auto watch = std::make_shared<lan::AddressWatch>([a] { addresses_changed(*a); });
  // When the system cannot announce changes, the watch is still kept and addresses are read only
  // when a snapshot is built. An empty error() gives an empty reason.
  if (!watch->watching()) a->log("[net] local addresses are read only when asked: " + watch->error().value_or(""));
  app.address_watch = std::move(watch);
}

void emit_setup(App& app, const std::string& stage, const std::string& text) {
  app.emit("setup", json::Value{{"stage", stage}, {"text", text}});
}

// The payload is an empty object: the pages learn only that the history changed.
void on_history_change(App& app) { app.emit("clipHistory", json::Value::object()); }

}  // namespace zelto::app
