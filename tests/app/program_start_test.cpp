// Steps of the program entry: the web views' folder.
#include "app/program_start.hpp"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

using namespace zelto;
using namespace zelto::app;
using zelto::test::TempDir;
using zelto::test::write_file;
namespace fs = std::filesystem;

TEST(WebDataFolder, MadeInTheDataDirectoryForTheUserAlone) {
  TempDir tmp;
  int data_dir_calls = 0;
  const fs::path folder = prepare_web_data_folder([&] {
    ++data_dir_calls;
    return tmp / "data";
  });
  EXPECT_EQ(folder, tmp / "data" / "webview2");
  EXPECT_EQ(data_dir_calls, 1);
  EXPECT_TRUE(fs::is_directory(tmp / "data" / "webview2"));
  // The first folder of a new data directory: the user's alone.
  for (const fs::path& p : {tmp / "data", tmp / "data" / "webview2"})
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_all) << p;
}

// A --data folder made beforehand (empty, with the usual umask's 0755) is
// the user's alone before the first file goes in.
TEST(WebDataFolder, AnEmptyDataFolderThatExistsIsTightened) {
  TempDir tmp;
  fs::create_directory(tmp / "data");
  fs::permissions(tmp / "data", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
  prepare_web_data_folder([&] { return tmp / "data"; });
  EXPECT_EQ(fs::status(tmp / "data").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(WebDataFolder, AFolderThatCannotBeMadeIsStillNamed) {
  TempDir tmp;
  write_file(tmp / "data", "");
  EXPECT_EQ(prepare_web_data_folder([&] { return tmp / "data"; }), tmp / "data" / "webview2");
}
