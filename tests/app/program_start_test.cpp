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

TEST(WebDataFolder, AFolderThatCannotBeMadeIsStillNamed) {
  TempDir tmp;
  write_file(tmp / "data", "");
  EXPECT_EQ(prepare_web_data_folder([&] { return tmp / "data"; }), tmp / "data" / "webview2");
}
