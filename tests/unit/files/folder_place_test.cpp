// Which place a user's path waits on: the deepest mount or named root that
// holds it, found from the text alone, so that a mount that stops answering
// holds only the work on it.
#include <gtest/gtest.h>

#include "core/files/folder_place.hpp"

using namespace zelto;
using namespace zelto::files;

TEST(MountPoints, ReadsTheMountPointFieldWithItsEscapes) {
  const std::string mountinfo =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "35 22 0:31 / /home/me/My\\040Share rw - cifs //nas/share rw\n"
      "36 22 0:32 /sub /mnt/nfs rw - nfs4 nas:/export rw\n"
      "broken line\n"
      "37 22 0:33 / relative rw - tmpfs none rw\n";
  EXPECT_EQ(mount_points(mountinfo), (std::vector<std::string>{"/", "/home/me/My Share", "/mnt/nfs"}));
  EXPECT_TRUE(mount_points("").empty());
  // This process's own table has the root in it.
  std::vector<std::string> own = own_mount_points();
  EXPECT_NE(std::find(own.begin(), own.end(), "/"), own.end());
}

TEST(FolderPlaces, TheDeepestMountOrRootHoldingThePathIsItsPlace) {
  FolderPlaces places({{"/home/me/Documents", "文档"}, {"/home/me/Downloads/", "下载"}},
                      [] { return std::vector<std::string>{"/", "/mnt/nfs", "/home/me/Documents/share", "/media/usb/"}; });
  struct Case {
    const char* path;
    const char* key;
    const char* name;
  } cases[] = {
      {"/home/me/Documents/a.txt", "folder:/home/me/Documents", "文档"},
      {"/home/me/Documents", "folder:/home/me/Documents", "文档"},
      {"/home/me/Documents2/a", "folder:/", "/"},
      {"/home/me/Documents/share/x", "folder:/home/me/Documents/share", "/home/me/Documents/share"},
      {"/home/me/Downloads/Kelvornad/f", "folder:/home/me/Downloads", "下载"},
      {"/mnt/nfs/docs", "folder:/mnt/nfs", "/mnt/nfs"},
      {"/mnt/nfsx", "folder:/", "/"},
      {"/media/usb", "folder:/media/usb", "/media/usb"},
      {"/etc/passwd", "folder:/", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    rt::Place p = places.of(c.path);
    EXPECT_EQ(p.key, c.key);
    EXPECT_EQ(p.name, c.name);
  }
  // More roots beside the same mounts.
  FolderPlaces more = places.with_roots({{"/mnt/nfs/docs", "团队文档"}});
  EXPECT_EQ(more.of("/mnt/nfs/docs/plan.txt").name, "团队文档");
  EXPECT_EQ(more.of("/mnt/nfs/other").key, "folder:/mnt/nfs");
}
