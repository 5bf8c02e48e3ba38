#pragma once
// The persisted device configuration, config.json: identity, paired peers and
// the user's settings.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/reader.hpp"

namespace zelto {

// A path as the operating system gives it (bytes on Linux). It has a JSON form
// only when it is valid UTF-8.
using PathText = std::string;

struct Peer {
  std::string id;
  std::string name;
  std::string platform;  // "android" or "windows"
  std::string psk;       // base64 (standard alphabet, padded) of the 32-byte key
  std::optional<std::string> last_addr;
  std::optional<std::string> alias;
  std::optional<std::string> app;  // "quillfen" marks the file-browsing companion app

  // The alias when present and not empty, else the name.
  std::string display_name() const;
  bool operator==(const Peer&) const = default;
};

struct Settings {
  bool sync_text = true;
  bool sync_images = true;
  bool send_to_phone = true;
  bool screenshot_gallery = true;
  bool auto_accept_files = true;
  std::optional<PathText> download_dir;
  bool auto_adb = true;
  std::optional<PathText> adb_path;
  std::string theme = "system";
  bool copy_sms_codes = true;
  bool phone_notifications = true;
  std::vector<std::string> muted_apps;
  bool skip_running_apps = true;
  bool fit_clipboard_history = false;
  bool allow_remote_browse = false;
  std::optional<PathText> scrcpy_path;
  std::string mirror_quality = "smooth";
  bool mirror_auto = false;
  std::string hotkey = "Alt+C";
  std::string quick_hotkey = "Alt+V";
  bool win_v_takeover = false;
  bool compact_shell_migrated = false;
  bool cloud_enabled = false;
  std::optional<std::string> cloud_device;
  std::optional<std::string> cloud_secret;
  bool cloud_notifications = true;
  std::int64_t cloud_retention = 30;
  bool cloud_mail = false;

  bool operator==(const Settings&) const = default;
};

struct Config {
  std::string device_id;
  std::string name;
  std::vector<Peer> peers;
  Settings settings;
  // Where save_config writes; never part of the file.
  std::filesystem::path path;
};

// The 28 settings keys in declaration order.
extern const std::string_view SETTINGS_KEYS[28];

Settings default_settings();
inline Settings clone_settings(const Settings& s) { return s; }

// 0..27 for a settings key (exact match), none otherwise.
std::optional<std::size_t> settings_field_index(std::string_view key);

// The settings as a free-form (sorted) object. Throws
// "path contains invalid UTF-8 characters" for a path without a UTF-8 form.
json::Value settings_to_value(const Settings& s);

// Decoders. The text forms report positions; settings_from_value applies the
// same rules to a value held in memory and reports without positions.
Config decode_config(std::string_view text);
Settings decode_settings(std::string_view text);
Settings settings_from_value(const json::Value& v);
Peer read_peer(json::Reader& r);
Settings read_settings(json::Reader& r);

// The file text of a configuration (pretty, declaration order, no final newline).
std::string config_to_text(const Config& c);

// The name a new configuration starts with: COMPUTERNAME when it is set and
// valid UTF-8 (an empty value counts), else the host name when it is valid
// UTF-8 and not empty, else "PC".
std::string first_device_name(const std::optional<std::string>& computername, const std::optional<std::string>& host);
// The host name of this machine (gethostname), none when it cannot be read.
std::optional<std::string> host_name();

// Creates the data directory, reads or creates config.json, and saves it back
// at once in canonical form. An existing file that cannot be read or decoded
// fails the load; a new identity is made only when the file does not exist.
Config load_config(const std::filesystem::path& data_dir);

// Writes config.json atomically with mode 0600 (it holds every pre-shared key).
void save_config(const Config& c);

// Replaces the peer with the same id (keeping its alias when the new record has
// none) and appends the new record at the end.
void upsert_peer(Config& c, Peer peer);
const Peer* find_peer(const std::vector<Peer>& peers, std::string_view id);

}  // namespace zelto
