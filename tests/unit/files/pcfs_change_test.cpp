// The ops of the file-system service that change files: mkdir, create,
// rename, delete, copy, move, setmtime; and thumb, unknown ops, arguments.
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <set>

#include "tests/unit/files/pcfs_fixture.hpp"

namespace zelto::files::testing {
namespace {

using PcfsChange = PcfsTest;

// Collects the names directly inside dir, order ignored. fs::directory_iterator throws if dir is
// missing.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST_F(PcfsChange, MkdirCreatesParentsAndRefusesExistingNames) {
  // A successful mkdir answers with an empty object and creates the missing parents "new" and "a".
  EXPECT_EQ(call({{"op", "mkdir"}, {"path", "D:/new/a/b"}}).object, json::object());
  EXPECT_TRUE(fs::is_directory(d() / "new" / "a" / "b"));
  EXPECT_EQ(call({{"op", "mkdir"}, {"path", "D:/new/a/c"}}).object, json::object());
  write_file(d() / "f.txt");
  EXPECT_EQ(error_of({{"op", "mkdir"}, {"path", "D:/f.txt"}}), "已存在同名文件或文件夹");
  EXPECT_EQ(error_of({{"op", "mkdir"}, {"path", "D:/new"}}), "已存在同名文件或文件夹");
  fs::create_symlink(d() / "nowhere", d() / "dangling");
  // A dangling link already takes the name. It is not followed, so its target "nowhere" is never
  // created.
  EXPECT_EQ(error_of({{"op", "mkdir"}, {"path", "D:/dangling"}}), "已存在同名文件或文件夹");
  EXPECT_FALSE(fs::exists(d() / "nowhere"));
  // A file in the parent chain passes the OS ENOTDIR message through.
  EXPECT_EQ(error_of({{"op", "mkdir"}, {"path", "D:/f.txt/sub"}}), "Not a directory (os error 20)");
  // EACCES while making the parent "denied" surfaces as the permission message, so parents go
  // through the same seam as the last folder.
  fail_on(FsCall::mkdir, d() / "denied", EACCES);
  EXPECT_EQ(error_of({{"op", "mkdir"}, {"path", "D:/denied/x"}}), "没有权限");
}

TEST_F(PcfsChange, CreateMakesANewEmptyFileOnly) {
  // create answers with an empty object and leaves a zero-byte regular file.
  EXPECT_EQ(call({{"op", "create"}, {"path", "D:/a.txt"}}).object, json::object());
  EXPECT_TRUE(fs::is_regular_file(d() / "a.txt"));
  EXPECT_EQ(fs::file_size(d() / "a.txt"), 0u);
  write_file(d() / "keep.txt", "data");
  // An existing file is refused and keeps its data.
  EXPECT_EQ(error_of({{"op", "create"}, {"path", "D:/keep.txt"}}), "已存在同名文件或文件夹");
  EXPECT_EQ(read_file(d() / "keep.txt"), "data");
  // Unlike mkdir, create makes no missing parents, and reports not found.
  EXPECT_EQ(error_of({{"op", "create"}, {"path", "D:/missing/a.txt"}}), "找不到这个位置");
  // A link in the name's place is not followed.
  fs::create_symlink(d() / "target.txt", d() / "link.txt");
  // The link's target is not created through the link, as the next check confirms.
  EXPECT_EQ(error_of({{"op", "create"}, {"path", "D:/link.txt"}}), "已存在同名文件或文件夹");
  EXPECT_FALSE(fs::exists(d() / "target.txt"));
}

TEST_F(PcfsChange, RenameMovesAndNeverReplacesAnotherItem) {
  fs::create_directory(d() / "x");
  write_file(d() / "x" / "a.txt", "a");
  write_file(d() / "x" / "b.txt", "b");
  // rename never replaces an existing item, and b.txt keeps its contents.
  EXPECT_EQ(error_of({{"op", "rename"}, {"path", "D:/x/a.txt"}, {"to", "D:/x/b.txt"}}), "已存在同名文件或文件夹");
  EXPECT_EQ(read_file(d() / "x" / "b.txt"), "b");
  call({{"op", "rename"}, {"path", "D:/x/a.txt"}, {"to", "D:/x/c.txt"}});
  EXPECT_EQ(names_in(d() / "x"), (std::set<std::string>{"b.txt", "c.txt"}));
  // Into another folder and across mapped drives of one file system.
  call({{"op", "rename"}, {"path", "D:/x/c.txt"}, {"to", "E:/c.txt"}});
  EXPECT_EQ(read_file(e() / "c.txt"), "a");
  EXPECT_EQ(error_of({{"op", "rename"}, {"path", "D:/x/nothing"}, {"to", "D:/x/n2"}}), "找不到这个位置");
  // A drive root as the source is refused with the permission message.
  EXPECT_EQ(error_of({{"op", "rename"}, {"path", "D:/"}, {"to", "E:/moved"}}), "没有权限");
  // Renaming onto "E:/", which always exists, gives the already-exists message, and the source
  // stays where it was.
  EXPECT_EQ(error_of({{"op", "rename"}, {"path", "D:/x/b.txt"}, {"to", "E:/"}}), "已存在同名文件或文件夹");
  EXPECT_TRUE(fs::exists(d() / "x" / "b.txt"));
  EXPECT_FALSE(fs::exists(e() / "moved"));
  // A missing argument is reported by its name: "to" here, "path" next.
  EXPECT_EQ(error_of({{"op", "rename"}, {"path", "D:/x/b.txt"}}), "缺少参数 to");
  EXPECT_EQ(error_of({{"op", "rename"}, {"to", "D:/x/b.txt"}}), "缺少参数 path");
}

// A change of case only: where names differ by case alone but are different
// files (as on Linux), the other file is kept.
TEST_F(PcfsChange, CaseOnlyRenameReplacesOnlyTheSameFile) {
  fs::create_directory(d() / "x");
  write_file(d() / "x" / "a.txt", "lower");
  // With no A.txt present, a case-only rename simply renames.
  call({{"op", "rename"}, {"path", "D:/x/a.txt"}, {"to", "D:/x/A.txt"}});
  EXPECT_EQ(names_in(d() / "x"), (std::set<std::string>{"A.txt"}));

  write_file(d() / "x" / "a.txt", "other");
  // A separate file named "a.txt" blocks the rename, and both files keep their contents.
  EXPECT_EQ(error_of({{"op", "rename"}, {"path", "D:/x/A.txt"}, {"to", "D:/x/a.txt"}}), "已存在同名文件或文件夹");
  EXPECT_EQ(read_file(d() / "x" / "a.txt"), "other");
  EXPECT_EQ(read_file(d() / "x" / "A.txt"), "lower");

  // Both names lead to one file (as on a case-insensitive volume): allowed.
  fs::remove(d() / "x" / "a.txt");
  // A hard link makes both names the same file, standing in for a case-insensitive volume where
  // they would be one entry. This rename is allowed.
  fs::create_hard_link(d() / "x" / "A.txt", d() / "x" / "a.txt");
  EXPECT_EQ(call({{"op", "rename"}, {"path", "D:/x/A.txt"}, {"to", "D:/x/a.txt"}}).object, json::object());
  EXPECT_EQ(read_file(d() / "x" / "a.txt"), "lower");
  // The same name is not a change of anything.
  EXPECT_EQ(call({{"op", "rename"}, {"path", "D:/x/a.txt"}, {"to", "D:/x/a.txt"}}).object, json::object());
}

// A name taken between the check and the rename is never overwritten.
TEST_F(PcfsChange, RenameRaceNeverOverwrites) {
  write_file(d() / "a.txt", "a");
  // The hook writes late.txt when rename is called, so the name is taken after any check that ran
  // before.
  fault = [this](FsCall call, const std::string&) {
    if (call == FsCall::rename) write_file(d() / "late.txt", "late");
    return 0;
  };
  EXPECT_EQ(error_of({{"op", "rename"}, {"path", "D:/a.txt"}, {"to", "D:/late.txt"}}), "已存在同名文件或文件夹");
  EXPECT_EQ(read_file(d() / "late.txt"), "late");
  EXPECT_EQ(read_file(d() / "a.txt"), "a");
}

TEST_F(PcfsChange, DeleteWithADriveRootDeletesNothing) {
  write_file(d() / "a.txt");
  // The drive root anywhere in the list refuses the whole request, so a.txt, listed first, is not
  // deleted. "e:\." normalises to E:'s root.
  EXPECT_EQ(error_of({{"op", "delete"}, {"paths", {"D:/a.txt", "D:/"}}}), "不能删除整个磁盘");
  EXPECT_EQ(error_of({{"op", "delete"}, {"paths", {"D:/a.txt", "e:\\."}}}), "不能删除整个磁盘");
  EXPECT_TRUE(fs::exists(d() / "a.txt"));
  // A non-string entry is refused as an invalid path before anything is deleted.
  EXPECT_EQ(error_of({{"op", "delete"}, {"paths", {"D:/a.txt", 5}}}), "路径无效");
  // A ".." that climbs above the drive root is refused here as an invalid path.
  EXPECT_EQ(error_of({{"op", "delete"}, {"paths", {"D:/a.txt", "D:/../x"}}}), "路径无效");
  // "paths" must be an array: a lone string counts as missing.
  EXPECT_EQ(error_of({{"op", "delete"}, {"paths", "D:/a.txt"}}), "缺少参数 paths");
  EXPECT_EQ(error_of({{"op", "delete"}}), "缺少参数 paths");
  EXPECT_TRUE(fs::exists(d() / "a.txt"));
  // An empty list deletes nothing and succeeds with an empty object.
  EXPECT_EQ(call({{"op", "delete"}, {"paths", json::array()}}).object, json::object());
}

TEST_F(PcfsChange, DeleteRemovesTreesAndLinksButNeverLinkTargets) {
  fs::create_directories(e() / "outside");
  write_file(e() / "outside" / "precious.txt", "keep");
  fs::create_directories(d() / "tree" / "sub");
  write_file(d() / "tree" / "sub" / "f.txt");
  // Two links point outside the tree: one nested inside "tree", one at the top level. Deleting
  // must remove each link without following it.
  fs::create_directory_symlink(e() / "outside", d() / "tree" / "sub" / "link");
  fs::create_directory_symlink(e() / "outside", d() / "toplink");
  write_file(d() / "file.txt");

  call({{"op", "delete"}, {"paths", {"D:/tree", "D:/toplink", "D:/file.txt"}}});
  // The folder tree, the top-level link and the plain file are all gone from D:.
  EXPECT_TRUE(names_in(d()).empty());
  EXPECT_EQ(read_file(e() / "outside" / "precious.txt"), "keep");
}

TEST_F(PcfsChange, DeleteStopsAtTheFirstFailure) {
  write_file(d() / "1.txt");
  write_file(d() / "2.txt");
  write_file(d() / "3.txt");
  // Paths are deleted in order. 1.txt is gone, 2.txt fails with EACCES, and 3.txt is never
  // reached.
  fail_on(FsCall::unlink, d() / "2.txt", EACCES);
  EXPECT_EQ(error_of({{"op", "delete"}, {"paths", {"D:/1.txt", "D:/2.txt", "D:/3.txt"}}}), "没有权限");
  EXPECT_EQ(names_in(d()), (std::set<std::string>{"2.txt", "3.txt"}));
  fault = nullptr;
  EXPECT_EQ(error_of({{"op", "delete"}, {"paths", {"D:/missing"}}}), "找不到这个位置");
}

TEST_F(PcfsChange, CopyNamesNeverOverwrite) {
  fs::create_directory(d() / "x");
  write_file(d() / "x" / "a.txt", "a");
  write_file(d() / "x" / ".bashrc", "rc");
  fs::create_directory(d() / "x" / "my.album");
  write_file(d() / "x" / "my.album" / "p.jpg", "jpg");
  // Copies into their own folder take free names. The dotfile becomes ".bashrc (1)", and the
  // folder with a dot becomes "my (1).album", copied with its contents.
  call({{"op", "copy"}, {"dir", "D:/x"}, {"paths", {"D:/x/a.txt", "D:/x/.bashrc", "D:/x/my.album"}}});
  // A second copy of a.txt finds "a (1).txt" taken and picks "a (2).txt".
  call({{"op", "copy"}, {"dir", "D:/x"}, {"paths", {"D:/x/a.txt"}}});
  EXPECT_EQ(names_in(d() / "x"), (std::set<std::string>{"a.txt", "a (1).txt", "a (2).txt", ".bashrc",
                                                       ".bashrc (1)", "my.album", "my (1).album"}));
  EXPECT_EQ(read_file(d() / "x" / "a (2).txt"), "a");
  EXPECT_EQ(read_file(d() / "x" / "my (1).album" / "p.jpg"), "jpg");
  // Into another folder the name stays.
  call({{"op", "copy"}, {"dir", "E:/"}, {"paths", {"D:/x/a.txt"}}});
  EXPECT_EQ(read_file(e() / "a.txt"), "a");
}

TEST_F(PcfsChange, CopyKeepsContentsModeAndTimes) {
  write_file(d() / "a.sh", std::string(600'000, 'z'));
  // owner_all (0700) plus group_read (0040) gives 0740, which the copy must keep.
  fs::permissions(d() / "a.sh", fs::perms::owner_all | fs::perms::group_read);
  // Access and modification times are set. The copy must carry the modification time down to the
  // nanosecond.
  struct timespec times[2] = {{1'600'000'000, 0}, {1'650'000'000, 250'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (d() / "a.sh").c_str(), times, 0), 0);
  call({{"op", "copy"}, {"dir", "E:/"}, {"paths", {"D:/a.sh"}}});
  EXPECT_EQ(read_file(e() / "a.sh"), std::string(600'000, 'z'));
  struct stat st;
  ASSERT_EQ(::stat((e() / "a.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0740u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'650'000'000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 250'000'000);
}

// A name taken between the choice and the creation is left alone; the copy
// takes the next name.
TEST_F(PcfsChange, CopyRaceTakesTheNextName) {
  write_file(d() / "a.txt", "source");
  fs::path racer = e() / "a.txt";
  bool raced = false;
  fault = [&](FsCall call, const std::string& path) {
    // Only the first create of E:/a.txt triggers the race, because raced stops the hook from
    // writing again on the retry.
    if (call == FsCall::create && path == racer.string() && !raced) {
      raced = true;
      write_file(racer, "racer");
    }
    return 0;
  };
  call({{"op", "copy"}, {"dir", "E:/"}, {"paths", {"D:/a.txt"}}});
  EXPECT_TRUE(raced);
  EXPECT_EQ(read_file(racer), "racer");
  // The racer's file is left as it was, and the source lands under the next free name.
  EXPECT_EQ(read_file(e() / "a (1).txt"), "source");
}

TEST_F(PcfsChange, CopyIntoItselfIsRefused) {
  fs::create_directories(d() / "x" / "y");
  fs::create_directory_symlink(d() / "x" / "y", d() / "l");
  // E:/alias is a link into D:/x, so "E:/alias" and "E:/alias/y" are inside the source as well.
  fs::create_directory_symlink(d() / "x", e() / "alias");
  const char* dirs[] = {"D:/x/y", "D:/x", "D:\\x\\y\\", "D:/l", "E:/alias/y", "E:/alias"};
  for (const char* dir : dirs) {
    for (const char* op : {"copy", "move"}) {
      // Each destination is refused for both copy and move, including a trailing backslash and
      // paths reached through links.
      EXPECT_EQ(error_of({{"op", op}, {"dir", dir}, {"paths", {"D:/x"}}}), "不能放进它自己里面") << op << " " << dir;
    }
  }
  // Nothing was created inside x by any of the refused requests.
  EXPECT_EQ(names_in(d() / "x"), (std::set<std::string>{"y"}));
  EXPECT_TRUE(fs::is_empty(d() / "x" / "y"));
  // A link is copied as a link, so copying it next to its target is fine.
  call({{"op", "copy"}, {"dir", "D:/x/y"}, {"paths", {"D:/l"}}});
  EXPECT_TRUE(fs::is_symlink(d() / "x" / "y" / "l"));
}

TEST_F(PcfsChange, CopyAndMoveArgumentsAndFailures) {
  write_file(d() / "报告.docx", "r");
  EXPECT_EQ(error_of({{"op", "copy"}, {"paths", {"D:/报告.docx"}}}), "缺少参数 dir");
  EXPECT_EQ(error_of({{"op", "copy"}, {"dir", "E:/"}}), "缺少参数 paths");
  // A drive root is not accepted as a source to copy or move.
  EXPECT_EQ(error_of({{"op", "copy"}, {"dir", "E:/"}, {"paths", {"D:/"}}}), "路径无效");
  EXPECT_EQ(error_of({{"op", "move"}, {"dir", "E:/"}, {"paths", {"D:\\"}}}), "路径无效");
  fail_on(FsCall::open_read, d() / "报告.docx", EACCES);
  // Per-source failures are prefixed with the source's file name and a full-width colon. EACCES on
  // opening for read becomes the permission message.
  EXPECT_EQ(error_of({{"op", "copy"}, {"dir", "E:/"}, {"paths", {"D:/报告.docx"}}}), "报告.docx：没有权限");
  fault = nullptr;
  // A missing destination folder is reported against the source being copied.
  EXPECT_EQ(error_of({{"op", "copy"}, {"dir", "E:/missing"}, {"paths", {"D:/报告.docx"}}}), "报告.docx：找不到这个位置");
  EXPECT_EQ(error_of({{"op", "copy"}, {"dir", "E:/"}, {"paths", {"D:/nothing.txt"}}}), "nothing.txt：找不到这个位置");
  EXPECT_EQ(error_of({{"op", "move"}, {"dir", "E:/"}, {"paths", {"D:/nothing.txt"}}}), "nothing.txt：找不到这个位置");
  // Sources done before a failure stay done.
  write_file(d() / "first.txt", "1");
  // first.txt is copied before nothing.txt fails, and stays copied.
  EXPECT_EQ(error_of({{"op", "copy"}, {"dir", "E:/"}, {"paths", {"D:/first.txt", "D:/nothing.txt"}}}),
            "nothing.txt：找不到这个位置");
  EXPECT_EQ(read_file(e() / "first.txt"), "1");
}

TEST_F(PcfsChange, MoveRenamesWithFreeNames) {
  fs::create_directory(d() / "x");
  write_file(d() / "x" / "a.txt", "moved");
  write_file(e() / "a.txt", "existing");
  // a.txt is taken in E:, so the moved file lands as "a (1).txt" and the existing file is
  // untouched.
  call({{"op", "move"}, {"dir", "E:/"}, {"paths", {"D:/x/a.txt"}}});
  EXPECT_EQ(read_file(e() / "a.txt"), "existing");
  EXPECT_EQ(read_file(e() / "a (1).txt"), "moved");
  EXPECT_FALSE(fs::exists(d() / "x" / "a.txt"));
}

TEST_F(PcfsChange, MoveIntoTheSameFolderChangesNothing) {
  fs::create_directory(d() / "x");
  write_file(d() / "x" / "a.txt", "a");
  // A move into the folder already holding the item answers with an empty object and makes no
  // renamed copy. The same holds with a trailing backslash.
  EXPECT_EQ(call({{"op", "move"}, {"dir", "D:/x"}, {"paths", {"D:/x/a.txt"}}}).object, json::object());
  EXPECT_EQ(call({{"op", "move"}, {"dir", "D:\\x\\"}, {"paths", {"D:/x/a.txt"}}}).object, json::object());
  EXPECT_EQ(names_in(d() / "x"), (std::set<std::string>{"a.txt"}));
}

// A rename that fails across volumes falls back to copy and delete.
TEST_F(PcfsChange, MoveAcrossVolumesCopiesThenDeletes) {
  fs::create_directories(d() / "tree" / "sub");
  write_file(d() / "tree" / "sub" / "f.txt", "f");
  fs::create_symlink("sub/f.txt", d() / "tree" / "rel-link");
  // Every rename fails with EXDEV, forcing the copy-then-delete fallback even though D: and E:
  // share a file system.
  fault = [](FsCall call, const std::string&) { return call == FsCall::rename ? EXDEV : 0; };
  call({{"op", "move"}, {"dir", "E:/"}, {"paths", {"D:/tree"}}});
  EXPECT_FALSE(fs::exists(d() / "tree"));
  EXPECT_EQ(read_file(e() / "tree" / "sub" / "f.txt"), "f");
  // The relative link text "sub/f.txt" is copied as written, not resolved to an absolute path.
  EXPECT_EQ(fs::read_symlink(e() / "tree" / "rel-link"), "sub/f.txt");
}

TEST_F(PcfsChange, MoveBetweenRealFileSystems) {
  struct stat a, b;
  // Needs /dev/shm to exist on a different device from d(). Otherwise there is no real
  // cross-file-system move to make, and the test is skipped.
  if (::stat("/dev/shm", &b) != 0 || ::stat(d().c_str(), &a) != 0 || a.st_dev == b.st_dev) {
    GTEST_SKIP() << "no second file system";
  }
  std::string tmpl = "/dev/shm/zelto-files-XXXXXX";
  // mkdtemp rewrites the XXXXXX in the buffer in place and returns null on failure.
  ASSERT_TRUE(::mkdtemp(tmpl.data()));
  fs::path other = tmpl;
  // The destructor removes the temporary folder even when a later assertion ends the test early.
  // The error_code keeps removal failures from throwing.
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } cleanup{other};
  DriveMap drives = DriveMap::empty();
  drives.map('D', d().string());
  drives.map('F', other.string());
  // A Disk built with no fault hook, so the rename fails for real across devices.
  PlainHost host{Disk(drives)};
  write_file(d() / "big.bin", std::string(300'000, 'b'));
  pcfs_handle(host, {{"op", "move"}, {"dir", "F:/"}, {"paths", {"D:/big.bin"}}});
  EXPECT_FALSE(fs::exists(d() / "big.bin"));
  EXPECT_EQ(read_file(other / "big.bin"), std::string(300'000, 'b'));
}

TEST_F(PcfsChange, MoveFailingToDeleteTheSourceReportsIt) {
  write_file(d() / "a.txt", "a");
  fault = [this](FsCall call, const std::string& path) {
    // Renames fail with EXDEV, and only unlinking the source a.txt fails with EACCES, so the copy
    // finishes first.
    if (call == FsCall::rename) return EXDEV;
    return call == FsCall::unlink && path == (d() / "a.txt").string() ? EACCES : 0;
  };
  EXPECT_EQ(error_of({{"op", "move"}, {"dir", "E:/"}, {"paths", {"D:/a.txt"}}}), "没有权限");
  // The copy made before the failed delete remains at the destination.
  EXPECT_EQ(read_file(e() / "a.txt"), "a");
}

TEST_F(PcfsChange, SetMtimeKeepsMilliseconds) {
  write_file(d() / "a.txt");
  // "m" is in milliseconds: 1700000000123 becomes 1700000000 s and 123000000 ns.
  call({{"op", "setmtime"}, {"path", "D:/a.txt"}, {"m", 1'700'000'000'123ULL}});
  struct stat st;
  ASSERT_EQ(::stat((d() / "a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'700'000'000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123'000'000);
  // stat reads the same millisecond value back.
  EXPECT_EQ(call({{"op", "stat"}, {"path", "D:/a.txt"}}).object["e"]["m"], 1'700'000'000'123ULL);
  // Zero, the epoch, is accepted as a time.
  call({{"op", "setmtime"}, {"path", "D:/a.txt"}, {"m", 0}});
  ASSERT_EQ(::stat((d() / "a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 0);
}

TEST_F(PcfsChange, SetMtimeErrors) {
  write_file(d() / "a.txt");
  fs::create_directory(d() / "dir");
  // An absent, negative, fractional or string "m" are all reported as a missing m.
  for (json m : {json(), json(-1), json(2.5), json("5")}) {
    json req = {{"op", "setmtime"}, {"path", "D:/a.txt"}};
    if (!m.is_null()) req["m"] = m;
    EXPECT_EQ(error_of(req), "缺少参数 m") << m;
  }
  EXPECT_EQ(error_of({{"op", "setmtime"}, {"m", 5}}), "缺少参数 path");
  // A folder is refused with the permission message.
  EXPECT_EQ(error_of({{"op", "setmtime"}, {"path", "D:/dir"}, {"m", 5}}), "没有权限");
  EXPECT_EQ(error_of({{"op", "setmtime"}, {"path", "D:/missing"}, {"m", 5}}), "找不到这个位置");
  // EPERM from setting the times also maps to the permission message.
  fail_on(FsCall::set_times, d() / "a.txt", EPERM);
  EXPECT_EQ(error_of({{"op", "setmtime"}, {"path", "D:/a.txt"}, {"m", 5}}), "没有权限");
}

// Devices and FIFOs are refused without ever being opened, so nothing hangs
// and nothing endless is read.
TEST_F(PcfsChange, SpecialFilesAreRefusedUnopened) {
  ASSERT_EQ(::mkfifo((d() / "pipe").c_str(), 0644), 0);
  DriveMap drives = DriveMap::empty();
  drives.map('D', d().string());
  drives.map('E', e().string());
  // Z: is mapped to /dev, so "Z:/zero" names a character device. "pipe" is a FIFO.
  drives.map('Z', "/dev");
  std::vector<std::string> opened;
  // The hook records every open for reading or writing and lets each call proceed, so any open of
  // a special file would show up.
  PlainHost host{Disk(drives, [&](FsCall call, const std::string& path) {
    if (call == FsCall::open_read || call == FsCall::open_write) opened.push_back(path);
    return 0;
  })};
  auto error = [&](const json& req) -> std::string {
    try {
      pcfs_handle(host, req);
    } catch (const Error& err) {
      return err.what();
    }
    return "succeeded";
  };
  // Setting a time on a device or a FIFO is refused with the permission message.
  EXPECT_EQ(error({{"op", "setmtime"}, {"path", "Z:/zero"}, {"m", 5}}), "没有权限");
  EXPECT_EQ(error({{"op", "setmtime"}, {"path", "D:/pipe"}, {"m", 5}}), "没有权限");
  // A special file as a copy source gets the name-prefixed permission message.
  EXPECT_EQ(error({{"op", "copy"}, {"dir", "E:/"}, {"paths", {"Z:/zero"}}}), "zero：没有权限");
  EXPECT_EQ(error({{"op", "copy"}, {"dir", "E:/"}, {"paths", {"D:/pipe"}}}), "pipe：没有权限");
  // thumb on a device answers "no preview" without opening it.
  EXPECT_EQ(error({{"op", "thumb"}, {"path", "Z:/zero"}}), "没有预览");
  // The streamed message is evaluated only when the check fails, so front() is read only when
  // opened has an entry.
  EXPECT_TRUE(opened.empty()) << opened.front();
  // No partial copies were left in E:.
  EXPECT_TRUE(fs::is_empty(e()));

  // Inside a folder they are skipped.
  fs::create_directory(d() / "box");
  write_file(d() / "box" / "a.txt", "a");
  ASSERT_EQ(::mkfifo((d() / "box" / "fifo").c_str(), 0644), 0);
  // Inside a copied folder the FIFO is skipped without error, and only a.txt arrives.
  EXPECT_EQ(error({{"op", "copy"}, {"dir", "E:/"}, {"paths", {"D:/box"}}}), "succeeded");
  EXPECT_EQ(names_in(e() / "box"), (std::set<std::string>{"a.txt"}));
}

// Records each thumbnail request as its wire path and edge, and answers with a fixed three-byte
// payload. asked is mutable because thumbnail is const.
class RecordingHost : public PlainHost {
 public:
  using PlainHost::PlainHost;
  std::optional<std::vector<std::uint8_t>> thumbnail(const WinPath& path, unsigned px) const override {
    asked.push_back({path.wire(), px});
    return std::vector<std::uint8_t>{0xFF, 0xD8, 0xFF};
  }
  mutable std::vector<std::pair<std::string, unsigned>> asked;
};

TEST_F(PcfsChange, ThumbClampsTheEdgeAndAsksTheHost) {
  write_file(d() / "p.jpg", "jpg");
  DriveMap drives = DriveMap::empty();
  drives.map('D', d().string());
  RecordingHost host{Disk(drives)};
  struct Case {
    json px;
    unsigned edge;
  } cases[] = {{10, 32}, {4000, 512}, {-1, 128}, {nullptr, 128}, {200, 200}, {2.5, 128}, {"64", 128}, {32, 32}};
  for (const auto& c : cases) {
    json req = {{"op", "thumb"}, {"path", "D:/p.jpg"}};
    // The null case leaves "px" out of the request entirely.
    if (!c.px.is_null()) req["px"] = c.px;
    // The reply carries a JSON object with the mime type plus the host's bytes unchanged as its
    // payload.
    PcfsReply r = pcfs_handle(host, req);
    EXPECT_EQ(r.object, (json{{"mime", "image/jpeg"}}));
    EXPECT_EQ(r.payload, (std::vector<std::uint8_t>{0xFF, 0xD8, 0xFF}));
    ASSERT_FALSE(host.asked.empty());
    EXPECT_EQ(host.asked.back(), (std::pair<std::string, unsigned>{"D:\\p.jpg", c.edge})) << c.px;
  }
  // Folders and missing files are never handed to the host.
  host.asked.clear();
  fs::create_directory(d() / "dir");
  // A folder and a missing file both throw, and the host is never asked.
  EXPECT_THROW(pcfs_handle(host, {{"op", "thumb"}, {"path", "D:/dir"}}), Error);
  EXPECT_THROW(pcfs_handle(host, {{"op", "thumb"}, {"path", "D:/missing.jpg"}}), Error);
  EXPECT_TRUE(host.asked.empty());
}

TEST_F(PcfsChange, PlainHostHasNoThumbnails) {
  write_file(d() / "p.jpg", "jpg");
  // PlainHost supplies no thumbnails, so thumb answers with the no-preview message.
  EXPECT_EQ(error_of({{"op", "thumb"}, {"path", "D:/p.jpg"}, {"px", 64}}), "没有预览");
}

TEST_F(PcfsChange, UnknownOpsAreNamed) {
  // Op names are matched exactly, so "Copy" is unknown. The message names the op as given.
  EXPECT_EQ(error_of({{"op", "Copy"}}), "不支持的操作：Copy");
  EXPECT_EQ(error_of({{"op", "stats"}, {"path", "D:/"}}), "不支持的操作：stats");
  EXPECT_EQ(error_of({{"op", ""}}), "不支持的操作：");
  // A request with no op, a non-string op, or one that is not an object at all gives the message
  // with an empty name.
  EXPECT_EQ(error_of(json::object()), "不支持的操作：");
  EXPECT_EQ(error_of({{"op", 5}}), "不支持的操作：");
  EXPECT_EQ(error_of(json::array()), "不支持的操作：");
  EXPECT_EQ(error_of({{"op", "pull"}, {"path", "D:/"}}), "不支持的操作：pull");
}

}  // namespace
}  // namespace zelto::files::testing
