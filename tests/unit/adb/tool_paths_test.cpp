// Locating adb and scrcpy: the setting first when it names a file, then PATH
// (empty entries never mean the current folder), then adb's SDK folders.
#include "core/adb/tool_paths.hpp"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace zelto::adb {
namespace {

namespace fs = std::filesystem;

// Builds fake tools under a temporary directory. put writes a small shell script at a relative
// path, creating its folders. folder creates a directory bearing a tool's name, to check that a
// directory is not taken for the tool.
struct Tools {
  test::TempDir dir;
  fs::path put(const fs::path& rel) {
    fs::create_directories((dir.path() / rel).parent_path());
    test::write_file(dir.path() / rel, "#!/bin/sh\n");
    return dir.path() / rel;
  }
  fs::path folder(const fs::path& rel) {
    fs::create_directories(dir.path() / rel);
    return dir.path() / rel;
  }
};

TEST(LocateAdb, CandidateOrder) {
  Tools t;
  auto setting = t.put("set/adb");
  auto in_path = t.put("bin2/adb");
  auto home_sdk = t.put("home/platform-tools/adb");
  auto root_sdk = t.put("root/platform-tools/adb");
  auto local_sdk = t.put("local/Android/Sdk/platform-tools/adb");
  auto user_sdk = t.put("user/Android/Sdk/platform-tools/adb");
  auto folder = t.folder("folder/adb");
  // bin1 is never created, so the PATH entry before bin2 finds nothing and the search must move on
  // to the next entry.
  std::string path = (t.dir / "bin1").string() + ":" + (t.dir / "bin2").string();
  std::map<std::string, std::string> all = {{"PATH", path},
                                            {"ANDROID_HOME", (t.dir / "home").string()},
                                            {"ANDROID_SDK_ROOT", (t.dir / "root").string()},
                                            {"LOCALAPPDATA", (t.dir / "local").string()},
                                            {"HOME", (t.dir / "user").string()}};
  // Copies the full environment and erases the named variables, so each case removes every source
  // that outranks the one it expects.
  auto without = [&](std::initializer_list<const char*> names) {
    auto m = all;
    for (auto n : names) m.erase(n);
    return program::env_table(m);
  };
  // The expected order is: a setting that names an existing file, then PATH, then ANDROID_HOME and
  // ANDROID_SDK_ROOT with platform-tools, then LOCALAPPDATA and HOME with
  // Android/Sdk/platform-tools. A setting that is missing or is a folder falls back to PATH.
  struct Case {
    const char* what;
    std::optional<std::string> setting;
    program::EnvLookup env;
    std::optional<fs::path> found;
  } cases[] = {
      {"setting", setting.string(), program::env_table(all), setting},
      {"vanished setting", (t.dir / "gone/adb").string(), program::env_table(all), in_path},
      {"folder setting", folder.string(), program::env_table(all), in_path},
      {"PATH before the SDKs", std::nullopt, program::env_table(all), in_path},
      {"ANDROID_HOME", std::nullopt, without({"PATH"}), home_sdk},
      {"ANDROID_SDK_ROOT", std::nullopt, without({"PATH", "ANDROID_HOME"}), root_sdk},
      {"LOCALAPPDATA", std::nullopt, without({"PATH", "ANDROID_HOME", "ANDROID_SDK_ROOT"}), local_sdk},
      {"home SDK", std::nullopt, without({"PATH", "ANDROID_HOME", "ANDROID_SDK_ROOT", "LOCALAPPDATA"}), user_sdk},
      {"nothing", std::nullopt, program::env_table({}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(locate_adb(c.setting, c.env), c.found) << c.what;
}

// Runs from the folder that holds adb, so an empty PATH entry read as the current folder would
// find it. The working directory is restored before any assertion, because a failed ASSERT returns
// early and would leave it changed for later tests.
TEST(LocateAdb, EmptyPathEntryIsNotTheCurrentFolder) {
  Tools t;
  t.put("adb");
  auto old = fs::current_path();
  fs::current_path(t.dir.path());
  auto env = program::env_table({{"PATH", "::/nonexistent:"}});
  auto found = locate_adb(std::nullopt, env);
  auto answer = find_adb(std::nullopt, env);
  fs::current_path(old);
  EXPECT_EQ(found, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<std::string>(answer));
  // When nothing is found, find_adb answers with the user-facing message instead of a path, and
  // that message is compared exactly.
  EXPECT_EQ(std::get<std::string>(answer), "找不到 adb。请安装 Debian 软件包 adb（sudo apt install adb），或把 adb 所在的文件夹加入 PATH。");
}

TEST(FindAdb, AnswersThePath) {
  Tools t;
  auto adb = t.put("bin/adb");
  auto answer = find_adb(std::nullopt, program::env_table({{"PATH", (t.dir / "bin").string()}}));
  ASSERT_TRUE(std::holds_alternative<fs::path>(answer));
  EXPECT_EQ(std::get<fs::path>(answer), adb);
}

// The PATH starts with, and contains, empty entries, and its first real entry holds only a folder
// named scrcpy. That makes b the first place a file is found, and a missing or folder setting
// falls back to it.
TEST(FindScrcpy, SettingThenPath) {
  Tools t;
  auto setting = t.put("set/scrcpy");
  auto second = t.put("b/scrcpy");
  t.folder("a/scrcpy");
  auto folder = t.folder("f/scrcpy");
  auto env = program::env_table({{"PATH", ":" + (t.dir / "a").string() + "::" + (t.dir / "b").string()}});
  EXPECT_EQ(find_scrcpy(setting.string(), env), setting);
  EXPECT_EQ(find_scrcpy((t.dir / "gone").string(), env), second);
  EXPECT_EQ(find_scrcpy(folder.string(), env), second);
  EXPECT_EQ(find_scrcpy(std::nullopt, env), second);
  EXPECT_EQ(find_scrcpy(std::nullopt, program::env_table({})), std::nullopt);

  // Even with a scrcpy file in the working directory, a PATH of only empty entries must give
  // nothing.
  t.put("scrcpy");
  auto old = fs::current_path();
  fs::current_path(t.dir.path());
  auto only_empty = find_scrcpy(std::nullopt, program::env_table({{"PATH", ":"}}));
  fs::current_path(old);
  EXPECT_EQ(only_empty, std::nullopt);
}

}  // namespace
}  // namespace zelto::adb
