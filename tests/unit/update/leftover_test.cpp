// The previous executable a self-update leaves behind.
#include "core/update/leftover.hpp"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

using namespace zelto;
using namespace zelto::update;
using zelto::test::TempDir;
using zelto::test::write_file;
namespace fs = std::filesystem;

TEST(UpdateLeftover, IsTheExecutablesNameFollowedByOld) {
  // ".old" is appended to the full file name and the extension is kept, so zelto.exe becomes
  // zelto.exe.old, not zelto.old.
  EXPECT_EQ(update_leftover_path("/opt/zelto/zelto"), fs::path("/opt/zelto/zelto.old"));
  EXPECT_EQ(update_leftover_path("C:/Zelto/zelto.exe"), fs::path("C:/Zelto/zelto.exe.old"));
}

// Only the .old file is removed and the executable next to it stays. A leftover that is already
// gone, or an unknown path, returns without throwing.
TEST(UpdateLeftover, IsRemovedAndAbsenceIsNoFailure) {
  TempDir tmp;
  write_file(tmp / "zelto", "new");
  write_file(tmp / "zelto.old", "old");
  remove_update_leftover(tmp / "zelto");
  EXPECT_FALSE(fs::exists(tmp / "zelto.old"));
  EXPECT_TRUE(fs::exists(tmp / "zelto"));
  remove_update_leftover(tmp / "zelto");  // nothing left: ignored
  remove_update_leftover(std::nullopt);   // path unknown: skipped
  EXPECT_TRUE(fs::exists(tmp / "zelto"));
}
