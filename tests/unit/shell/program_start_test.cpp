// Steps of the program entry: the update leftover and the web views' folder.
#include "core/shell/program_start.hpp"

#include <gtest/gtest.h>

#include <map>

#include "tests/support/temp_dir.hpp"

using namespace zelto;
using namespace zelto::shell;
using zelto::test::TempDir;
using zelto::test::write_file;
namespace fs = std::filesystem;

TEST(UpdateLeftover, IsTheExecutablesNameFollowedByOld) {
  // ".old" is appended to the whole file name, extension included, not put in the extension's
  // place.
  EXPECT_EQ(update_leftover_path("/opt/zelto/zelto"), fs::path("/opt/zelto/zelto.old"));
  EXPECT_EQ(update_leftover_path("C:/Zelto/zelto.exe"), fs::path("C:/Zelto/zelto.exe.old"));
}

TEST(UpdateLeftover, IsRemovedAndAbsenceIsNoFailure) {
  TempDir tmp;
  write_file(tmp / "zelto", "new");
  write_file(tmp / "zelto.old", "old");
  // Only the leftover goes; the executable beside it stays.
  remove_update_leftover(tmp / "zelto");
  EXPECT_FALSE(fs::exists(tmp / "zelto.old"));
  EXPECT_TRUE(fs::exists(tmp / "zelto"));
  remove_update_leftover(tmp / "zelto");  // nothing left: ignored
  remove_update_leftover(std::nullopt);   // path unknown: skipped
  EXPECT_TRUE(fs::exists(tmp / "zelto"));
}

TEST(WebView2Folder, SetOnlyWhenTheVariableIsAbsent) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool prepared;
  } cases[] = {
      {"absent", {}, true},
      {"empty counts as set", {{"WEBVIEW2_USER_DATA_FOLDER", ""}}, false},
      {"set", {{"WEBVIEW2_USER_DATA_FOLDER", "/elsewhere"}}, false},
  };
  // The variable's presence decides, not its value: when it is present, neither callback is
  // called.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    int data_dir_calls = 0;
    std::map<std::string, std::string> set;
    // Setting the variable and finding the data directory are passed in, so the test records them
    // instead of changing the process environment.
    prepare_webview2_folder(
        program::env_table(c.env), [&](const std::string& k, const std::string& v) { set[k] = v; },
        [&] {
          ++data_dir_calls;
          return tmp / "data";
        });
    if (c.prepared) {
      EXPECT_EQ(set, (std::map<std::string, std::string>{{"WEBVIEW2_USER_DATA_FOLDER", (tmp / "data" / "webview2").string()}}));
      // The folder is made inside the data directory, and the data directory itself is created
      // when missing.
      EXPECT_TRUE(fs::is_directory(tmp / "data" / "webview2"));
      // The first folder of a new data directory: the user's alone.
      for (const fs::path& p : {tmp / "data", tmp / "data" / "webview2"})
        EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_all) << p;
    } else {
      EXPECT_TRUE(set.empty());
      EXPECT_EQ(data_dir_calls, 0) << "the data directory is not consulted";
    }
  }
}

TEST(WebView2Folder, AFolderThatCannotBeMadeStillSetsTheVariable) {
  TempDir tmp;
  // A plain file named data blocks creating the folder, yet the variable still points where the
  // folder would be.
  write_file(tmp / "data", "");
  std::map<std::string, std::string> set;
  prepare_webview2_folder(
      program::env_table({}), [&](const std::string& k, const std::string& v) { set[k] = v; }, [&] { return tmp / "data"; });
  EXPECT_EQ(set["WEBVIEW2_USER_DATA_FOLDER"], (tmp / "data" / "webview2").string());
}
