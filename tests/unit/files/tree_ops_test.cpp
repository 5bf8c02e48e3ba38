/*
 * Runs the tree operations against real files in a fresh temporary folder for each test. Symlinks
 * are copied as links, tree depth is bounded by MAX_TREE_DEPTH, only regular files are opened, and
 * taken names are skipped or reported. Failures come out as std::system_error, so the fixture
 * turns each one into its errno and the tests compare values such as ELOOP, EACCES, ENOENT and
 * EEXIST.
 */
#include "core/files/tree_ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "tests/unit/files/pcfs_fixture.hpp"

namespace zelto::files::testing {
namespace {

class TreeOps : public ::testing::Test {
 protected:
  std::string at(const std::string& rel) const { return (tmp.path() / rel).string(); }
  // Returns the code value of a std::system_error thrown by fn, or 0 if fn returns normally. Any
  // other exception type propagates to the test.
  int errno_of(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const std::system_error& e) {
      return e.code().value();
    }
    return 0;
  }
  TempDir tmp;
  // Uses an empty drive map, and the tests hand it native paths built by at().
  Disk disk{DriveMap::empty()};
};

// loop points back at src, so following it would recurse forever. Copying it as a link ends the
// walk. rel keeps its relative target text unchanged.
TEST_F(TreeOps, CopyTreeCopiesLinksAsLinksSoLoopsEnd) {
  fs::create_directories(tmp.path() / "src" / "sub");
  write_file(tmp.path() / "src" / "sub" / "f.txt", "f");
  fs::create_directory_symlink(tmp.path() / "src", tmp.path() / "src" / "sub" / "loop");
  fs::create_symlink("f.txt", tmp.path() / "src" / "sub" / "rel");
  fs::create_directory(tmp.path() / "dst");
  EXPECT_TRUE(copy_tree(disk, at("src"), at("dst"), "copy"));
  fs::path c = tmp.path() / "dst" / "copy";
  EXPECT_EQ(read_file(c / "sub" / "f.txt"), "f");
  EXPECT_TRUE(fs::is_symlink(c / "sub" / "loop"));
  EXPECT_EQ(fs::read_symlink(c / "sub" / "loop"), tmp.path() / "src");
  EXPECT_EQ(fs::read_symlink(c / "sub" / "rel"), "f.txt");
}

// When the target name is already taken, copy_tree returns false and writes nothing. This holds
// for a file onto a file, a folder onto a file and a file onto a folder.
TEST_F(TreeOps, CopyTreeReportsATakenTopNameWithoutCopying) {
  write_file(tmp.path() / "a.txt", "new");
  write_file(tmp.path() / "b.txt", "old");
  EXPECT_FALSE(copy_tree(disk, at("a.txt"), tmp.path().string(), "b.txt"));
  EXPECT_EQ(read_file(tmp.path() / "b.txt"), "old");
  fs::create_directory(tmp.path() / "d");
  EXPECT_FALSE(copy_tree(disk, at("d"), tmp.path().string(), "b.txt"));
  EXPECT_FALSE(copy_tree(disk, at("a.txt"), tmp.path().string(), "d"));
}

// Nested folders t/a/a/... `depth` levels below t.
void make_chain(const fs::path& top, int depth) {
  // Builds depth+1 folders: t plus depth levels named "a". An ASSERT failure here returns only
  // from this helper.
  std::string p = top.string();
  ASSERT_EQ(::mkdir(p.c_str(), 0755), 0);
  for (int i = 0; i < depth; ++i) {
    p += "/a";
    ASSERT_EQ(::mkdir(p.c_str(), 0755), 0) << i;
  }
}

// One level beyond MAX_TREE_DEPTH makes both copy and removal throw ELOOP, while a chain of
// exactly MAX_TREE_DEPTH levels is removed completely.
TEST_F(TreeOps, DeepTreesEndWithAnError) {
  make_chain(tmp.path() / "t", MAX_TREE_DEPTH + 1);
  fs::create_directory(tmp.path() / "dst");
  EXPECT_EQ(errno_of([&] { copy_tree(disk, at("t"), at("dst"), "t"); }), ELOOP);
  EXPECT_EQ(errno_of([&] { remove_tree(disk, at("t")); }), ELOOP);
  // A tree just within the bound goes.
  make_chain(tmp.path() / "s", MAX_TREE_DEPTH);
  EXPECT_EQ(errno_of([&] { remove_tree(disk, at("s")); }), 0);
  EXPECT_FALSE(fs::exists(tmp.path() / "s"));
}

// A symlink to a regular file is accepted. A directory, a FIFO and the /dev/null device give
// EACCES, and a missing path gives ENOENT.
TEST_F(TreeOps, OpenRegularRefusesEverythingElse) {
  write_file(tmp.path() / "f", "x");
  fs::create_symlink(tmp.path() / "f", tmp.path() / "link");
  fs::create_directory(tmp.path() / "dir");
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0644), 0);
  EXPECT_TRUE(open_regular(disk, at("f"), O_RDONLY));
  EXPECT_TRUE(open_regular(disk, at("link"), O_WRONLY));
  EXPECT_EQ(errno_of([&] { open_regular(disk, at("dir"), O_RDONLY); }), EACCES);
  EXPECT_EQ(errno_of([&] { open_regular(disk, at("fifo"), O_RDONLY); }), EACCES);
  EXPECT_EQ(errno_of([&] { open_regular(disk, "/dev/null", O_WRONLY); }), EACCES);
  EXPECT_EQ(errno_of([&] { open_regular(disk, at("missing"), O_RDONLY); }), ENOENT);
}

// Creates missing folders through a symlinked parent, and throws EEXIST when the last folder
// already exists.
TEST_F(TreeOps, MakeDirsAcceptsLinkedParents) {
  fs::create_directory(tmp.path() / "real");
  fs::create_directory_symlink(tmp.path() / "real", tmp.path() / "via");
  make_dirs(disk, at("via/a/b"));
  EXPECT_TRUE(fs::is_directory(tmp.path() / "real" / "a" / "b"));
  EXPECT_EQ(errno_of([&] { make_dirs(disk, at("via/a")); }), EEXIST);
}

// a.txt is free at first. Once a.txt exists and "a (1).txt" is a dangling link, the result is "a
// (2).txt", so even a link to nothing counts as taken.
TEST_F(TreeOps, UniqueTargetSkipsTakenNames) {
  DriveMap drives = DriveMap::empty();
  drives.map('D', tmp.path().string());
  Disk d(drives);
  WinPath root{'D', {}};
  EXPECT_EQ(unique_target(d, root, "a.txt").wire(), "D:\\a.txt");
  write_file(tmp.path() / "a.txt");
  fs::create_symlink(tmp.path() / "nowhere", tmp.path() / "a (1).txt");
  EXPECT_EQ(unique_target(d, root, "a.txt").wire(), "D:\\a (2).txt");
}

TEST(SplitNative, FolderAndName) {
  EXPECT_EQ(split_native("/a/b"), (std::pair<std::string, std::string>{"/a", "b"}));
  // The folder of a top-level name is "/".
  EXPECT_EQ(split_native("/a"), (std::pair<std::string, std::string>{"/", "a"}));
}

}  // namespace
}  // namespace zelto::files::testing
