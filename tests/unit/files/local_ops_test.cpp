// The file manager's operations on PC files, on temporary folders mapped as
// drives D: and E:, with faults injected through the file-system seam.
#include "core/files/local_ops.hpp"

#include <gtest/gtest.h>

#include "core/files/tree_ops.hpp"
#include "tests/unit/files/pcfs_fixture.hpp"

namespace zelto::files::testing {
namespace {

// Builds on PcfsTest, which supplies the temporary drive folders d() and e(), the file helpers,
// fail_on and the fault hook used below.
class LocalOps : public PcfsTest {
 protected:
  const Disk& disk() { return host().disk(); }
  // Runs the operation and returns the message of the Error it throws. If nothing is thrown, it
  // records a test failure and returns an empty string, so the caller's comparison also fails.
  std::string error_of(const std::function<void()>& op) {
    try {
      op();
    } catch (const Error& e) {
      return e.what();
    }
    ADD_FAILURE() << "no error";
    return "";
  }
  static std::string wire(const char* p) { return p; }
};

TEST_F(LocalOps, ListDescribesEachItemItself) {
  fs::create_directory(d() / "folder");
  write_file(d() / "folder" / "inner", "x");
  write_file(d() / "a.txt", "hello");
  write_file(d() / ".hidden", "");
  fs::create_directory_symlink(d() / "folder", d() / "to-folder");
  fs::create_symlink(d() / "nowhere", d() / "dangling");
  // A name holding the byte 0xFF, which is not valid UTF-8. The listing is expected to show it
  // with the replacement character U+FFFD (bytes EF BF BD) in its place, not to drop it.
  write_file(d() / std::string("bad\xff", 4), "");
  // The first timespec leaves the access time alone (UTIME_OMIT). The second sets mtime to
  // 1700000000 s and 123456789 ns. The listing's "m" is in milliseconds, so it must read
  // 1700000000123, with the nanoseconds below a millisecond cut off.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (d() / "a.txt").c_str(), times, 0), 0);

  // A lowercase drive letter, a forward slash and a trailing "." are accepted, and "path" echoes
  // the argument unchanged rather than a normalised form.
  json r = local_list(disk(), "d:/.");
  EXPECT_EQ(r["path"], "d:/.");  // the argument as given
  std::map<std::string, json> by_name;
  for (const auto& e : r["entries"]) by_name[e["n"]] = e;
  // Six entries: folder, a.txt, .hidden, to-folder, dangling and the lossy name. The inner file of
  // "folder" is not listed, and neither are "." or "..".
  ASSERT_EQ(by_name.size(), 6u);
  EXPECT_EQ(by_name["a.txt"], (json{{"n", "a.txt"}, {"d", false}, {"s", 5}, {"m", 1700000000123}, {"h", false}}));
  EXPECT_EQ(by_name["folder"]["d"], true);
  // A folder's size is reported as 0, not as the size of its contents.
  EXPECT_EQ(by_name["folder"]["s"], 0);
  EXPECT_EQ(by_name["to-folder"]["d"], false);  // links are not followed
  // A dangling link is still listed, as a non-folder, rather than being skipped for having no
  // target.
  EXPECT_EQ(by_name["dangling"]["d"], false);
  EXPECT_EQ(by_name[".hidden"]["h"], true);
  EXPECT_TRUE(by_name.count("bad\xEF\xBF\xBD"));  // converted lossily
  // Keys come out sorted.
  EXPECT_EQ(by_name["a.txt"].dump(), R"({"d":false,"h":false,"m":1700000000123,"n":"a.txt","s":5})");
}

TEST_F(LocalOps, ListErrors) {
  write_file(d() / "file", "");
  // A missing folder, an unmapped drive (F:) and a relative path all give the same not-found
  // message.
  EXPECT_EQ(error_of([&] { local_list(disk(), "D:\\missing"); }), "找不到这个位置");
  EXPECT_EQ(error_of([&] { local_list(disk(), "F:\\"); }), "找不到这个位置");
  EXPECT_EQ(error_of([&] { local_list(disk(), "folder"); }), "找不到这个位置");
  // A file used as a folder passes the OS message through, with errno 20 (ENOTDIR).
  EXPECT_EQ(error_of([&] { local_list(disk(), "D:\\file"); }), "Not a directory (os error 20)");
  // fail_on makes the named call on that path fail with the given errno. Here EACCES on opening
  // the folder must map to the permission message.
  fail_on(FsCall::open_dir, d(), EACCES);
  EXPECT_EQ(error_of([&] { local_list(disk(), "D:\\"); }), "没有权限");
}

// A failed lstat on one entry drops only that entry, and the listing still succeeds with the rest.
TEST_F(LocalOps, ListSkipsEntriesThatCannotBeRead) {
  write_file(d() / "a", "");
  write_file(d() / "b", "");
  fail_on(FsCall::lstat, d() / "a", EIO);
  json r = local_list(disk(), "D:\\");
  ASSERT_EQ(r["entries"].size(), 1u);
  EXPECT_EQ(r["entries"][0]["n"], "b");
}

TEST_F(LocalOps, PasteCopiesUnderFreeNames) {
  fs::create_directory(d() / "x");
  write_file(d() / "x" / "a.txt", "A");
  // Copying into the folder that already holds a.txt picks the free name "a (1).txt". The second
  // paste takes "a (2).txt".
  local_paste(disk(), {"D:\\x\\a.txt"}, "D:\\x", false);
  EXPECT_EQ(read_file(d() / "x" / "a (1).txt"), "A");
  // Mixed separators, a lowercase drive letter and a trailing backslash on the destination still
  // name the same folder, so a free name is chosen again.
  local_paste(disk(), {"D:/x/a.txt"}, "d:\\x\\", false);
  EXPECT_EQ(read_file(d() / "x" / "a (2).txt"), "A");
  // A move into the same folder changes nothing.
  local_paste(disk(), {"D:\\x\\a.txt"}, "D:\\x", true);
  EXPECT_EQ(read_file(d() / "x" / "a.txt"), "A");
  // The same-folder move must not have gone through the free-name path, or "a (3).txt" would
  // exist.
  EXPECT_FALSE(fs::exists(d() / "x" / "a (3).txt"));
}

TEST_F(LocalOps, PasteIntoItselfIsRefusedBeforeAnything) {
  fs::create_directories(d() / "x" / "sub");
  fs::create_directory_symlink(d() / "x" / "sub", d() / "link-to-sub");
  // The destination is the source itself, a folder inside it, or a link leading inside it. Each is
  // refused for both copy and move.
  for (const char* dir : {"D:\\x", "D:\\x\\sub", "D:\\link-to-sub"}) {
    for (bool mv : {false, true}) {
      EXPECT_EQ(error_of([&] { local_paste(disk(), {"D:\\x"}, dir, mv); }), "不能放进它自己里面") << dir;
    }
  }
  // "sub" is still empty, so nothing was copied before the refusal was made.
  EXPECT_EQ(fs::directory_iterator(d() / "x" / "sub"), fs::directory_iterator());
  EXPECT_TRUE(fs::exists(d() / "x"));
}

TEST_F(LocalOps, PasteStopsAtTheFirstFailureAndKeepsWhatWasDone) {
  write_file(d() / "one", "1");
  fs::create_directory(e() / "dest");
  // The first source is copied and the second is missing. The error is prefixed with the failing
  // source's name, followed by a full-width colon.
  EXPECT_EQ(error_of([&] { local_paste(disk(), {"D:\\one", "D:\\missing"}, "E:\\dest", false); }),
            "missing：找不到这个位置");
  EXPECT_EQ(read_file(e() / "dest" / "one"), "1");
  // A missing destination folder is reported against the source being pasted.
  EXPECT_EQ(error_of([&] { local_paste(disk(), {"D:\\one"}, "E:\\nowhere", false); }), "one：找不到这个位置");
  // An unmapped destination drive gives the bare not-found message, with no source name.
  EXPECT_EQ(error_of([&] { local_paste(disk(), {"D:\\one"}, "Q:\\", false); }), "找不到这个位置");
}

TEST_F(LocalOps, CrossDeviceMoveCopiesThenRemovesLinksAsLinks) {
  // The outside folder a moved folder links to must survive the move.
  fs::create_directory(d() / "outside");
  write_file(d() / "outside" / "keep.txt", "keep");
  fs::create_directories(d() / "album" / "sub");
  write_file(d() / "album" / "sub" / "p.jpg", "P");
  fs::create_directory_symlink(d() / "outside", d() / "album" / "link");
  fs::create_directory(e() / "dest");
  // The fault hook is consulted for each file-system call, and its nonzero return is used as the
  // errno. EXDEV on every rename forces the copy-then-remove path used across devices.
  fault = [](FsCall c, const std::string&) { return c == FsCall::rename ? EXDEV : 0; };

  local_paste(disk(), {"D:\\album"}, "E:\\dest", true);
  EXPECT_FALSE(fs::exists(fs::symlink_status(d() / "album")));
  EXPECT_EQ(read_file(e() / "dest" / "album" / "sub" / "p.jpg"), "P");
  EXPECT_TRUE(fs::is_symlink(e() / "dest" / "album" / "link"));
  // The copied link keeps its original absolute target, so it still points into D:.
  EXPECT_EQ(fs::read_symlink(e() / "dest" / "album" / "link"), d() / "outside");
  EXPECT_EQ(read_file(d() / "outside" / "keep.txt"), "keep");
}

TEST_F(LocalOps, MovedLinkIsMovedAsALink) {
  fs::create_directory(d() / "target");
  write_file(d() / "target" / "keep.txt", "keep");
  fs::create_directory_symlink(d() / "target", d() / "link");
  fs::create_directory(e() / "dest");
  fault = [](FsCall c, const std::string&) { return c == FsCall::rename ? EXDEV : 0; };
  // With rename failing, the link itself is recreated at the destination and unlinked at the
  // source, and the folder it points to is left alone.
  local_paste(disk(), {"D:\\link"}, "E:\\dest", true);
  EXPECT_FALSE(fs::exists(fs::symlink_status(d() / "link")));
  EXPECT_TRUE(fs::is_symlink(e() / "dest" / "link"));
  EXPECT_EQ(read_file(d() / "target" / "keep.txt"), "keep");
}

TEST_F(LocalOps, MoveWhoseSourceCannotBeRemovedReportsIt) {
  fs::create_directory(d() / "src");
  write_file(d() / "src" / "f", "F");
  fs::create_directory(e() / "dest");
  // Renames fail with EXDEV, and only the rmdir of "src" itself fails with EACCES, so the copy
  // completes before the removal fails.
  fault = [src = (d() / "src").string()](FsCall c, const std::string& p) {
    if (c == FsCall::rename) return EXDEV;
    return c == FsCall::rmdir && p == src ? EACCES : 0;
  };
  // The failed removal surfaces as the permission message, not as success.
  EXPECT_EQ(error_of([&] { local_paste(disk(), {"D:\\src"}, "E:\\dest", true); }), "没有权限");
  EXPECT_EQ(read_file(e() / "dest" / "src" / "f"), "F");  // the copy stays
}

TEST_F(LocalOps, RenameNeverReplaces) {
  write_file(d() / "a.txt", "a");
  write_file(d() / "b.txt", "b");
  // Renaming onto an existing name, or onto its own name, is refused with the already-exists
  // message rather than replacing.
  EXPECT_EQ(error_of([&] { local_rename(disk(), "D:\\a.txt", "D:\\b.txt"); }), "已存在同名文件或文件夹");
  EXPECT_EQ(error_of([&] { local_rename(disk(), "D:\\a.txt", "D:\\a.txt"); }), "已存在同名文件或文件夹");
  EXPECT_EQ(error_of([&] { local_rename(disk(), "D:\\missing", "D:\\c.txt"); }), "找不到这个位置");
  // A relative destination cannot be mapped to a drive, so it is reported as not found.
  EXPECT_EQ(error_of([&] { local_rename(disk(), "D:\\a.txt", "relative"); }), "找不到这个位置");
  EXPECT_EQ(read_file(d() / "b.txt"), "b");

  // A name that appears between the check and the rename is not replaced.
  fault = [c_txt = (d() / "c.txt").string()](FsCall c, const std::string&) {
    if (c == FsCall::rename) write_file(c_txt, "racer");
    return 0;
  };
  EXPECT_EQ(error_of([&] { local_rename(disk(), "D:\\a.txt", "D:\\c.txt"); }), "已存在同名文件或文件夹");
  EXPECT_EQ(read_file(d() / "c.txt"), "racer");
  fault = nullptr;

  // On Linux "A.txt" and "a.txt" are different names, so a case-only rename with no A.txt present
  // goes through like any other.
  local_rename(disk(), "D:\\a.txt", "D:\\A.txt");
  EXPECT_EQ(read_file(d() / "A.txt"), "a");
  // A rename may change folder and drive at once, and a colon is allowed in a name because the
  // target is a Linux name.
  local_rename(disk(), "D:\\A.txt", "E:\\moved:name.txt");  // another folder, an ordinary Linux name
  EXPECT_EQ(read_file(e() / "moved:name.txt"), "a");
}

TEST_F(LocalOps, MkdirCreatesParentsAndRefusesExistingNames) {
  write_file(d() / "file", "");
  // Missing parents ("new") are created along with "sub".
  local_mkdir(disk(), "D:\\new\\sub");
  EXPECT_TRUE(fs::is_directory(d() / "new" / "sub"));
  // An existing folder or file at the exact path is refused with the already-exists message.
  EXPECT_EQ(error_of([&] { local_mkdir(disk(), "D:\\new\\sub"); }), "已存在同名文件或文件夹");
  EXPECT_EQ(error_of([&] { local_mkdir(disk(), "D:\\file"); }), "已存在同名文件或文件夹");
  // A file in the parent chain gives the OS ENOTDIR message.
  EXPECT_EQ(error_of([&] { local_mkdir(disk(), "D:\\file\\x"); }), "Not a directory (os error 20)");
  EXPECT_EQ(error_of([&] { local_mkdir(disk(), "X:\\x"); }), "找不到这个位置");
}

// Each suffix " (n)" goes before the last extension, so "my.album" becomes "my (1).album". A name
// with only a leading dot counts as having no extension: ".config" becomes ".config (1)".
TEST_F(LocalOps, FreeNames) {
  struct Case {
    std::vector<std::string> present;
    const char* name;
    const char* chosen;
  } cases[] = {
      {{}, "Photos", "Photos"},
      {{"Photos", "Photos (1)"}, "Photos", "Photos (2)"},
      {{".config"}, ".config", ".config (1)"},
      {{"my.album"}, "my.album", "my (1).album"},
      {{"a.txt", "a (1).txt"}, "a.txt", "a (2).txt"},
      {{"photos"}, "Photos", "Photos"},  // compared exactly
  };
  // Each case gets its own numbered folder, so names created for one case cannot block another.
  int n = 0;
  for (const auto& c : cases) {
    fs::path folder = d() / std::to_string(n++);
    fs::create_directory(folder);
    // The present names are made as folders, so folders block a name just as files do. The last
    // case shows "photos" does not block "Photos".
    for (const auto& p : c.present) fs::create_directory(folder / p);
    // A WinPath on drive D with the one component that names the case folder. join appends the
    // chosen name to it.
    WinPath dir{'D', {folder.filename().string()}};
    EXPECT_EQ(unique_local_path(disk(), dir, c.name), dir.join(c.chosen)) << c.name;
  }
}

TEST_F(LocalOps, WalkListsFoldersBeforeTheirContents) {
  fs::create_directories(d() / "root" / "a" / "b");
  write_file(d() / "root" / "a" / "b" / "deep.txt", "deep");
  write_file(d() / "root" / "top.txt", "12");
  fs::create_directory(d() / "root" / "locked");
  write_file(d() / "root" / "locked" / "secret", "s");
  fs::create_directory(d() / "elsewhere");
  fs::create_directory_symlink(d() / "elsewhere", d() / "root" / "link");
  // The locked folder cannot be opened. It is still reported as a folder below, but its "secret"
  // file is not.
  fail_on(FsCall::open_dir, d() / "root" / "locked", EACCES);

  std::vector<WalkedFile> files;
  std::vector<std::string> folders;
  // Folders come back as paths relative to the root with '/' separators. Files come back with
  // their full path, relative path and size.
  local_walk(disk(), (d() / "root").string(), "", files, folders);

  auto pos = [&](const std::string& f) { return std::find(folders.begin(), folders.end(), f) - folders.begin(); };
  std::vector<std::string> sorted = folders;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"a", "a/b", "locked"}));
  // Only the relative order of a parent and its own subfolder is fixed, so "a" must come before
  // "a/b".
  EXPECT_LT(pos("a"), pos("a/b"));
  // File order is not fixed, so files are sorted by relative path before being compared.
  std::sort(files.begin(), files.end(), [](auto& x, auto& y) { return x.rel < y.rel; });
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0], (WalkedFile{(d() / "root" / "a" / "b" / "deep.txt").string(), "a/b/deep.txt", 4}));
  // A link to a folder is recorded as a file at its own path and is not walked into, so nothing
  // under "elsewhere" appears.
  EXPECT_EQ(files[1].rel, "link");  // a link to a folder counts as a file
  EXPECT_EQ(files[1].path, (d() / "root" / "link").string());
  EXPECT_EQ(files[2], (WalkedFile{(d() / "root" / "top.txt").string(), "top.txt", 2}));

  // An unreadable root adds nothing.
  files.clear();
  folders.clear();
  local_walk(disk(), (d() / "missing").string(), "", files, folders);
  EXPECT_TRUE(files.empty() && folders.empty());
  // A relative start is walked below the root, its paths relative to the root.
  local_walk(disk(), (d() / "root").string(), "a", files, folders);
  EXPECT_EQ(folders, (std::vector<std::string>{"a/b"}));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].rel, "a/b/deep.txt");
}

// From a phone listing, an entry is kept only if it is an object whose "p" is a string and whose
// "d" is boolean false. "s" and "m" are kept only when they are non-negative integers, and are
// otherwise left empty without dropping the entry.
TEST(WalkFileEntries, OnlyFilesWithAPath) {
  json entries = json::array({
      {{"p", "a.txt"}, {"d", false}, {"s", 10}},
      {{"p", "dir"}, {"d", true}, {"s", 0}},
      {{"p", "neg"}, {"d", false}, {"s", -1}},
      {{"p", "frac"}, {"d", false}, {"s", 2.5}},
      {{"p", "text"}, {"d", false}, {"s", "10"}},
      {{"p", "nos"}, {"d", false}},
      {{"p", "nod"}, {"s", 1}},
      {{"p", "dnum"}, {"d", 0}, {"s", 1}},
      {{"p", 7}, {"d", false}, {"s", 1}},
      {{"d", false}, {"s", 1}},
      json::array({"x"}),
      "plain",
      {{"p", "sub/b.bin"}, {"d", false}, {"s", 18446744073709551615ull}},
      {{"p", "dated"}, {"d", false}, {"s", 3}, {"m", 1000000000123ull}},
      {{"p", "badly dated"}, {"d", false}, {"s", 3}, {"m", -5}},
  });
  // "neg", "frac", "text" and "nos" survive with no size. "badly dated" keeps its size but loses
  // its negative time. The largest 64-bit value passes through as a size.
  std::vector<PhoneWalkFile> want = {
      {"a.txt", 10},         {"neg", std::nullopt}, {"frac", std::nullopt},        {"text", std::nullopt},
      {"nos", std::nullopt}, {"sub/b.bin", 18446744073709551615ull}, {"dated", 3, 1000000000123ull},
      {"badly dated", 3},
  };
  EXPECT_EQ(walk_file_entries(entries), want);
  // An object instead of an array yields no files.
  EXPECT_TRUE(walk_file_entries(json::object()).empty());
}

}  // namespace
}  // namespace zelto::files::testing
