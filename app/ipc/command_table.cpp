/*
 * Holds the fixed list of commands the pages may invoke, each with how it runs and the keys and
 * types of its arguments. rows() builds the table once as a function-local static, and
 * command_table() copies it into CommandSpec values, also once; the lookups read that copy.
 * find_command searches it by name, and arg_type_name gives each ArgType a readable name. A row's
 * argument order is the order in which read_arguments produces values, and so the order a handler
 * receives them in, while the JSON keys may arrive in any order.
 */
#include "app/ipc/command_table.hpp"

#include <vector>

namespace zelto::app::ipc {

namespace {

// One table entry: its args list name and type pairs in the order in which the command's values
// are read.
struct Row {
  std::string_view name;
  Runs runs;
  std::vector<ArgSpec> args;
};

// Short aliases keep each row on one line, and each alias names exactly one ArgType.
constexpr ArgType S = ArgType::string, OS = ArgType::opt_string, B = ArgType::boolean, OB = ArgType::opt_boolean,
                  U64 = ArgType::u64, OU64 = ArgType::opt_u64, U32 = ArgType::u32, OI = ArgType::opt_integer,
                  STRS = ArgType::strings, ANY = ArgType::any, JOB = ArgType::job, PFILES = ArgType::phone_files;

// In the order the pages' command list gives them: the shell's own, then the
// clipboard, files, phone set-up and LAN, cloud relay and audio commands.
const std::vector<Row>& rows() {
  // Example: set_paused called with {"paused":true} reads as an empty u64 optional followed by
  // true, since minutes is optional; with {"minutes":"5","paused":true} it fails on minutes before
  // paused is looked at. A row with no arguments, such as get_state, accepts any arguments. Sync
  // rows hold the UI thread while they run, so slow work belongs in async rows.
  static const std::vector<Row> table = {
      {"get_state", Runs::sync, {}},
      {"unpair", Runs::sync, {{"id", S}}},
      {"answer_pair", Runs::sync, {{"req", U64}, {"accept", B}}},
      {"pairing_qr", Runs::sync, {}},
      {"setup_usb", Runs::sync, {}},
      {"adb_start", Runs::async, {}},
      {"stop_phone_service", Runs::async, {{"id", S}}},
      {"pick_and_send", Runs::sync, {{"peer", OS}}},
      {"send_paths", Runs::async, {{"peer", OS}, {"paths", STRS}}},
      {"open_downloads", Runs::async, {}},
      {"queue_add", Runs::sync, {{"job", JOB}}},
      {"queue_cancel", Runs::sync, {{"qid", U64}}},
      {"queue_clear", Runs::sync, {{"qid", OU64}}},
      {"set_settings", Runs::sync, {{"patch", ANY}}},
      {"set_paused", Runs::sync, {{"minutes", OU64}, {"paused", B}}},
      {"set_autostart", Runs::sync, {{"on", B}}},
      {"set_sendto", Runs::sync, {{"on", B}}},
      {"pick_scrcpy", Runs::sync, {}},
      {"pick_download_dir", Runs::sync, {}},
      {"transfers_clear", Runs::sync, {}},
      {"set_alias", Runs::sync, {{"id", S}, {"alias", S}}},
      {"set_hotkey", Runs::sync, {{"hotkey", S}}},
      {"set_quick_hotkey", Runs::sync, {{"hotkey", S}}},
      {"check_hotkey", Runs::sync, {{"hotkey", S}}},
      {"diagnostics_text", Runs::sync, {}},
      {"notif_apps", Runs::sync, {}},
      {"set_app_muted", Runs::sync, {{"pkg", S}, {"muted", B}}},
      {"test_notification", Runs::async, {}},
      {"check_update", Runs::async, {}},
      {"install_update", Runs::async, {{"version", S}}},
      {"open_releases", Runs::sync, {}},
      {"clip_history", Runs::sync, {}},
      {"clip_recopy", Runs::sync, {{"text", S}}},
      {"clip_recopy_id", Runs::sync, {{"id", U64}}},
      {"clip_history_clear", Runs::sync, {}},
      {"snippet_list", Runs::sync, {}},
      {"snippet_save", Runs::sync, {{"id", OS}, {"title", S}, {"text", S}, {"pinned", B}}},
      {"snippet_delete", Runs::sync, {{"id", S}}},
      {"snippet_activate", Runs::sync, {{"id", S}, {"text", S}}},
      {"quick_activate", Runs::sync, {{"id", U64}, {"paste", B}}},
      {"quick_snippet_activate", Runs::sync, {{"id", S}, {"text", S}, {"paste", B}}},
      {"quick_hide", Runs::sync, {}},
      {"quick_enable_keyboard", Runs::sync, {}},
      {"ai_status", Runs::sync, {}},
      {"ai_save", Runs::async, {{"provider", S}, {"baseUrl", S}, {"model", S}, {"apiKey", OS}}},
      {"ai_run", Runs::async, {{"action", S}, {"input", S}, {"instruction", OS}, {"language", OS}}},
      {"open_files", Runs::async, {}},
      {"queue_state", Runs::sync, {}},
      {"local_list", Runs::async, {{"path", S}}},
      {"local_places", Runs::async, {}},
      {"local_open", Runs::sync, {{"path", S}}},
      {"local_reveal", Runs::async, {{"path", S}}},
      {"local_rename", Runs::async, {{"path", S}, {"to", S}}},
      {"local_mkdir", Runs::async, {{"path", S}}},
      {"local_delete", Runs::async, {{"paths", STRS}}},
      {"local_paste", Runs::async, {{"paths", STRS}, {"dir", S}, {"mv", B}}},
      {"phone_list", Runs::async, {{"peer", S}, {"path", S}}},
      {"phone_fs", Runs::async, {{"peer", S}, {"op", S}, {"args", ANY}}},
      {"phone_thumb", Runs::async, {{"peer", S}, {"path", S}, {"px", U32}}},
      {"phone_open", Runs::async, {{"peer", S}, {"path", S}}},
      {"stage_phone", Runs::async, {{"peer", S}, {"files", PFILES}}},
      {"os_drag", Runs::async, {{"paths", STRS}}},
      {"os_copy", Runs::async, {{"paths", STRS}}},
      {"os_clip_files", Runs::async, {{"since", U32}}},
      {"apk_qr", Runs::async, {}},
      {"setup_wifi", Runs::sync, {}},
      {"setup_cancel", Runs::sync, {}},
      {"hotspot_start", Runs::async, {}},
      {"hotspot_stop", Runs::async, {}},
      {"lan_pair", Runs::async, {{"addr", S}}},
      {"lan_scan", Runs::sync, {}},
      {"lan_discover", Runs::sync, {{"enable", B}}},
      {"lan_state", Runs::sync, {}},
      {"lan_diagnostics", Runs::async, {}},
      {"mirror", Runs::sync, {{"peer", OS}, {"preset", OS}}},
      // The relay's requests run on the outside pool: as sync rows they would
      // hold the UI thread for up to the client's 12 s.
      {"cloud_status", Runs::sync, {}},
      {"cloud_set_enabled", Runs::sync, {{"enabled", B}}},
      {"cloud_enroll", Runs::async, {{"code", S}, {"name", OS}}},
      {"cloud_unbind", Runs::sync, {}},
      {"cloud_update_prefs", Runs::async, {{"notifications", OB}, {"retention", OI}, {"mail", OB}, {"deepseekKey", OS}}},
      {"cloud_server_settings", Runs::async, {}},
      {"cloud_server_devices", Runs::async, {}},
      {"cloud_history", Runs::async, {{"before", OI}, {"limit", OI}}},
      {"cloud_history_clear", Runs::async, {}},
      {"cloud_mail_test", Runs::async, {{"user", S}, {"pass", S}}},
      // The audio commands talk to the sound server (up to its 5 s limit): on
      // the outside pool, so a slow server never holds the UI thread.
      {"audio_status", Runs::async, {}},
      {"audio_set", Runs::async, {{"request", ANY}}},
  };
  return table;
}

}  // namespace

std::span<const CommandSpec> command_table() {
  // Built on first use; C++ runs a static initialiser only once, even when several threads arrive
  // at the same time.
  static const std::vector<CommandSpec> table = [] {
    std::vector<CommandSpec> out;
    // Each Row becomes a CommandSpec with the same name, run mode and argument list, in the same
    // order, so the table keeps the pages' command order.
    for (const Row& r : rows()) out.push_back(CommandSpec{r.name, r.runs, r.args});
    return out;
  }();
  return table;
}

// A linear scan over the table in which the first row with the name wins; an unknown name gives
// nullptr, which every caller has to check.
const CommandSpec* find_command(std::string_view name) {
  for (const CommandSpec& c : command_table())
    if (c.name == name) return &c;
  return nullptr;
}

// Each ArgType has a case here, so "?" is reached only for a value outside the enumerators.
std::string_view arg_type_name(ArgType type) {
  switch (type) {
    case ArgType::string: return "string";
    case ArgType::opt_string: return "string or null";
    case ArgType::boolean: return "bool";
    case ArgType::opt_boolean: return "bool or null";
    case ArgType::u64: return "u64";
    case ArgType::opt_u64: return "u64 or null";
    case ArgType::u32: return "u32";
    case ArgType::opt_integer: return "integer or null";
    case ArgType::strings: return "array of strings";
    case ArgType::any: return "any JSON";
    case ArgType::job: return "record `Job`";
    case ArgType::phone_files: return "array of `PhoneFile`";
  }
  return "?";
}

}  // namespace zelto::app::ipc
