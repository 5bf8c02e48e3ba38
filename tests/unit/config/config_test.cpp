/*
 * Exercises the configuration store. decode_config parses JSON in object or array form and reports
 * errors with a line and column, and config_to_text writes the canonical text. load_config reads,
 * creates or rewrites config.json in a data folder with mode 0600, and when it fails it leaves
 * whatever stands at that path. save_config writes a .tmp file and renames it over config.json,
 * and each of its errors names the failing step. The settings value form, the field index and peer
 * upsert are checked last.
 */
#include "core/config/config.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "core/json/atomic_file.hpp"
#include "tests/support/temp_dir.hpp"

using namespace zelto;
using zelto::test::read_file;
using zelto::test::TempDir;
using zelto::test::write_file;

namespace {

// The canonical text for a config holding only an id and a name: two-space indent, top-level keys
// in declaration order, every setting in field order with its default, and no trailing newline.
const char* kMinimalCanonical = R"({
  "device_id": "0123456789abcdef",
  "name": "PC",
  "peers": [],
  "settings": {
    "sync_text": true,
    "sync_images": true,
    "send_to_phone": true,
    "screenshot_gallery": true,
    "auto_accept_files": true,
    "download_dir": null,
    "auto_adb": true,
    "adb_path": null,
    "theme": "system",
    "copy_sms_codes": true,
    "phone_notifications": true,
    "muted_apps": [],
    "skip_running_apps": true,
    "fit_clipboard_history": false,
    "allow_remote_browse": false,
    "scrcpy_path": null,
    "mirror_quality": "smooth",
    "mirror_auto": false,
    "hotkey": "Alt+C",
    "quick_hotkey": "Alt+V",
    "win_v_takeover": false,
    "compact_shell_migrated": false,
    "cloud_enabled": false,
    "cloud_device": null,
    "cloud_secret": null,
    "cloud_notifications": true,
    "cloud_retention": 30,
    "cloud_mail": false
  }
})";

// Returns the DecodeError text, or "<no error>" when decoding succeeds; other exception types
// propagate to the test.
std::string decode_error(const std::string& text) {
  try {
    decode_config(text);
  } catch (const json::DecodeError& e) {
    return e.what();
  }
  return "<no error>";
}

// Keeps only the permission bits; if stat fails, the zeroed struct gives 0.
mode_t file_mode(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

}  // namespace

// In these errors, the trailing x comes after the 28-character object and a space, so it is at
// column 30, and a missing device_id is reported at the closing brace, column 12. The array form
// must hold 4 elements for a Config and 7 for a Peer, and a leading byte-order mark is refused.
TEST(ConfigDecode, ErrorTable) {
  const std::string head = R"({"device_id":"a","name":"b",)";
  struct Case {
    std::string in, error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\n  \"device_id\": \"a\",\n  \"name\": \"b\",\n  \"settings\": {\n    \"sync_text\": null\n  }\n}",
       "invalid type: null, expected a boolean at line 5 column 21"},
      {head + R"("peers":[{"id":"p","name":"n","platform":"android"}]})", "missing field `psk` at line 1 column 79"},
      {head + R"("settings":{"cloud_retention":7.5}})",
       "invalid type: floating point `7.5`, expected i64 at line 1 column 61"},
      {head + R"("settings":{"cloud_retention":"30"}})",
       "invalid type: string \"30\", expected i64 at line 1 column 62"},
      {head + R"("settings":{},"settings":{}})", "duplicate field `settings` at line 1 column 52"},
      {R"({"name":"b"})", "missing field `device_id` at line 1 column 12"},
      {"[]", "invalid length 0, expected struct Config with 4 elements at line 1 column 2"},
      {head + R"("peers":[["p","n","android"]]})",
       "invalid length 3, expected struct Peer with 7 elements at line 1 column 56"},
      {R"("x")", "invalid type: string \"x\", expected struct Config at line 1 column 3"},
      {head + R"("settings":{"muted_apps":"a"}})",
       "invalid type: string \"a\", expected a sequence at line 1 column 56"},
      {head + R"("settings":{"download_dir":5}})",
       "invalid type: integer `5`, expected path string at line 1 column 56"},
      {head + R"("peers":{}})", "invalid type: map, expected a sequence at line 1 column 36"},
      {R"({"device_id":"a","name":"b"} x)", "trailing characters at line 1 column 30"},
      {"\xEF\xBB\xBF{\"device_id\":\"a\",\"name\":\"b\"}", "expected value at line 1 column 1"},
      // Values of unknown keys are skipped, but their syntax is still checked.
      {head + "\"x\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 34"},
      {head + "\"x\":1.", "invalid number at line 1 column 34"},
      {head + "\"x\":1e", "invalid number at line 1 column 34"},
      {head + "\"x\":\"\\q\"}", "invalid escape at line 1 column 35"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.in), c.error) << "input: " << c.in;
}

TEST(ConfigDecode, AcceptedForms) {
  // A null path and a negative retention are both accepted.
  Config c = decode_config(R"({"device_id":"a","name":"b","settings":{"download_dir":null,"cloud_retention":-1}})");
  EXPECT_EQ(c.settings.download_dir, std::nullopt);
  EXPECT_EQ(c.settings.cloud_retention, -1);
  EXPECT_TRUE(c.settings.sync_text);  // missing settings keys take their defaults

  // A skipped value may hold any escape, a lone surrogate included.
  EXPECT_NO_THROW(decode_config(R"({"device_id":"a","name":"b","x":"\udc00","y":{"\ud800":[1.5e3]}})"));

  // A two-element array fills device_id and name, and leaves peers empty and settings at their
  // defaults.
  Config arr = decode_config(R"(["a","b"])");
  EXPECT_EQ(arr.device_id, "a");
  EXPECT_TRUE(arr.peers.empty());
  EXPECT_EQ(arr.settings, default_settings());

  // A peer array gives all 7 fields by position, and the settings array here sets only sync_text
  // and sync_images.
  Config with_peer = decode_config(
      R"({"device_id":"a","name":"b","peers":[["p","n","android","k",null,null,null]],"settings":[false,true]})");
  ASSERT_EQ(with_peer.peers.size(), 1u);
  EXPECT_EQ(with_peer.peers[0].psk, "k");
  EXPECT_FALSE(with_peer.settings.sync_text);
  EXPECT_TRUE(with_peer.settings.sync_images);
  EXPECT_EQ(with_peer.settings.theme, "system");  // the array form may stop anywhere
}

TEST(ConfigText, UnknownKeysAtEveryLevelAreDroppedAndOptionalsNormalised) {
  Config c = decode_config(R"({"device_id":"0123456789abcdef","name":"PC","extra":{"deep":[1,{"x":null}]},
    "peers":[{"id":"p1","name":"Phone","platform":"android","psk":"k","alias":null,"junk":true},
             {"id":"p2","name":"Desk","platform":"windows","psk":"k2","last_addr":"10.0.0.2:53317","alias":"Mine","app":""}],
    "settings":{"unknown":[[]],"muted_apps":["com.a"]}})");
  // Writing drops every unknown key, including nested ones.
  std::string text = config_to_text(c);
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_EQ(text.find("junk"), std::string::npos);
  EXPECT_EQ(text.find("unknown"), std::string::npos);
  // last_addr absent -> null; alias null -> key left out; app "" kept.
  EXPECT_NE(text.find("\"psk\": \"k\",\n      \"last_addr\": null\n    }"), std::string::npos) << text;
  EXPECT_NE(text.find("\"alias\": \"Mine\",\n      \"app\": \"\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"muted_apps\": [\n      \"com.a\"\n    ],"), std::string::npos) << text;
  // The normalised text decodes back to the same peers.
  EXPECT_EQ(decode_config(text).peers, c.peers);
}

TEST(ConfigLoad, MinimalFileIsRewrittenCanonically) {
  TempDir dir;
  write_file(dir / "config.json", R"({"device_id":"0123456789abcdef","name":"PC"})");
  // Loading a valid but minimal file rewrites it in canonical form with owner-only permissions.
  Config c = load_config(dir.path());
  EXPECT_EQ(c.path, dir / "config.json");
  EXPECT_EQ(read_file(dir / "config.json"), kMinimalCanonical);
  EXPECT_EQ(file_mode(dir / "config.json"), 0600u);
  // A second load of the canonical text is a fixed point.
  load_config(dir.path());
  EXPECT_EQ(read_file(dir / "config.json"), kMinimalCanonical);
}

TEST(ConfigLoad, MissingFileMakesANewIdentity) {
  TempDir dir;
  ::setenv("COMPUTERNAME", "B\xC3\xBCro PC", 1);
  // COMPUTERNAME is set only around this load, so the later cases see the host name.
  Config c = load_config(dir / "nested" / "data");
  ::unsetenv("COMPUTERNAME");
  // A new identity has a 16-digit lowercase hex id and is saved along with its nested folders; the
  // second load reuses it.
  ASSERT_EQ(c.device_id.size(), 16u);
  EXPECT_EQ(c.device_id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(c.name, "B\xC3\xBCro PC");
  EXPECT_TRUE(std::filesystem::exists(dir / "nested" / "data" / "config.json"));
  Config again = load_config(dir / "nested" / "data");
  EXPECT_EQ(again.device_id, c.device_id);

  // Without COMPUTERNAME (every Linux session) the PC is named by its host name.
  TempDir other;
  // The host name must be readable for the fallback to be compared.
  ASSERT_TRUE(host_name());
  EXPECT_EQ(load_config(other.path()).name, first_device_name(std::nullopt, host_name()));
}

// COMPUTERNAME wins whenever it is valid UTF-8, even when empty. An invalid one falls through to
// the host name, and an empty, invalid or missing host name gives "PC".
TEST(ConfigLoad, FirstDeviceName) {
  const std::optional<std::string> none;
  struct Case {
    std::optional<std::string> computername, host;
    std::string name;
  } cases[] = {
      {"B\xC3\xBCro PC", "laptop", "B\xC3\xBCro PC"},
      {"", "laptop", ""},  // an empty COMPUTERNAME counts
      {none, "debian-laptop", "debian-laptop"},
      {none, "b\xC3\xBCro", "b\xC3\xBCro"},
      {std::string("bad\xff"), "laptop", "laptop"},
      {none, "", "PC"},
      {none, std::string("bad\xfe"), "PC"},
      {none, none, "PC"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(first_device_name(c.computername, c.host), c.name)
        << c.computername.value_or("(unset)") << " / " << c.host.value_or("(none)");
}

TEST(ConfigLoad, FailuresLeaveStoredPairingsAlone) {
  TempDir dir;
  // Not decodable: the error, and the file untouched.
  write_file(dir / "config.json", "{\"device_id\":1}");
  // The DecodeError propagates, and the file keeps its bytes.
  try {
    load_config(dir.path());
    FAIL() << "expected an error";
  } catch (const json::DecodeError& e) {
    EXPECT_STREQ(e.what(), "invalid type: integer `1`, expected a string at line 1 column 14");
  }
  EXPECT_EQ(read_file(dir / "config.json"), "{\"device_id\":1}");

  // Exists but cannot be read: no fresh identity replaces it.
  TempDir unreadable;
  // A directory at the file's path makes the load throw instead of being replaced by a new
  // identity.
  std::filesystem::create_directory(unreadable / "config.json");
  EXPECT_THROW(load_config(unreadable.path()), Error);
  EXPECT_TRUE(std::filesystem::is_directory(unreadable / "config.json"));

  // A FIFO in the file's place fails at once instead of hanging the start.
  TempDir fifo;
  ASSERT_EQ(::mkfifo((fifo / "config.json").c_str(), 0600), 0);
  try {
    load_config(fifo.path());
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "read " + (fifo / "config.json").string() + ": not a regular file");
  }

  // A link in its place is not followed, whether to a FIFO or to a file:
  // the start fails as for a damaged file, and the link stays.
  for (const char* target : {"pipe", "other.json"}) {
    SCOPED_TRACE(target);
    TempDir linked;
    ASSERT_EQ(::mkfifo((linked / "pipe").c_str(), 0600), 0);
    write_file(linked / "other.json", "{\"device_id\":\"d\",\"name\":\"n\"}");
    // Both targets give the same symbolic-link error, so what the link points to never matters.
    std::filesystem::create_symlink(linked / target, linked / "config.json");
    try {
      load_config(linked.path());
      FAIL() << "expected an error";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()),
                "read " + (linked / "config.json").string() + ": not a regular file (a symbolic link)");
    }
    EXPECT_TRUE(std::filesystem::is_symlink(linked / "config.json"));
  }

  // The data folder cannot be created because a file stands in its place.
  TempDir blocked;
  write_file(blocked / "file", "x");
  try {
    // The message begins with the failing step and the folder; the OS text after it is not
    // compared.
    load_config(blocked / "file" / "data");
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("create_dir_all " + (blocked / "file" / "data").string() + ": ", 0), 0u)
        << e.what();
  }
}

TEST(ConfigSave, FailuresAreReportedWithTheirStep) {
  TempDir dir;
  Config c = decode_config(R"({"device_id":"0123456789abcdef","name":"PC"})");
  c.path = dir / "config.json";

  // The temporary file cannot be written.
  std::filesystem::create_directory(dir / "config.json.tmp");
  try {
    save_config(c);
    FAIL();
  } catch (const Error& e) {
    // The message gives the step, the .tmp path and the OS error text.
    EXPECT_EQ(std::string(e.what()), "write " + (dir / "config.json.tmp").string() + ": Is a directory (os error 21)");
  }
  std::filesystem::remove(dir / "config.json.tmp");

  // The rename fails: the old file is intact and the temporary file holds the new text.
  std::filesystem::create_directories(dir / "config.json" / "keep");
  // A non-empty directory at config.json blocks the rename; only the prefix before the OS text is
  // compared.
  try {
    save_config(c);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("rename " + (dir / "config.json.tmp").string() + " -> " +
                                              (dir / "config.json").string() + ": ",
                                          0),
              0u)
        << e.what();
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir / "config.json" / "keep"));
  EXPECT_EQ(read_file(dir / "config.json.tmp"), kMinimalCanonical);
  // The .tmp file is created owner-only, the same as config.json.
  EXPECT_EQ(file_mode(dir / "config.json.tmp"), 0600u);

  // A path without a UTF-8 form fails before anything is written.
  TempDir clean;
  c.path = clean / "config.json";
  // A download folder that is not UTF-8 fails the encoding step before any file is created, and
  // settings_to_value throws the same way.
  c.settings.download_dir = std::string("/tmp/\xff");
  try {
    save_config(c);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "path contains invalid UTF-8 characters");
  }
  EXPECT_FALSE(std::filesystem::exists(clean / "config.json.tmp"));
  EXPECT_THROW(settings_to_value(c.settings), Error);
}

TEST(Settings, ValueFormIndexAndInMemoryDecoding) {
  // The value form holds all 28 settings with their keys sorted, unlike the field order of the
  // file text.
  json::Value v = settings_to_value(default_settings());
  ASSERT_EQ(v.size(), 28u);
  EXPECT_EQ(v.begin().key(), "adb_path");  // sorted keys
  EXPECT_EQ(v["cloud_retention"], 30);
  EXPECT_TRUE(v["muted_apps"].is_array());
  EXPECT_TRUE(v["download_dir"].is_null());

  // The index follows declaration order and matches names exactly, with no case folding or
  // trimming.
  EXPECT_EQ(settings_field_index("sync_text"), 0u);
  EXPECT_EQ(settings_field_index("cloud_mail"), 27u);
  EXPECT_EQ(settings_field_index("theme"), 8u);
  EXPECT_EQ(settings_field_index("Theme"), std::nullopt);
  EXPECT_EQ(settings_field_index("sync_text "), std::nullopt);

  v["hotkey"] = "Ctrl+Q";
  EXPECT_EQ(settings_from_value(v).hotkey, "Ctrl+Q");
  // Decoding from an in-memory value reports the type error with no line or column.
  v["sync_text"] = nullptr;
  try {
    settings_from_value(v);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "invalid type: null, expected a boolean");
  }
}

TEST(Peers, UpsertKeepsAliasAndMovesToTheEnd) {
  Config c;
  c.peers = {Peer{"a", "A", "android", "k", {}, "Desk", {}}, Peer{"b", "B", "android", "k", {}, {}, {}}};
  // Upserting an existing id replaces the entry, moves it to the end, and keeps the old alias when
  // the new entry has none; a new alias replaces the old one.
  upsert_peer(c, Peer{"a", "A2", "android", "k2", {}, {}, {}});
  ASSERT_EQ(c.peers.size(), 2u);
  EXPECT_EQ(c.peers[0].id, "b");
  EXPECT_EQ(c.peers[1].name, "A2");
  EXPECT_EQ(c.peers[1].alias, "Desk");
  upsert_peer(c, Peer{"a", "A3", "android", "k3", {}, "Own", {}});
  EXPECT_EQ(c.peers[1].alias, "Own");
  // find_peer matches the id, not the name, and is case-sensitive.
  EXPECT_EQ(find_peer(c.peers, "b")->name, "B");
  EXPECT_EQ(find_peer(c.peers, "B"), nullptr);
  // An empty alias falls back to the name.
  EXPECT_EQ((Peer{"x", "Name", "android", "", {}, std::string(""), {}}.display_name()), "Name");
}
