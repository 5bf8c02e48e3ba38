/*
 * WinPath is a drive letter plus a list of components. wire() joins them as "D:\a\b", and the root
 * has no name or parent. DriveMap turns a WinPath into a native path under its drive's folder, and
 * turns a native path back using the longest matching folder. It refuses native names whose wire
 * form could not lead back. By default C maps to "/", and empty() starts with no drives.
 */
#include "core/files/winpath.hpp"

#include <gtest/gtest.h>

#include "core/files/drive_map.hpp"
#include "core/files/validate_path.hpp"
#include "core/util/error.hpp"

namespace zelto::files {
namespace {

TEST(WinPath, SplitsOnBothSeparatorsAndDropsEmptyParts) {
  // Either separator splits, and empty parts from doubled or trailing separators are dropped.
  EXPECT_EQ(split_components("a\\b/c//d\\"), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_TRUE(split_components("\\/").empty());
}

TEST(WinPath, RootNameParentJoin) {
  WinPath root{'D', {}};
  EXPECT_TRUE(root.is_root());
  EXPECT_EQ(root.wire(), "D:\\");
  EXPECT_FALSE(root.name());
  EXPECT_FALSE(root.parent());
  WinPath p = root.join("a").join("b.txt");
  EXPECT_EQ(p.wire(), "D:\\a\\b.txt");
  EXPECT_EQ(p.name(), "b.txt");
  EXPECT_EQ(p.parent()->wire(), "D:\\a");
  EXPECT_EQ(p.parent()->parent(), root);
}

// Containment compares whole components on the same drive, so "x" holds itself and "x\y" but not
// "xy". The root of a drive holds every path on that drive.
TEST(WinPath, ContainsComparesComponentByComponent) {
  WinPath x{'C', {"x"}};
  EXPECT_TRUE(x.contains(x));
  EXPECT_TRUE(x.contains(WinPath{'C', {"x", "y"}}));
  EXPECT_FALSE(x.contains(WinPath{'C', {"xy"}}));
  EXPECT_FALSE(x.contains(WinPath{'D', {"x", "y"}}));
  EXPECT_FALSE(x.contains(WinPath{'C', {}}));
  EXPECT_TRUE((WinPath{'C', {}}).contains(x));
}

// " (k)" goes before the last dot, or at the end when the only dot leads the name. In "..x" the
// last dot is at index 1, so the result is "." + " (1)" + ".x". A trailing dot puts the number
// before that dot.
TEST(WinPath, NumberedNames) {
  struct Case {
    const char* name;
    unsigned k;
    const char* out;
  } cases[] = {
      {"a.txt", 1, "a (1).txt"},        {"a.txt", 2, "a (2).txt"},
      {".bashrc", 1, ".bashrc (1)"},    {"my.album", 1, "my (1).album"},
      {"archive.tar.gz", 1, "archive.tar (1).gz"},
      {"noext", 3, "noext (3)"},        {"report (1).pdf", 1, "report (1) (1).pdf"},
      {"trailing.", 1, "trailing (1)."}, {"..x", 1, ". (1).x"},
  };
  for (const auto& c : cases) EXPECT_EQ(numbered_name(c.name, c.k), c.out) << c.name;
}

TEST(WinPath, CaseInsensitiveNamesBeyondAscii) {
  EXPECT_TRUE(same_name_ignoring_case("a.TXT", "A.txt"));
  EXPECT_TRUE(same_name_ignoring_case("ÄÖ Привет", "äö привет"));
  EXPECT_FALSE(same_name_ignoring_case("a.txt", "b.txt"));
  // The invalid byte 0xff becomes U+FFFD, encoded as EF BF BD.
  EXPECT_EQ(unicode_lower("ÀB\xff"), "àb\xEF\xBF\xBD");
}

TEST(DriveMap, DefaultMapsCToTheRoot) {
  DriveMap m;
  EXPECT_EQ(m.to_native(validate_path("C:\\etc\\hosts")), "/etc/hosts");
  EXPECT_EQ(m.to_native(validate_path("c:/")), "/");
  EXPECT_FALSE(m.to_native(validate_path("D:/x")));
  EXPECT_EQ(m.to_wire("/home/me")->wire(), "C:\\home\\me");
  EXPECT_EQ(m.to_wire("/")->wire(), "C:\\");
}

// The trailing slash in "/srv/data/" is dropped. Matches fall on component boundaries, so
// "/srv/database" is not under D and falls back to C. Once C is unmapped, it and the relative path
// get no wire form.
TEST(DriveMap, LongestFolderPrefixWinsForTheWireForm) {
  DriveMap m;
  m.map('d', "/srv/data/");
  m.map('E', "/srv/data/deep");
  EXPECT_EQ(m.folder('D'), "/srv/data");
  EXPECT_EQ(m.to_native(validate_path("D:\\a\\b")), "/srv/data/a/b");
  EXPECT_EQ(m.to_wire("/srv/data")->wire(), "D:\\");
  EXPECT_EQ(m.to_wire("/srv/data/x")->wire(), "D:\\x");
  EXPECT_EQ(m.to_wire("/srv/data/deep/y")->wire(), "E:\\y");
  EXPECT_EQ(m.to_wire("/srv/database")->wire(), "C:\\srv\\database");
  m.unmap('C');
  EXPECT_FALSE(m.to_wire("/srv/database"));
  EXPECT_FALSE(m.to_wire("relative"));
}

// Invalid UTF-8, backslashes, colons, device names and trailing dots cannot be written as a valid
// wire path, so to_wire returns nothing.
TEST(DriveMap, WireFormsThatCannotLeadBackAreRefused) {
  DriveMap m;
  EXPECT_FALSE(m.to_wire("/tmp/\xff"));
  EXPECT_FALSE(m.to_wire("/tmp/a\\b"));
  EXPECT_FALSE(m.to_wire("/tmp/a:b"));
  EXPECT_FALSE(m.to_wire("/tmp/CON"));
  EXPECT_FALSE(m.to_wire("/tmp/trailing."));
}

TEST(DriveMap, RefusesBadMappings) {
  DriveMap m = DriveMap::empty();
  EXPECT_TRUE(m.drives().empty());
  // A drive that is not a letter and a relative folder both throw.
  EXPECT_THROW(m.map('1', "/x"), Error);
  EXPECT_THROW(m.map('D', "relative"), Error);
}

}  // namespace
}  // namespace zelto::files
