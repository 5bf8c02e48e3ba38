/*
 * Checks the two-way mapping between wire paths (drive letter, colon, backslash or slash) and
 * native Linux paths through a DriveMap that mounts C: on / and D: on /srv/data. On the way in,
 * either separator and a lowercase letter are accepted. Empty segments and "." are dropped, and
 * ".." never climbs above the drive's folder. Relative, drive-relative, UNC, unmapped and
 * NUL-bearing paths have no native form. On the way out, the longest matching drive folder wins,
 * paths with no exact wire spelling are refused, and a round trip gives back the native path.
 */
#include "core/files/page_path.hpp"

#include <gtest/gtest.h>

#include "core/util/error.hpp"

namespace zelto::files {
namespace {

// C: on "/" covers every absolute path, while D: sits deeper, so the longest-match rule can be
// seen on the way out.
DriveMap test_drives() {
  DriveMap m = DriveMap::empty();
  m.map('C', "/");
  m.map('D', "/srv/data");
  return m;
}

TEST(PagePath, WireToNative) {
  struct Case {
    const char* page;
    std::optional<std::string> native;
  } cases[] = {
      {"C:\\Users\\me\\a.txt", "/Users/me/a.txt"},
      {"c:/Users/me/a.txt", "/Users/me/a.txt"},
      {"C:\\Users/me\\\\a.txt\\", "/Users/me/a.txt"},
      {"C:\\", "/"},
      {"D:\\", "/srv/data"},
      {"D:\\x\\.\\y\\.", "/srv/data/x/y"},
      {"D:\\x\\..\\y", "/srv/data/y"},
      {"D:\\x\\y\\..\\..\\..\\z", "/srv/data/z"},  // above the root stays at the root
      {"D:\\..", "/srv/data"},
      {"D:\\a:b.txt", "/srv/data/a:b.txt"},  // ordinary Linux names, not refused
      {"D:\\CON", "/srv/data/CON"},
      {"D:\\trailing. ", "/srv/data/trailing. "},
      {"D:\\...", "/srv/data/..."},
      {"relative\\a.txt", std::nullopt},
      {"\\Users\\me", std::nullopt},
      {"C:", std::nullopt},
      {"C:a.txt", std::nullopt},
      {"\\\\server\\share\\a", std::nullopt},
      {"", std::nullopt},
      {"E:\\x", std::nullopt},  // not mapped
      {"1:\\x", std::nullopt},
  };
  DriveMap drives = test_drives();
  for (const auto& c : cases) EXPECT_EQ(page_to_native(drives, c.page), c.native) << c.page;
  // The six-byte string carries an embedded NUL before "b", and such a path has no native form.
  EXPECT_EQ(page_to_native(drives, std::string("D:\\a\0b", 6)), std::nullopt);
}

TEST(PagePath, MissingPlacesAnswerAsNotFound) {
  DriveMap drives = test_drives();
  for (const char* p : {"relative", "E:\\x", "C:"}) {
    try {
      // page_native turns each unmappable input into an Error carrying the not-found message
      // rather than returning an empty value.
      page_native(drives, p);
      ADD_FAILURE() << p;
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "找不到这个位置");
    }
    EXPECT_THROW(page_win_path(drives, p), Error) << p;
  }
  // page_win_path resolves "..", uppercases the drive letter and writes backslashes, so
  // "d:/x/../y" becomes "D:\y".
  EXPECT_EQ(page_win_path(drives, "d:/x/../y").wire(), "D:\\y");
}

TEST(PagePath, NativeToWire) {
  struct Case {
    std::string native;
    std::optional<std::string> page;
  } cases[] = {
      {"/srv/data/a.txt", "D:\\a.txt"},        // the longest drive folder wins
      {"/srv/data", "D:\\"},
      {"/srv/other", "C:\\srv\\other"},
      {"/srv/data/x/../a:b", "D:\\a:b"},       // no Windows-name refusals on the way out
      {"/srv/data/CON", "D:\\CON"},
      {"/srv//data/./y/", "D:\\y"},
      {"/srv/data/back\\slash", std::nullopt},  // no exact wire form
      {"/srv/data/\xff\xfe", std::nullopt},
      {"relative/a", std::nullopt},
      {"", std::nullopt},
  };
  DriveMap drives = test_drives();
  // "/srv/data/a.txt" lies under both "/" (C:) and "/srv/data" (D:). D:'s folder is longer, so the
  // result is "D:\a.txt". A backslash or non-UTF-8 bytes inside a native name give no wire form.
  for (const auto& c : cases) EXPECT_EQ(native_to_page(drives, c.native), c.page) << c.native;

  DriveMap only_d = DriveMap::empty();
  only_d.map('D', "/srv/data");
  // Without C: on "/", nothing covers /home, so the path has no wire form.
  EXPECT_EQ(native_to_page(only_d, "/home/me/a.txt"), std::nullopt);  // outside every drive
}

TEST(PagePath, RoundTrip) {
  DriveMap drives = test_drives();
  // Spaces, parentheses, a colon, a leading-dot name and the drive folder itself (which maps to
  // "D:\") all survive native to wire to native unchanged.
  for (const char* native : {"/srv/data/报告 (1).docx", "/a b/c:d/.hidden", "/srv/data"}) {
    auto page = native_to_page(drives, native);
    ASSERT_TRUE(page) << native;
    EXPECT_EQ(page_to_native(drives, *page), native);
  }
}

}  // namespace
}  // namespace zelto::files
