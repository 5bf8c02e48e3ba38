// The autostart, Send To and app desktop entries: where they go, their exact
// text, the quoting of Exec (checked by desktop-file-validate and by GLib
// launching the Send To entry), the snapshot flags and the error answers.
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

void expect_valid(const fs::path& entry) {
  proc::Finished f = proc::run(proc::Command{.program = "desktop-file-validate", .args = {entry.string()}});
  EXPECT_EQ(f.exit_code, 0) << entry << "\n" << f.out << f.err;
  EXPECT_EQ(f.out + f.err, "") << entry;
}

TEST(DesktopEntryPaths, XdgFoldersThenHome) {
  auto both = program::env_table({{"XDG_CONFIG_HOME", "/c"}, {"XDG_DATA_HOME", "/d"}, {"HOME", "/h"}});
  EXPECT_EQ(autostart_entry_path(both), fs::path("/c/autostart/kelvornad.desktop"));
  EXPECT_EQ(sendto_entry_path(both), fs::path("/d/applications/zelto-sendto.desktop"));
  EXPECT_EQ(app_entry_path(both), fs::path("/d/applications/zelto.desktop"));
  // Relative or empty XDG values do not count.
  auto home = program::env_table({{"XDG_CONFIG_HOME", "rel"}, {"XDG_DATA_HOME", ""}, {"HOME", "/h"}});
  EXPECT_EQ(autostart_entry_path(home), fs::path("/h/.config/autostart/kelvornad.desktop"));
  EXPECT_EQ(sendto_entry_path(home), fs::path("/h/.local/share/applications/zelto-sendto.desktop"));
  auto none = program::env_table({});
  EXPECT_EQ(autostart_entry_path(none), std::nullopt);
  EXPECT_EQ(sendto_entry_path(none), std::nullopt);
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

TEST(AutostartEntry, WrittenValidatedRecognisedAndRemoved) {
  Homes h;
  fs::path exe = "/opt/Zelto Apps/zelto";
  EXPECT_FALSE(autostart_enabled(exe, h.env()));
  EXPECT_EQ(set_autostart_entry(true, exe, h.env()), std::nullopt);
  auto entry = h.config / "autostart" / "kelvornad.desktop";
  EXPECT_EQ(test::read_file(entry),
            "[Desktop Entry]\nType=Application\nName=Zelto\nExec=\"/opt/Zelto Apps/zelto\" --hidden\n"
            "Terminal=false\n");
  expect_valid(entry);
  EXPECT_TRUE(autostart_enabled(exe, h.env()));
  EXPECT_FALSE(autostart_enabled(fs::path("/usr/bin/zelto"), h.env())) << "another executable's entry";
  EXPECT_FALSE(autostart_enabled(std::nullopt, h.env()));

  EXPECT_EQ(set_autostart_entry(false, exe, h.env()), std::nullopt);
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(set_autostart_entry(false, exe, h.env()), std::nullopt) << "a missing entry counts as removed";
  EXPECT_FALSE(autostart_enabled(exe, h.env()));
}

TEST(AutostartEntry, OnlyARegularFileCounts) {
  Homes h;
  fs::path exe = "/usr/bin/zelto";
  auto entry = h.config / "autostart" / "kelvornad.desktop";
  fs::create_directories(entry.parent_path());
  test::write_file(h.dir / "elsewhere", autostart_entry_text(exe));
  fs::create_symlink(h.dir / "elsewhere", entry);
  EXPECT_FALSE(autostart_enabled(exe, h.env()));
}

TEST(AutostartEntry, Errors) {
  Homes h;
  auto entry = h.config / "autostart" / "kelvornad.desktop";
  for (std::optional<fs::path> exe : {std::optional<fs::path>(), std::optional<fs::path>("/a\nb"),
                                      std::optional<fs::path>(std::string("/a\xfe"))}) {
    EXPECT_EQ(set_autostart_entry(true, exe, h.env()), "Invalid argument (os error 22)");
    EXPECT_FALSE(fs::exists(entry));
  }
  // A file where the autostart folder should be.
  fs::create_directories(h.config);
  test::write_file(h.config / "autostart", "");
  auto err = set_autostart_entry(true, fs::path("/usr/bin/zelto"), h.env());
  ASSERT_TRUE(err);
  EXPECT_NE(err->find("(os error "), std::string::npos) << *err;
  EXPECT_TRUE(set_autostart_entry(true, fs::path("/usr/bin/zelto"), program::env_table({})));
}

TEST(SendToEntry, WrittenValidatedAndRemoved) {
  Homes h;
  fs::path exe = "/usr/bin/zelto";
  EXPECT_FALSE(sendto_enabled(h.env()));
  EXPECT_EQ(set_sendto_entry(true, exe, h.env()), std::nullopt);
  auto entry = h.data / "applications" / "zelto-sendto.desktop";
  EXPECT_EQ(test::read_file(entry),
            "[Desktop Entry]\nType=Application\nName=Zelto 手机\nExec=\"/usr/bin/zelto\" --send %F\n"
            "MimeType=application/octet-stream;\nNoDisplay=true\nTerminal=false\n");
  expect_valid(entry);
  EXPECT_TRUE(sendto_enabled(h.env()));
  EXPECT_EQ(set_sendto_entry(false, exe, h.env()), std::nullopt);
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(sendto_enabled(h.env()));
  EXPECT_EQ(set_sendto_entry(false, exe, h.env()), std::nullopt);
}

TEST(SendToEntry, Errors) {
  Homes h;
  EXPECT_EQ(set_sendto_entry(true, fs::path("/usr/bin/zelto"), program::env_table({})), "找不到 SendTo 文件夹");
  EXPECT_EQ(set_sendto_entry(false, fs::path("/usr/bin/zelto"), program::env_table({})), "找不到 SendTo 文件夹");
  EXPECT_EQ(set_sendto_entry(true, std::nullopt, h.env()), "创建快捷方式失败");
  EXPECT_EQ(set_sendto_entry(true, fs::path("/a\nb"), h.env()), "创建快捷方式失败");
  EXPECT_FALSE(sendto_enabled(h.env()));
  fs::create_directories(h.data);
  test::write_file(h.data / "applications", "");
  EXPECT_EQ(set_sendto_entry(true, fs::path("/usr/bin/zelto"), h.env()), "创建快捷方式失败");
}

TEST(AppEntry, WrittenAndValidated) {
  Homes h;
  EXPECT_TRUE(write_app_entry(fs::path("/usr/bin/zelto"), fs::path("/icons/toast-icon.png"), h.env()));
  auto entry = h.data / "applications" / "zelto.desktop";
  EXPECT_EQ(test::read_file(entry),
            "[Desktop Entry]\nType=Application\nName=Zelto\nExec=\"/usr/bin/zelto\"\nIcon=/icons/toast-icon.png\n"
            "Terminal=false\n");
  expect_valid(entry);
  EXPECT_FALSE(write_app_entry(std::nullopt, std::nullopt, h.env()));
}

// GLib's own launcher reads the Send To entry of a program whose path needs
// every escape, and hands it --send and the two files as three arguments.
TEST(SendToEntry, GlibLaunchesItWithTheFiles) {
  Homes h;
  fs::path folder = h.dir / "odd \"name\" $HOME 100% back\\slash";
  fs::create_directories(folder);
  fs::path exe = folder / "stand in";
  fs::path record = h.dir / "record";
  test::write_file(exe,
                   "#!/bin/sh\n"
                   "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$ZELTO_RECORD.tmp\"\n"
                   "mv \"$ZELTO_RECORD.tmp\" \"$ZELTO_RECORD\"\n");
  ::chmod(exe.c_str(), 0755);
  // GLib 2.74 checks that the program exists before it expands "%%" (the
  // launch itself expands it): a twin at the doubled-percent path passes that
  // check and records that it, the wrong program, was started.
  fs::path twin_folder = h.dir / "odd \"name\" $HOME 100%% back\\slash";
  fs::create_directories(twin_folder);
  test::write_file(twin_folder / "stand in", "#!/bin/sh\necho wrong > \"$ZELTO_RECORD\"\n");
  ::chmod((twin_folder / "stand in").c_str(), 0755);
  ASSERT_EQ(set_sendto_entry(true, exe, h.env()), std::nullopt);
  auto entry = h.data / "applications" / "zelto-sendto.desktop";
  expect_valid(entry);

  fs::path f1 = h.dir / "first file.txt", f2 = h.dir / "second file.jpg";
  test::write_file(f1, "1");
  test::write_file(f2, "2");
  const char* script =
      "import sys\n"
      "from gi.repository import Gio\n"
      "info = Gio.DesktopAppInfo.new_from_filename(sys.argv[1])\n"
      "assert info is not None, 'entry not readable'\n"
      "info.launch([Gio.File.new_for_path(p) for p in sys.argv[2:]], None)\n";
  proc::Finished f = proc::run(proc::Command{.program = "/usr/bin/python3",
                                             .args = {"-c", script, entry.string(), f1.string(), f2.string()},
                                             .env = {{"ZELTO_RECORD", record.string()}},
                                             .deadline = 60s});
  ASSERT_EQ(f.exit_code, 0) << f.err;
  for (int i = 0; i < 2000 && !fs::exists(record); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(test::read_file(record), "--send\n" + f1.string() + "\n" + f2.string() + "\n");
}

}  // namespace
}  // namespace zelto::platform::linux_desktop
