/*
 * safe_file_name and safe_upload_name reduce a name offered by a peer to one plain folder entry.
 * unique_path finds a free name by inserting " (n)" before the last extension. create_unique_file
 * creates the file at such a name without following links, and deletes it when dropped unless
 * take() claimed its descriptor. make_folders creates missing parent folders through a Disk and
 * returns an errno, with 0 for success.
 */
#include "core/files/received_names.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/unit/files/pcfs_fixture.hpp"

namespace zelto::files::testing {
namespace {

namespace fs = std::filesystem;

struct NameCase {
  std::string offered;
  std::string receive;  // safe_file_name
  std::string upload;   // safe_upload_name
};

// Both cleaners keep only the part after the last / or \. They replace each of < > : " | * ? NUL
// and control characters with one underscore, and trim surrounding spaces. They differ on dots:
// safe_file_name strips leading dots, so ".bashrc" becomes "bashrc", while safe_upload_name keeps
// them. A result that ends up empty or only dots becomes "file". A reserved device name such as
// "CON" is left as it is.
TEST(ReceivedNames, CleansOfferedNames) {
  const NameCase cases[] = {
      {"..\\..\\Windows\\win.ini", "win.ini", "win.ini"},
      {"../../etc/passwd", "passwd", "passwd"},
      {"dir/", "file", "file"},
      {"...hidden...", "hidden", "...hidden"},
      {"a?b.txt", "a_b.txt", "a_b.txt"},
      {"报告 2024.pdf", "报告 2024.pdf", "报告 2024.pdf"},
      {"   ", "file", "file"},
      {"....", "file", "file"},
      {". . .", " . ", "file"},
      {"", "file", "file"},
      {"..", "file", "file"},
      {".", "file", "file"},
      {"  name.txt \u3000", "name.txt", "name.txt"},
      {"a<b>c:d\"e|f*g", "a_b_c_d_e_f_g", "a_b_c_d_e_f_g"},
      {std::string("nul\0byte", 8), "nul_byte", "nul_byte"},
      {"tab\there\x7f\xc2\x85", "tab_here__", "tab_here__"},
      {"trail. . ", "trail. ", "trail"},
      {".bashrc", "bashrc", ".bashrc"},
      {"C:\\Windows\\System32\\drivers", "drivers", "drivers"},
      {"C:evil.txt", "C_evil.txt", "C_evil.txt"},
      {"/abs/path.txt", "path.txt", "path.txt"},
      {"mixed/sep\\name.txt", "name.txt", "name.txt"},
      {"CON", "CON", "CON"},
      {"bad\xff" "utf8", "bad\xEF\xBF\xBD" "utf8", "bad\xEF\xBF\xBD" "utf8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(safe_file_name(c.offered), c.receive) << c.offered;
    EXPECT_EQ(safe_upload_name(c.offered), c.upload) << c.offered;
  }
}

// Whatever a peer offers, the cleaned name is one plain entry of the folder.
TEST(ReceivedNames, HostileNamesStayInsideTheFolder) {
  const std::string hostile[] = {
      "/etc/passwd", "C:\\Windows\\win.ini", "..", "../..", "..\\", "a/../../b", std::string("x\0/../y", 7),
      "\\\\server\\share\\f", "NUL", "com1.txt", ". ", " ..", "D:", "~/.ssh/authorized_keys",
  };
  // Every cleaned name must be non-empty, free of separators and NUL, and not "." or "..".
  for (const auto& name : hostile) {
    for (const std::string& clean : {safe_file_name(name), safe_upload_name(name)}) {
      EXPECT_FALSE(clean.empty()) << name;
      EXPECT_EQ(clean.find('/'), std::string::npos) << name;
      EXPECT_EQ(clean.find('\\'), std::string::npos) << name;
      EXPECT_EQ(clean.find('\0'), std::string::npos) << name;
      EXPECT_NE(clean, ".") << name;
      EXPECT_NE(clean, "..") << name;
      // Joining the name onto /target must keep /target as the parent. This catches any result
      // that would be absolute or climb out of the folder.
      fs::path p = fs::path("/target") / clean;
      EXPECT_EQ(p.parent_path(), "/target") << name;
    }
  }
}

// A free name is returned unchanged. Otherwise the counter starts at 1 and goes before the last
// dot only. A leading dot does not start an extension, so ".bashrc" takes the suffix at the end. A
// folder occupies a name just as a file does.
TEST(ReceivedNames, UniquePathCountsUp) {
  TempDir tmp;
  const fs::path& dir = tmp.path();
  EXPECT_EQ(unique_path(dir, "report.pdf"), dir / "report.pdf");
  write_file(dir / "report.pdf");
  EXPECT_EQ(unique_path(dir, "report.pdf"), dir / "report (1).pdf");
  write_file(dir / "report (1).pdf");
  EXPECT_EQ(unique_path(dir, "report.pdf"), dir / "report (2).pdf");
  write_file(dir / ".bashrc");
  EXPECT_EQ(unique_path(dir, ".bashrc"), dir / ".bashrc (1)");
  write_file(dir / "archive.tar.gz");
  EXPECT_EQ(unique_path(dir, "archive.tar.gz"), dir / "archive.tar (1).gz");
  fs::create_directory(dir / "my.album");
  EXPECT_EQ(unique_path(dir, "my.album"), dir / "my (1).album");
}

TEST(ReceivedNames, DanglingLinkIsNotFree) {
  TempDir tmp;
  fs::create_symlink(tmp.path() / "nowhere", tmp.path() / "a.txt");
  // The name is checked without following links, so a dangling link still takes "a.txt" and the
  // result is "a (1).txt".
  EXPECT_EQ(unique_path(tmp.path(), "a.txt"), tmp.path() / "a (1).txt");
}

TEST(ReceivedNames, CreateUniqueFileNeverOverwrites) {
  TempDir tmp;
  const fs::path& dir = tmp.path();
  write_file(dir / "a.txt", "keep");
  // A link at the free name's place must not be followed to its target.
  write_file(dir / "target", "target");
  fs::create_symlink(dir / "target", dir / "a (1).txt");

  // "a.txt" is a file and "a (1).txt" is a link, so creation moves on to "a (2).txt". Neither
  // existing file nor the link's target is written.
  CreatedFile f = create_unique_file(Disk(), dir, "a.txt");
  EXPECT_EQ(f.path(), dir / "a (2).txt");
  UniqueFd fd(f.take());
  ASSERT_TRUE(fd);
  ASSERT_EQ(::write(fd.get(), "new", 3), 3);
  fd.reset();
  EXPECT_EQ(read_file(dir / "a.txt"), "keep");
  EXPECT_EQ(read_file(dir / "target"), "target");
  EXPECT_EQ(read_file(dir / "a (2).txt"), "new");
  // The new file's permissions are owner read/write, with read-only for group and others.
  EXPECT_EQ(fs::status(dir / "a (2).txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  CreatedFile g = create_unique_file(Disk(), dir, "b");
  // A free name without an extension is used as is.
  EXPECT_EQ(g.path(), dir / "b");
}

TEST(ReceivedNames, CreateUniqueFileReportsOtherFailures) {
  TempDir tmp;
  write_file(tmp.path() / "plain");
  // A file standing where the folder must be.
  EXPECT_THROW(create_unique_file(Disk(), tmp.path() / "plain", "a.txt"), std::system_error);
  EXPECT_THROW(create_unique_file(Disk(), tmp.path() / "missing", "a.txt"), std::system_error);
  // A folder on a mount that is gone.
  Disk gone(DriveMap(), [](FsCall, const std::string&) { return ENOTCONN; });
  try {
    create_unique_file(gone, tmp.path(), "a.txt");
    ADD_FAILURE() << "created on a mount that is gone";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOTCONN);
  }
}

// A created file nobody took goes with its holder; one a transfer took stays.
TEST(ReceivedNames, ACreatedFileNobodyTookIsRemoved) {
  TempDir tmp;
  { CreatedFile left = create_unique_file(Disk(), tmp.path(), "left.bin"); }
  EXPECT_FALSE(fs::exists(tmp.path() / "left.bin"));
  CreatedFile moved_from = create_unique_file(Disk(), tmp.path(), "moved.bin");
  CreatedFile moved_to = std::move(moved_from);
  // Move-assigning drops the file moved_to held before, so moved.bin is removed at this point, not
  // at the end of scope.
  moved_to = create_unique_file(Disk(), tmp.path(), "other.bin");  // the first one goes now
  EXPECT_FALSE(fs::exists(tmp.path() / "moved.bin"));
  {
    CreatedFile kept = create_unique_file(Disk(), tmp.path(), "kept.bin");
    // take() hands the descriptor to UniqueFd, so the file stays when kept goes out of scope.
    UniqueFd fd(kept.take());
  }
  EXPECT_TRUE(fs::exists(tmp.path() / "kept.bin"));
}

TEST(ReceivedNames, MakeFoldersMakesTheMissingParents) {
  TempDir tmp;
  write_file(tmp.path() / "plain");
  // Three missing levels are created in one call. A folder that already exists also returns 0.
  EXPECT_EQ(make_folders(Disk(), (tmp.path() / "x" / "y" / "z").string()), 0);
  EXPECT_TRUE(fs::is_directory(tmp.path() / "x" / "y" / "z"));
  EXPECT_EQ(make_folders(Disk(), (tmp.path() / "x").string()), 0);
  // A file at the path itself, or at any parent, gives ENOTDIR.
  EXPECT_EQ(make_folders(Disk(), (tmp.path() / "plain").string()), ENOTDIR);
  EXPECT_EQ(make_folders(Disk(), (tmp.path() / "plain" / "sub").string()), ENOTDIR);
  Disk gone(DriveMap(), [](FsCall, const std::string&) { return ENOTCONN; });
  EXPECT_EQ(make_folders(gone, (tmp.path() / "x").string()), ENOTCONN);
  Disk no_mkdir(DriveMap(), [](FsCall call, const std::string&) { return call == FsCall::mkdir ? EROFS : 0; });
  // When mkdir fails at the first missing level, the errno is returned and no part of the path is
  // created.
  EXPECT_EQ(make_folders(no_mkdir, (tmp.path() / "new" / "sub").string()), EROFS);
  EXPECT_FALSE(fs::exists(tmp.path() / "new"));
}

}  // namespace
}  // namespace zelto::files::testing
