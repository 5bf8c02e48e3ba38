/*
 * Reads and writes config.json: the device identity, the paired peers and the settings. Reading
 * goes through json::Reader records whose field indexes select a switch case, with a callback
 * deciding which fields may be absent. Writing builds an ordered JSON document and writes it
 * atomically with mode 0600. load_config creates a new identity when no file exists and always
 * saves the result, so the file on disk is written again in the current layout.
 */
#include "core/config/config.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/crypto/crypto.hpp"
#include "core/json/atomic_file.hpp"
#include "core/json/writer.hpp"
#include "core/util/os_error.hpp"
#include "core/util/read_all.hpp"
#include "core/util/text.hpp"

namespace zelto {

using json::Reader;
using json::RecordShape;

// The position of each key is its case number in read_settings_field; for example, index 22 is
// cloud_enabled. The array size and the loop bound in settings_field_index are both 28 and must
// match the key count.
const std::string_view SETTINGS_KEYS[28] = {
    "sync_text",           "sync_images",           "send_to_phone",   "screenshot_gallery",
    "auto_accept_files",   "download_dir",          "auto_adb",        "adb_path",
    "theme",               "copy_sms_codes",        "phone_notifications", "muted_apps",
    "skip_running_apps",   "fit_clipboard_history", "allow_remote_browse", "scrcpy_path",
    "mirror_quality",      "mirror_auto",           "hotkey",          "quick_hotkey",
    "win_v_takeover",      "compact_shell_migrated", "cloud_enabled",  "cloud_device",
    "cloud_secret",        "cloud_notifications",   "cloud_retention", "cloud_mail",
};

namespace {

constexpr std::string_view PEER_FIELDS[] = {"id", "name", "platform", "psk", "last_addr", "alias", "app"};
constexpr std::string_view CONFIG_FIELDS[] = {"device_id", "name", "peers", "settings"};
constexpr const char* INVALID_PATH = "path contains invalid UTF-8 characters";

const RecordShape PEER_SHAPE{"Peer", PEER_FIELDS, 7};
const RecordShape CONFIG_SHAPE{"Config", CONFIG_FIELDS, 2};
const RecordShape SETTINGS_SHAPE{"Settings", SETTINGS_KEYS, 0};

// One settings field: how it is read from JSON and written to it.
void read_settings_field(Reader& r, Settings& s, std::size_t i) {
  // Indexes outside 0–27 fall through and read nothing.
  switch (i) {
    case 0: s.sync_text = r.read_bool(); break;
    case 1: s.sync_images = r.read_bool(); break;
    case 2: s.send_to_phone = r.read_bool(); break;
    case 3: s.screenshot_gallery = r.read_bool(); break;
    case 4: s.auto_accept_files = r.read_bool(); break;
    // Only the three path fields pass a description to read_option_string; cloud_device and
    // cloud_secret do not.
    case 5: s.download_dir = r.read_option_string("path string"); break;
    case 6: s.auto_adb = r.read_bool(); break;
    case 7: s.adb_path = r.read_option_string("path string"); break;
    case 8: s.theme = r.read_string(); break;
    case 9: s.copy_sms_codes = r.read_bool(); break;
    case 10: s.phone_notifications = r.read_bool(); break;
    case 11: s.muted_apps = r.read_string_seq(); break;
    case 12: s.skip_running_apps = r.read_bool(); break;
    case 13: s.fit_clipboard_history = r.read_bool(); break;
    case 14: s.allow_remote_browse = r.read_bool(); break;
    case 15: s.scrcpy_path = r.read_option_string("path string"); break;
    case 16: s.mirror_quality = r.read_string(); break;
    case 17: s.mirror_auto = r.read_bool(); break;
    case 18: s.hotkey = r.read_string(); break;
    case 19: s.quick_hotkey = r.read_string(); break;
    case 20: s.win_v_takeover = r.read_bool(); break;
    case 21: s.compact_shell_migrated = r.read_bool(); break;
    case 22: s.cloud_enabled = r.read_bool(); break;
    case 23: s.cloud_device = r.read_option_string(); break;
    case 24: s.cloud_secret = r.read_option_string(); break;
    case 25: s.cloud_notifications = r.read_bool(); break;
    case 26: s.cloud_retention = r.read_i64(); break;
    case 27: s.cloud_mail = r.read_bool(); break;
  }
}

template <class J>
J path_json(const std::optional<PathText>& p) {
  // An absent path is written as null, and a path that is not valid UTF-8 throws Error instead of
  // being written.
  if (!p) return J(nullptr);
  if (!text::is_valid_utf8(*p)) throw Error(INVALID_PATH);
  return J(*p);
}

template <class J>
J opt_json(const std::optional<std::string>& s) {
  // An absent string becomes null, so it is written as null rather than left out.
  return s ? J(*s) : J(nullptr);
}

// Writes the settings into `out` in declaration order (Ordered keeps it,
// Value sorts it).
template <class J>
void settings_into(const Settings& s, J& out) {
  out["sync_text"] = s.sync_text;
  out["sync_images"] = s.sync_images;
  out["send_to_phone"] = s.send_to_phone;
  out["screenshot_gallery"] = s.screenshot_gallery;
  out["auto_accept_files"] = s.auto_accept_files;
  out["download_dir"] = path_json<J>(s.download_dir);
  out["auto_adb"] = s.auto_adb;
  out["adb_path"] = path_json<J>(s.adb_path);
  out["theme"] = s.theme;
  out["copy_sms_codes"] = s.copy_sms_codes;
  out["phone_notifications"] = s.phone_notifications;
  // The array is set first, so an empty list is written as [] and not left unset.
  out["muted_apps"] = J::array();
  for (const auto& a : s.muted_apps) out["muted_apps"].push_back(a);
  out["skip_running_apps"] = s.skip_running_apps;
  out["fit_clipboard_history"] = s.fit_clipboard_history;
  out["allow_remote_browse"] = s.allow_remote_browse;
  out["scrcpy_path"] = path_json<J>(s.scrcpy_path);
  out["mirror_quality"] = s.mirror_quality;
  out["mirror_auto"] = s.mirror_auto;
  out["hotkey"] = s.hotkey;
  out["quick_hotkey"] = s.quick_hotkey;
  out["win_v_takeover"] = s.win_v_takeover;
  out["compact_shell_migrated"] = s.compact_shell_migrated;
  out["cloud_enabled"] = s.cloud_enabled;
  out["cloud_device"] = opt_json<J>(s.cloud_device);
  out["cloud_secret"] = opt_json<J>(s.cloud_secret);
  out["cloud_notifications"] = s.cloud_notifications;
  out["cloud_retention"] = s.cloud_retention;
  out["cloud_mail"] = s.cloud_mail;
}

Config read_config(Reader& r) {
  Config c;
  bool have_settings = false;
  r.read_record(
      CONFIG_SHAPE,
      [&](std::size_t i) {
        switch (i) {
          case 0: c.device_id = r.read_string(); break;
          case 1: c.name = r.read_string(); break;
          case 2: {
            std::vector<Peer> peers;
            r.read_seq([&] { peers.push_back(read_peer(r)); });
            c.peers = std::move(peers);
            break;
          }
          case 3:
            c.settings = read_settings(r);
            have_settings = true;
            break;
        }
      },
      [&](std::size_t i) {
        // Only peers (left empty) and settings (filled with defaults) may be absent; a missing
        // device_id or name returns false.
        if (i == 2) return true;  // peers: empty
        if (i == 3) {
          c.settings = default_settings();
          return true;
        }
        return false;
      });
  return c;
}

}  // namespace

// An alias that is set but empty falls back to the name.
std::string Peer::display_name() const { return alias && !alias->empty() ? *alias : name; }

Settings default_settings() { return Settings{}; }

// A linear search; the index it returns is the one read_settings_field switches on, and unknown
// keys give nullopt.
std::optional<std::size_t> settings_field_index(std::string_view key) {
  for (std::size_t i = 0; i < 28; ++i)
    if (SETTINGS_KEYS[i] == key) return i;
  return std::nullopt;
}

json::Value settings_to_value(const Settings& s) {
  json::Value out = json::Value::object();
  settings_into(s, out);
  return out;
}

Peer read_peer(Reader& r) {
  Peer p;
  r.read_record(
      PEER_SHAPE,
      [&](std::size_t i) {
        switch (i) {
          case 0: p.id = r.read_string(); break;
          case 1: p.name = r.read_string(); break;
          case 2: p.platform = r.read_string(); break;
          case 3: p.psk = r.read_string(); break;
          case 4: p.last_addr = r.read_option_string(); break;
          case 5: p.alias = r.read_option_string(); break;
          case 6: p.app = r.read_option_string(); break;
        }
      },
      [&](std::size_t i) { return i >= 4; });
  return p;
}

Settings read_settings(Reader& r) {
  Settings s;
  r.read_record(
      SETTINGS_SHAPE, [&](std::size_t i) { read_settings_field(r, s, i); },
      [](std::size_t) { return true; });
  return s;
}

Config decode_config(std::string_view text) {
  Reader r(text);
  Config c = read_config(r);
  r.end();
  return c;
}

Settings decode_settings(std::string_view text) {
  Reader r(text);
  Settings s = read_settings(r);
  r.end();
  return s;
}

Settings settings_from_value(const json::Value& v) {
  try {
    // The value goes through compact text so the same record rules apply, and a DecodeError is
    // rethrown as Error with its message.
    return decode_settings(json::to_compact(v));
  } catch (const json::DecodeError& e) {
    throw Error(e.message());
  }
}

std::string config_to_text(const Config& c) {
  json::Ordered doc = json::Ordered::object();
  doc["device_id"] = c.device_id;
  doc["name"] = c.name;
  doc["peers"] = json::Ordered::array();
  for (const auto& p : c.peers) {
    json::Ordered o = json::Ordered::object();
    o["id"] = p.id;
    o["name"] = p.name;
    o["platform"] = p.platform;
    o["psk"] = p.psk;
    o["last_addr"] = opt_json<json::Ordered>(p.last_addr);
    // Unlike last_addr, alias and app are left out when absent; reading treats a missing field and
    // a null the same way, since fields 4–6 may be absent.
    if (p.alias) o["alias"] = *p.alias;
    if (p.app) o["app"] = *p.app;
    doc["peers"].push_back(std::move(o));
  }
  json::Ordered settings = json::Ordered::object();
  settings_into(c.settings, settings);
  doc["settings"] = std::move(settings);
  return json::to_pretty(doc);
}

std::string first_device_name(const std::optional<std::string>& computername, const std::optional<std::string>& host) {
  // COMPUTERNAME is only checked for UTF-8, so an empty one is still used, but the host name must
  // also be non-empty. For example, with COMPUTERNAME unset and host "box", the name is "box";
  // with neither, it is "PC".
  if (computername && text::is_valid_utf8(*computername)) return *computername;
  if (host && !host->empty() && text::is_valid_utf8(*host)) return *host;
  return "PC";
}

std::optional<std::string> host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The buffer is zero-filled and gethostname gets one byte less than its size, so the text stays
  // terminated even if it is cut short.
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  return std::string(buf);
}

Config load_config(const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) throw Error("create_dir_all " + data_dir.string() + ": " + os_error_text(ec));
  const std::filesystem::path path = data_dir / "config.json";
  // Anything but a regular file in its place fails the start as a damaged one does.
  const std::optional<std::string> bytes = read_regular_file(path);
  Config c;
  // With no file, a new identity is made: a random id, a name from the environment and default
  // settings. Otherwise decode errors propagate and the start fails.
  if (!bytes) {
    c.device_id = crypto::random_hex_id();
    // Windows names the PC in COMPUTERNAME; Linux has no such variable, so
    // the host name is what the phones see there.
    const char* computername = std::getenv("COMPUTERNAME");
    c.name = first_device_name(computername ? std::optional<std::string>(computername) : std::nullopt, host_name());
    c.settings = default_settings();
  } else {
    c = decode_config(*bytes);
  }
  // path is not part of the JSON, so it is set after decoding, and save_config writes to it.
  c.path = path;
  save_config(c);
  return c;
}

void save_config(const Config& c) {
  // Produce the whole text first: an unwritable path field fails before any write.
  std::string text = config_to_text(c);
  // Mode 0600 keeps the file, which holds the peer psk values and cloud_secret, readable by its
  // owner only.
  json::write_file_atomic(c.path, text, 0600);
}

// The returned pointer points into the vector and becomes invalid once the vector changes, as it
// does in upsert_peer.
const Peer* find_peer(const std::vector<Peer>& peers, std::string_view id) {
  for (const auto& p : peers)
    if (p.id == id) return &p;
  return nullptr;
}

void upsert_peer(Config& c, Peer peer) {
  // A new record without an alias keeps the old one. Every entry with the same id is then removed
  // and the new one appended, so an updated peer moves to the end of the list.
  if (!peer.alias) {
    if (const Peer* old = find_peer(c.peers, peer.id); old && old->alias) peer.alias = old->alias;
  }
  std::erase_if(c.peers, [&](const Peer& p) { return p.id == peer.id; });
  c.peers.push_back(std::move(peer));
}

}  // namespace zelto
