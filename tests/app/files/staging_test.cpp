// The staging folder of pulled phone files: where it is and its clean-up.
#include "app/files/staging.hpp"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

using namespace zelto;
using namespace zelto::test;
namespace fs = std::filesystem;

// An absolute XDG_CACHE_HOME is the base; otherwise HOME plus ".cache"; either way "Kelvornad/out"
// is appended.
TEST(Staging, FolderIsAPerUserCache) {
  EXPECT_EQ(app::staging_dir(program::env_table({{"XDG_CACHE_HOME", "/c"}, {"HOME", "/h"}})), "/c/Kelvornad/out");
  EXPECT_EQ(app::staging_dir(program::env_table({{"HOME", "/h"}})), "/h/.cache/Kelvornad/out");
  // A relative XDG_CACHE_HOME is not a valid one.
  EXPECT_EQ(app::staging_dir(program::env_table({{"XDG_CACHE_HOME", "c"}, {"HOME", "/h"}})), "/h/.cache/Kelvornad/out");
}

TEST(Staging, CleanUpRemovesOnlyFoldersOlderThanADay) {
  TempDir t;
  const fs::path out = t / "out", outside = t / "outside";
  fs::create_directories(outside / "keep");
  write_file(outside / "keep" / "x", "must survive");
  const auto now = fs::file_time_type::clock::now();
  struct Entry {
    const char* name;
    std::chrono::seconds age;
    const char* kind;  // "dir", "file", "link"
    bool removed;
  };
  // An age must exceed 86400 s to be removed: 86401 s goes, exactly 86400 s stays, and a future
  // time stays too. Old files and links are never removed.
  const Entry entries[] = {
      {"old", std::chrono::hours(25), "dir", true},
      {"one-day-one-second", std::chrono::seconds(86401), "dir", true},
      {"one-day", std::chrono::seconds(86400), "dir", false},
      {"young", std::chrono::hours(23), "dir", false},
      {"future", -std::chrono::hours(48), "dir", false},
      {"old-file", std::chrono::hours(48), "file", false},
      {"old-link", std::chrono::hours(48), "link", false},
  };
  fs::create_directories(out);
  for (const Entry& e : entries) {
    const fs::path p = out / e.name;
    if (std::string(e.kind) == "dir") {
      fs::create_directories(p / "inner");
      write_file(p / "inner" / "f", "x");
    } else if (std::string(e.kind) == "file") {
      write_file(p, "x");
    } else {
      // The link points at a real folder that is 72 hours old, so a clean-up that followed it
      // would delete "keep/x".
      fs::create_directory_symlink(outside, p);
    }
    // Links are skipped because last_write_time follows a symlink and would set the target's time
    // instead.
    if (std::string(e.kind) != "link") fs::last_write_time(p, now - e.age);
  }
  fs::last_write_time(outside, now - std::chrono::hours(72));

  app::clean_staging(out, now);
  for (const Entry& e : entries)
    EXPECT_EQ(!fs::exists(fs::symlink_status(out / e.name)), e.removed) << e.name;
  EXPECT_EQ(read_file(outside / "keep" / "x"), "must survive");
  app::clean_staging(t / "missing", now);  // nothing to list: nothing happens
}
