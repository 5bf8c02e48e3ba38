// The autostart, Send To and app entries: where they go, their exact text, the
// quoting of Exec (checked by desktop-file-validate and by GLib launching the
// autostart entry, and by GLib's parsing of Dolphin's action) and of the
// scripts (run with awkward file names), the kept --data, the snapshot flags
// and the error answers.
#include "platform/linux/desktop_entries.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "core/proc/child.hpp"
#include "tests/support/temp_dir.hpp"

namespace zelto::platform::linux_desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Homes {
  test::TempDir dir;
  fs::path config = dir / "config";
  fs::path data = dir / "data";
  program::EnvLookup env() const {
    return program::env_table(
        {{"XDG_CONFIG_HOME", config.string()}, {"XDG_DATA_HOME", data.string()}, {"HOME", "/nonexistent"}});
  }
};

// A stand-in program that writes its arguments, each ended by a NUL, to
// $ZELTO_RECORD (through a temporary file, so a reader sees all or nothing).
fs::path recording_program(const fs::path& exe) {
  fs::create_directories(exe.parent_path());
  test::write_file(exe,
                   "#!/bin/sh\n"
                   "printf '%s\\0' \"$@\" > \"$ZELTO_RECORD.tmp\"\n"
                   "mv \"$ZELTO_RECORD.tmp\" \"$ZELTO_RECORD\"\n");
  ::chmod(exe.c_str(), 0755);
  return exe;
}

std::string nul_ended(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += a + '\0';
  return out;
}

std::string wait_for_record(const fs::path& record) {
  for (int i = 0; i < 2000 && !fs::exists(record); ++i) std::this_thread::sleep_for(10ms);
  return test::read_file(record);
}

mode_t file_mode(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Errors and warnings; not the hints (two main categories, Network and
// Utility, are what the menu entry means to give).
void expect_valid(const fs::path& entry) {
  proc::Finished f =
      proc::run(proc::Command{.program = "desktop-file-validate", .args = {"--no-hints", entry.string()}});
  EXPECT_EQ(f.exit_code, 0) << entry << "\n" << f.out << f.err;
  EXPECT_EQ(f.out + f.err, "") << entry;
}

TEST(DesktopEntryPaths, XdgFoldersThenHome) {
  auto both = program::env_table({{"XDG_CONFIG_HOME", "/c"}, {"XDG_DATA_HOME", "/d"}, {"HOME", "/h"}});
  EXPECT_EQ(autostart_entry_path(both), fs::path("/c/autostart/kelvornad.desktop"));
  EXPECT_EQ(app_entry_path(both), fs::path("/d/applications/zelto.desktop"));
  EXPECT_EQ(sendto_paths(both), (std::vector<fs::path>{"/d/nautilus/scripts/发送到 Zelto 手机",
                                                        "/d/nemo/scripts/发送到 Zelto 手机",
                                                        "/d/kio/servicemenus/zelto-sendto.desktop"}));
  EXPECT_EQ(old_sendto_entry_path(both), fs::path("/d/applications/zelto-sendto.desktop"));
  // Relative or empty XDG values do not count.
  auto home = program::env_table({{"XDG_CONFIG_HOME", "rel"}, {"XDG_DATA_HOME", ""}, {"HOME", "/h"}});
  EXPECT_EQ(autostart_entry_path(home), fs::path("/h/.config/autostart/kelvornad.desktop"));
  EXPECT_EQ(sendto_paths(home).front(), fs::path("/h/.local/share/nautilus/scripts/发送到 Zelto 手机"));
  auto none = program::env_table({});
  EXPECT_EQ(autostart_entry_path(none), std::nullopt);
  EXPECT_TRUE(sendto_paths(none).empty());
}

TEST(DesktopEntryExec, QuotingTable) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"/usr/bin/zelto", "\"/usr/bin/zelto\""},
      {"/opt/my apps/zelto", "\"/opt/my apps/zelto\""},
      {"/a\"b", "\"/a\\\\\"b\""},
      {"/a`b", "\"/a\\\\`b\""},
      {"/a$b", "\"/a\\\\$b\""},
      {"/a\\b", "\"/a\\\\\\\\b\""},
      {"/50%/x", "\"/50%%/x\""},
      {"/a'b", "\"/a'b\""},
      {"/a\nb", std::nullopt},
      {"/a\rb", std::nullopt},
      {std::string("/a\xff"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(exec_argument(c.in), c.out) << c.in;
}

TEST(DesktopEntryExec, ShellWords) {
  EXPECT_EQ(shell_word("/usr/bin/zelto"), "'/usr/bin/zelto'");
  EXPECT_EQ(shell_word("it's $HOME `x` \"q\" \\"), "'it'\\''s $HOME `x` \"q\" \\'");
  EXPECT_EQ(shell_word(""), "''");
}

// The folder the instance was given, by --data or by ZORVIK_DATA, is what a
// start from an entry keeps; only a run on the default folder keeps nothing.
TEST(DesktopEntryExec, KeptOptionsAreTheDataFolder) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> zorvik_data;
    std::vector<std::string> kept;
  } cases[] = {
      {{"zelto"}, std::nullopt, {}},
      {{"zelto", "--hidden"}, std::nullopt, {}},
      {{"zelto", "--data", "/srv/zelto data"}, std::nullopt, {"--data", "/srv/zelto data"}},
      {{"zelto", "--hidden", "--data", "rel/dir"}, std::nullopt, {"--data", "/work/here/rel/dir"}},
      {{"zelto", "--data", "  "}, std::nullopt, {}},
      {{"zelto", "--data"}, std::nullopt, {}},
      {{"zelto", "--data", "/first", "--data", "/second"}, std::nullopt, {"--data", "/first"}},
      {{"zelto", "--send", "--data", "x"}, std::nullopt, {}},  // files named --data and x
      {{"zelto", "--hidden"}, "/srv/env data", {"--data", "/srv/env data"}},
      {{"zelto"}, "env/rel", {"--data", "/work/here/env/rel"}},
      {{"zelto"}, "", {}},  // an empty ZORVIK_DATA names nothing
      {{"zelto", "--data", "/given"}, "/env", {"--data", "/given"}},  // --data comes first
      {{"zelto", "--data", " "}, "/env", {"--data", "/env"}},
  };
  for (const auto& c : cases) {
    const program::EnvLookup env =
        c.zorvik_data ? program::env_table({{"ZORVIK_DATA", *c.zorvik_data}}) : program::env_table({});
    EXPECT_EQ(kept_options(c.args, env, "/work/here"), c.kept) << c.args.size() << " " << c.zorvik_data.value_or("-");
  }
}

// Only an entry that starts this executable, with the data folder of this
// instance, counts as on.
TEST(AutostartEntry, WrittenValidatedRecognisedAndRemoved) {
  struct Case {
    ProgramLaunch launch;
    std::string exec;
  } cases[] = {
      {{"/opt/Zelto Apps/zelto", {}}, "\"/opt/Zelto Apps/zelto\" --hidden"},
      {{"/usr/bin/zelto", {"--data", "/home/me/Zelto \"$work\""}},
       "\"/usr/bin/zelto\" \"--data\" \"/home/me/Zelto \\\\\"\\\\$work\\\\\"\" --hidden"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exec);
    Homes h;
    EXPECT_FALSE(autostart_enabled(c.launch, h.env()));
    EXPECT_EQ(set_autostart_entry(true, c.launch, h.env()), std::nullopt);
    auto entry = h.config / "autostart" / "kelvornad.desktop";
    EXPECT_EQ(test::read_file(entry),
              "[Desktop Entry]\nType=Application\nName=Zelto\nExec=" + c.exec + "\nTerminal=false\n");
    expect_valid(entry);
    EXPECT_TRUE(autostart_enabled(c.launch, h.env()));
    EXPECT_FALSE(autostart_enabled({"/usr/bin/zelto", {}}, h.env())) << "another executable or data folder";
    EXPECT_FALSE(autostart_enabled({std::nullopt, {}}, h.env()));

    EXPECT_EQ(set_autostart_entry(false, c.launch, h.env()), std::nullopt);
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_EQ(set_autostart_entry(false, c.launch, h.env()), std::nullopt) << "a missing entry counts as removed";
    EXPECT_FALSE(autostart_enabled(c.launch, h.env()));
  }
}

// GLib's own launcher reads the autostart entry of a program whose path and
// data folder need every escape, and starts it with exactly these arguments.
TEST(AutostartEntry, GlibStartsItWithTheDataFolder) {
  Homes h;
  fs::path folder = h.dir / "odd \"name\" $HOME back\\slash 'q'";
  fs::path exe = recording_program(folder / "stand in");
  const std::string data = (h.dir / "data $x `y` \"z\" 50% \\ 'w'").string();
  fs::path record = h.dir / "record";
  ASSERT_EQ(set_autostart_entry(true, {exe, {"--data", data}}, h.env()), std::nullopt);
  auto entry = h.config / "autostart" / "kelvornad.desktop";
  expect_valid(entry);
  const char* script =
      "import sys\n"
      "from gi.repository import Gio\n"
      "info = Gio.DesktopAppInfo.new_from_filename(sys.argv[1])\n"
      "assert info is not None, 'entry not readable'\n"
      "info.launch([], None)\n";
  proc::Finished f = proc::run(proc::Command{.program = "/usr/bin/python3",
                                             .args = {"-c", script, entry.string()},
                                             .env = {{"ZELTO_RECORD", record.string()}},
                                             .deadline = 60s});
  ASSERT_EQ(f.exit_code, 0) << f.err;
  EXPECT_EQ(wait_for_record(record), nul_ended({"--data", data, "--hidden"}));
}

TEST(AutostartEntry, OnlyARegularFileCounts) {
  Homes h;
  const ProgramLaunch launch{"/usr/bin/zelto", {}};
  auto entry = h.config / "autostart" / "kelvornad.desktop";
  fs::create_directories(entry.parent_path());
  test::write_file(h.dir / "elsewhere", autostart_entry_text(launch));
  fs::create_symlink(h.dir / "elsewhere", entry);
  EXPECT_FALSE(autostart_enabled(launch, h.env()));
}

TEST(AutostartEntry, Errors) {
  Homes h;
  auto entry = h.config / "autostart" / "kelvornad.desktop";
  // No program file found: said so, in the page's language.
  EXPECT_EQ(set_autostart_entry(true, {std::nullopt, {}}, h.env()), PROGRAM_FILE_MISSING);
  EXPECT_FALSE(fs::exists(entry));
  for (std::optional<fs::path> exe : {std::optional<fs::path>("/a\nb"), std::optional<fs::path>(std::string("/a\xfe"))}) {
    EXPECT_EQ(set_autostart_entry(true, {exe, {}}, h.env()), "Invalid argument (os error 22)");
    EXPECT_FALSE(fs::exists(entry));
  }
  EXPECT_EQ(set_autostart_entry(true, {"/usr/bin/zelto", {"--data", "/a\nb"}}, h.env()),
            "Invalid argument (os error 22)");
  EXPECT_FALSE(fs::exists(entry));
  // A file where the autostart folder should be.
  fs::create_directories(h.config);
  test::write_file(h.config / "autostart", "");
  auto err = set_autostart_entry(true, {"/usr/bin/zelto", {}}, h.env());
  ASSERT_TRUE(err);
  EXPECT_NE(err->find("(os error "), std::string::npos) << *err;
  EXPECT_TRUE(set_autostart_entry(true, {"/usr/bin/zelto", {}}, program::env_table({})));
}

// The file managers' own places: two executable scripts and Dolphin's
// executable service menu; no application entry that accepts every file.
TEST(SendToEntry, WrittenWhereFileManagersLookAndRemoved) {
  Homes h;
  const ProgramLaunch launch{"/usr/bin/zelto", {"--data", "/srv/it's data"}};
  // The catch-all entry of earlier versions goes with the first switch.
  const fs::path old = h.data / "applications" / "zelto-sendto.desktop";
  fs::create_directories(old.parent_path());
  test::write_file(old, "[Desktop Entry]\nMimeType=application/octet-stream;\n");
  EXPECT_FALSE(sendto_enabled(h.env()));
  EXPECT_EQ(set_sendto_entry(true, launch, h.env()), std::nullopt);
  EXPECT_FALSE(fs::exists(old));
  EXPECT_FALSE(fs::exists(h.data / "applications" / "mimeapps.list"));

  const std::vector<fs::path> paths = sendto_paths(h.env());
  const std::string script =
      "#!/bin/sh\n# 发送到 Zelto 手机: written by Zelto while its send-to menu is on.\n"
      "exec '/usr/bin/zelto' '--data' '/srv/it'\\''s data' --send \"$@\"\n";
  EXPECT_EQ(test::read_file(paths[0]), script);
  EXPECT_EQ(test::read_file(paths[1]), script);
  EXPECT_EQ(test::read_file(paths[2]),
            "[Desktop Entry]\nType=Service\nX-KDE-ServiceTypes=KonqPopupMenu/Plugin\nMimeType=all/allfiles;\n"
            "Actions=send;\nX-KDE-Priority=TopLevel\n\n[Desktop Action send]\nName=发送到 Zelto 手机\n"
            "Icon=document-send\nExec=\"/usr/bin/zelto\" \"--data\" \"/srv/it's data\" --send %F\n");
  for (const fs::path& p : paths) EXPECT_EQ(file_mode(p), 0755u) << p;
  EXPECT_TRUE(sendto_enabled(h.env()));

  test::write_file(old, "again");
  EXPECT_EQ(set_sendto_entry(false, launch, h.env()), std::nullopt);
  for (const fs::path& p : paths) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_FALSE(fs::exists(old));
  EXPECT_FALSE(sendto_enabled(h.env()));
  EXPECT_EQ(set_sendto_entry(false, launch, h.env()), std::nullopt);
  // Any one of them left over shows as on, so switching off can clear it.
  fs::create_directories(paths[2].parent_path());
  test::write_file(paths[2], "");
  EXPECT_TRUE(sendto_enabled(h.env()));
}

TEST(SendToEntry, Errors) {
  Homes h;
  const std::string no_folder = "找不到右键菜单的文件夹（HOME 和 XDG_DATA_HOME 都未设置）";
  EXPECT_EQ(set_sendto_entry(true, {"/usr/bin/zelto", {}}, program::env_table({})), no_folder);
  EXPECT_EQ(set_sendto_entry(false, {"/usr/bin/zelto", {}}, program::env_table({})), no_folder);
  EXPECT_EQ(set_sendto_entry(true, {std::nullopt, {}}, h.env()), PROGRAM_FILE_MISSING);
  EXPECT_EQ(set_sendto_entry(true, {"/a\nb", {}}, h.env()), "创建右键菜单失败");
  EXPECT_EQ(set_sendto_entry(true, {"/usr/bin/zelto", {"--data", "/a\nb"}}, h.env()), "创建右键菜单失败");
  EXPECT_FALSE(sendto_enabled(h.env()));
  // Dolphin's folder cannot be made: the scripts already written go too.
  fs::create_directories(h.data);
  test::write_file(h.data / "kio", "");
  EXPECT_EQ(set_sendto_entry(true, {"/usr/bin/zelto", {}}, h.env()), "创建右键菜单失败");
  EXPECT_FALSE(sendto_enabled(h.env()));
}

// Switching off tries every file and answers the one that stays (the menu
// stays with it); the ones already gone count as removed.
TEST(SendToEntry, SwitchingOffAnswersAFileThatStays) {
  Homes h;
  const ProgramLaunch launch{"/usr/bin/zelto", {}};
  ASSERT_EQ(set_sendto_entry(true, launch, h.env()), std::nullopt);
  const std::vector<fs::path> paths = sendto_paths(h.env());
  fs::remove(paths[1]);
  fs::remove(paths[2]);
  fs::create_directories(paths[2] / "in the way");  // a folder unlink cannot take
  auto answer = set_sendto_entry(false, launch, h.env());
  EXPECT_EQ(answer, "关闭右键菜单失败：无法删除 " + paths[2].string() + "（Is a directory (os error 21)）");
  EXPECT_FALSE(fs::exists(paths[0]));
  EXPECT_TRUE(sendto_enabled(h.env()));
  fs::remove_all(paths[2]);
  EXPECT_EQ(set_sendto_entry(false, launch, h.env()), std::nullopt);
  EXPECT_FALSE(sendto_enabled(h.env()));
}

// The entries name the program file that is there: the running file, the
// file that replaced it, or the one the program was started by.
TEST(EntryExecutable, TheInstalledFileNeverADeletedOne) {
  test::TempDir t;
  const fs::path bin = t / "bin", zelto = bin / "zelto", plain = bin / "plain";
  fs::create_directories(bin);
  test::write_file(zelto, "#!/bin/sh\n");
  ::chmod(zelto.c_str(), 0755);
  test::write_file(plain, "not executable");
  ::chmod(plain.c_str(), 0644);
  const fs::path gone = t / "gone" / "zelto (deleted)";
  auto env = program::env_table({{"PATH", "/nonexistent:" + bin.string()}});
  const struct {
    const char* name;
    std::optional<fs::path> running;
    std::vector<std::string> args;
    std::optional<fs::path> want;
  } cases[] = {
      {"the running file as it is", fs::path("/opt/zelto/zelto"), {"x"}, fs::path("/opt/zelto/zelto")},
      {"replaced: the new file at its place", fs::path(zelto.string() + " (deleted)"), {"x"}, zelto},
      {"removed: the path it was started by", gone, {zelto.string()}, zelto},
      {"removed: a relative argv[0] against the folder", gone, {"bin/./zelto"}, zelto},
      {"removed: a bare name found on PATH", gone, {"zelto"}, zelto},
      {"unknown running file: argv[0]", std::nullopt, {zelto.string()}, zelto},
      {"the suffix's path is no executable", fs::path(plain.string() + " (deleted)"), {"plain"}, std::nullopt},
      {"nothing found", gone, {(t / "gone" / "zelto").string()}, std::nullopt},
      {"no arguments", gone, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(entry_executable(c.running, c.args, t.path(), env), c.want) << c.name;
  }
}

// The script as GNOME Files and Nemo run it: in the shown folder, with the
// selected files as arguments (relative names there, absolute from a search).
// Every name reaches the program unchanged, after --data and --send.
TEST(SendToEntry, TheScriptHandsOnEveryNameAsItCame) {
  Homes h;
  fs::path exe = recording_program(h.dir / "it's \"odd\" $HOME" / "stand in");
  const std::string data = (h.dir / "data 'q' $x").string();
  fs::path record = h.dir / "record";
  ASSERT_EQ(set_sendto_entry(true, {exe, {"--data", data}}, h.env()), std::nullopt);
  fs::path shown = h.dir / "shown";
  fs::create_directories(shown);
  const std::vector<std::string> names = {"plain.txt",
                                          "with space.jpg",
                                          "it's \"quoted\".pdf",
                                          "$HOME and $(touch pwned) `touch pwned2`",
                                          "back\\slash; rm -rf x",
                                          "-starts-with-dash",
                                          "line\nbreak",
                                          "*",
                                          (h.dir / "elsewhere" / "absolute file").string()};
  for (const fs::path& script : {sendto_paths(h.env())[0], sendto_paths(h.env())[1]}) {
    SCOPED_TRACE(script.string());
    fs::remove(record);
    std::vector<std::string> args = {"-C", shown.string(), script.string()};
    args.insert(args.end(), names.begin(), names.end());
    proc::Finished f = proc::run(proc::Command{
        .program = "/usr/bin/env", .args = args, .env = {{"ZELTO_RECORD", record.string()}}, .deadline = 60s});
    ASSERT_EQ(f.exit_code, 0) << f.err;
    std::vector<std::string> expected = {"--data", data, "--send"};
    expected.insert(expected.end(), names.begin(), names.end());
    EXPECT_EQ(wait_for_record(record), nul_ended(expected));
    EXPECT_FALSE(fs::exists(shown / "pwned"));
    EXPECT_FALSE(fs::exists(shown / "pwned2"));
  }
}

// Dolphin's action read as desktop-entry tools read it: the key-file string
// rule, then the Exec quoting; %F stays one field code for the files.
TEST(SendToEntry, DolphinsActionParsesToTheProgramAndTheFiles) {
  Homes h;
  const std::string exe = (h.dir / "odd \"name\" $HOME `x` back\\slash 'q'" / "zelto").string();
  const std::string data = (h.dir / "data \"$x\"").string();
  ASSERT_EQ(set_sendto_entry(true, {exe, {"--data", data}}, h.env()), std::nullopt);
  const char* script =
      "import sys\n"
      "from gi.repository import GLib\n"
      "k = GLib.KeyFile()\n"
      "k.load_from_file(sys.argv[1], GLib.KeyFileFlags.NONE)\n"
      "assert k.get_string('Desktop Entry', 'Type') == 'Service'\n"
      "assert k.get_string_list('Desktop Entry', 'MimeType') == ['all/allfiles']\n"
      "ok, argv = GLib.shell_parse_argv(k.get_string('Desktop Action send', 'Exec'))\n"
      "sys.stdout.write('\\0'.join(argv))\n";
  proc::Finished f = proc::run(proc::Command{
      .program = "/usr/bin/python3", .args = {"-c", script, sendto_paths(h.env())[2].string()}, .deadline = 60s});
  ASSERT_EQ(f.exit_code, 0) << f.err;
  EXPECT_EQ(f.out + '\0', nul_ended({exe, "--data", data, "--send", "%F"}));
}

TEST(AppEntry, WrittenAndValidated) {
  Homes h;
  EXPECT_TRUE(write_app_entry({"/usr/bin/zelto", {}}, fs::path("/icons/toast-icon.png"), h.env()));
  auto entry = h.data / "applications" / "zelto.desktop";
  EXPECT_EQ(test::read_file(entry),
            "[Desktop Entry]\nType=Application\nName=Zelto\nExec=\"/usr/bin/zelto\"\nIcon=/icons/toast-icon.png\n"
            "Terminal=false\nCategories=Network;Utility;\n");
  expect_valid(entry);
  EXPECT_FALSE(write_app_entry({std::nullopt, {}}, std::nullopt, h.env()));
}

// A run on another data folder (the README's demo) leaves the user's menu
// entry as it is, and writes none where there is none.
TEST(AppEntry, OnlyTheDefaultDataFolderWritesIt) {
  Homes h;
  const fs::path entry = h.data / "applications" / "zelto.desktop";
  const ProgramLaunch demo{"/usr/bin/zelto", {"--data", "/tmp/zelto-demo"}};
  EXPECT_TRUE(write_app_entry(demo, std::nullopt, h.env()));
  EXPECT_FALSE(fs::exists(entry));
  ASSERT_TRUE(write_app_entry({"/usr/bin/zelto", {}}, std::nullopt, h.env()));
  const std::string users = test::read_file(entry);
  EXPECT_TRUE(write_app_entry(demo, fs::path("/icons/other.png"), h.env()));
  EXPECT_EQ(test::read_file(entry), users);
  EXPECT_EQ(users.find("--data"), std::string::npos);
}

}  // namespace
}  // namespace zelto::platform::linux_desktop
