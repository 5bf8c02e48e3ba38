// The desktop's known folders and Trash on a private home: the places a
// browsing device and the file manager get, deletion into the freedesktop
// Trash, and the desktop file host's previews.
#include <gio/gio.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/files/file_commands.hpp"
#include "app/files/file_desk.hpp"
#include "app/files/pcfs_host.hpp"
#include "core/files/page_path.hpp"
#include "core/image/jpeg_codec.hpp"
#include "platform/fake/desktop_files.hpp"
#include "platform/linux/desktop_files.hpp"
#include "tests/desktop/support/desktop_session.hpp"
#include "tests/support/jpeg_builder.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wire_path.hpp"

namespace zelto::app {
namespace {

namespace fs = std::filesystem;
using test::DesktopSession;
using test::read_file;
using test::write_file;

fs::path home() { return DesktopSession::get().home(); }

// user-dirs.dirs as xdg-user-dirs writes it; GLib reads it again on reload.
void user_dirs(const std::vector<std::pair<std::string, std::string>>& dirs) {
  fs::create_directories(home() / "config");
  std::string text = "# written by the test\n";
  for (const auto& [key, rel] : dirs) text += "XDG_" + key + "_DIR=\"$HOME/" + rel + "\"\n";
  write_file(home() / "config" / "user-dirs.dirs", text);
  g_reload_user_special_dirs_cache();
}

std::string wire_of(const fs::path& p) { return test::wire_path(p); }

const std::vector<std::pair<std::string, std::string>> FOUR = {
    {"DESKTOP", "Desktop"}, {"DOWNLOAD", "Downloads"}, {"DOCUMENTS", "Documents"}, {"PICTURES", "Pictures"}};

class FilePlaces : public ::testing::Test {
 protected:
  // GLib keeps a folder it read once even when a reload no longer finds it:
  // the first read, before any test, has Videos unset.
  static void SetUpTestSuite() {
    for (const char* d : {"Desktop", "Downloads", "Documents", "Pictures", "Videos"}) fs::create_directories(home() / d);
    user_dirs(FOUR);
  }
};

// The places as (name, page path), each asked on the caller's thread.
std::vector<std::pair<std::string, std::string>> places_of(const platform::KnownFolders& folders, const files::Disk& disk) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const KnownPlace& p : known_places(folders, disk, nullptr, std::chrono::seconds(3))) {
    EXPECT_TRUE(p.answered);
    out.emplace_back(p.name, p.path);
  }
  return out;
}

TEST_F(FilePlaces, KnownFoldersFollowTheUserDirectories) {
  auto folders = platform::make_xdg_known_folders();
  files::Disk disk;
  std::vector<std::pair<std::string, std::string>> all = {
      {"桌面", wire_of(home() / "Desktop")},     {"下载", wire_of(home() / "Downloads")},
      {"文档", wire_of(home() / "Documents")},   {"图片", wire_of(home() / "Pictures")},
      {"视频", wire_of(home() / "Videos")},
  };
  // Videos unset, or naming a folder that does not exist: four places.
  EXPECT_EQ(places_of(*folders, disk), std::vector(all.begin(), all.begin() + 4));
  auto with_videos = [](const char* rel) {
    auto dirs = FOUR;
    dirs.emplace_back("VIDEOS", rel);
    return dirs;
  };
  user_dirs(with_videos("Gone"));
  EXPECT_EQ(places_of(*folders, disk), std::vector(all.begin(), all.begin() + 4));
  user_dirs(with_videos("Videos"));
  EXPECT_EQ(places_of(*folders, disk), all);

  // A place outside every drive is left out.
  files::DriveMap only_pictures = files::DriveMap::empty();
  only_pictures.map('P', (home() / "Pictures").string());
  auto outside = places_of(*folders, files::Disk(only_pictures));
  ASSERT_EQ(outside.size(), 1u);
  EXPECT_EQ(outside[0], (std::pair<std::string, std::string>{"图片", "P:\\"}));
}

TEST_F(FilePlaces, PlacesOfTheFileManagerAndOfABrowsingDevice) {
  user_dirs(FOUR);
  fs::rename(home() / "Videos", home() / "Videos.away");
  files::DriveMap drives;
  drives.map('D', (home() / "Documents").string());
  drives.map('Z', "/no/such/folder");
  auto desk = make_file_desk(files::Disk(drives), platform::make_xdg_known_folders(), platform::make_gio_trash(),
                             std::make_shared<platform::FakeOpener>(), home() / "cache" / "Kelvornad" / "out");

  // The file manager's page gets host paths, each drive's letter beside its folder.
  json::Value local = local_places(*desk);
  EXPECT_EQ(local["home"], home().string());
  ASSERT_EQ(local["places"].size(), 4u);
  EXPECT_EQ(local["places"][0], (json::Value{{"name", "桌面"}, {"path", (home() / "Desktop").string()}}));
  EXPECT_EQ(local["places"][2], (json::Value{{"name", "文档"}, {"path", (home() / "Documents").string()}}));
  EXPECT_EQ(local["drives"], (json::Value::array({{{"name", "C:"}, {"path", "/"}},
                                                  {{"name", "D:"}, {"path", (home() / "Documents").string()}}})));

  json::Value roots = desk->host->places();
  EXPECT_EQ(roots["home"], wire_of(home()));
  const json::Value& v = roots["volumes"];
  ASSERT_EQ(v.size(), 6u);
  EXPECT_EQ(v[0], (json::Value{{"name", "桌面"}, {"path", wire_of(home() / "Desktop")}, {"total", 0}, {"free", 0},
                               {"kind", "place"}}));
  EXPECT_EQ(v[4]["name"], "C:");
  EXPECT_EQ(v[4]["kind"], "drive");
  EXPECT_GT(v[4]["total"].get<std::uint64_t>(), 0u);
  EXPECT_GT(v[4]["free"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(v[5]["path"], "D:\\");
  fs::rename(home() / "Videos.away", home() / "Videos");
}

TEST_F(FilePlaces, DeletesGoToTheTrash) {
  auto trash = platform::make_gio_trash();
  const fs::path dir = home() / "work";
  fs::create_directories(dir / "folder");
  write_file(dir / "a.txt", "a");
  write_file(dir / "b.txt", "b");
  write_file(dir / "folder" / "inner", "i");

  EXPECT_EQ(recycle_delete(*trash, {(dir / "a.txt").string(), (dir / "folder").string()}), std::nullopt);
  const fs::path bin = home() / "data" / "Trash";
  EXPECT_EQ(read_file(bin / "files" / "a.txt"), "a");
  EXPECT_EQ(read_file(bin / "files" / "folder" / "inner"), "i");
  std::string info = read_file(bin / "info" / "a.txt.trashinfo");
  EXPECT_NE(info.find("[Trash Info]"), std::string::npos);
  EXPECT_NE(info.find("Path=" + (dir / "a.txt").string()), std::string::npos) << info;
  EXPECT_NE(info.find("DeletionDate="), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "a.txt"));

  // The first failure stops with GIO's code; what follows it stays. A
  // device reads the code, the user at this PC the program's words for it.
  std::optional<platform::TrashFailure> missing =
      recycle_delete(*trash, {(dir / "missing").string(), (dir / "b.txt").string()});
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(recycle_failure_text(*missing), "删除失败（0x1）");
  EXPECT_EQ(missing->err, ENOENT);
  EXPECT_EQ(recycle_failure_user_text(*missing).text, "删除失败：找不到这个位置");
  EXPECT_EQ(recycle_failure_user_text(*missing).detail, missing->message + "（0x1）");
  EXPECT_TRUE(fs::exists(dir / "b.txt"));
  EXPECT_EQ(recycle_delete(*trash, {}), std::nullopt);

  // The page tests' seam fails an item as GIO reports that system error: a
  // mount that went away is GIO's "not connected" (0x2d).
  auto faulty = platform::make_gio_trash([&](const std::string& p) { return p == (dir / "b.txt").string() ? ENOTCONN : 0; });
  std::optional<platform::TrashFailure> cut = recycle_delete(*faulty, {(dir / "b.txt").string()});
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(recycle_failure_text(*cut), "删除失败（0x2d）");
  EXPECT_EQ(recycle_failure_user_text(*cut).text, "删除失败：连接已断开");
  EXPECT_TRUE(fs::exists(dir / "b.txt"));
}

TEST_F(FilePlaces, TheTrashNeverFallsBackToDeleting) {
  auto trash = std::make_shared<platform::FakeTrash>();
  const fs::path dir = home() / "kept";
  fs::create_directories(dir);
  write_file(dir / "x", "x");
  write_file(dir / "y", "y");
  trash->failures[(dir / "x").string()] = platform::TrashFailure{42, 0, "no trash here"};
  auto desk = make_file_desk(files::Disk(), platform::make_xdg_known_folders(), trash,
                             std::make_shared<platform::FakeOpener>(), home() / "cache" / "out");
  try {
    local_delete(*desk, {(dir / "x").string(), (dir / "y").string()});
    ADD_FAILURE();
  } catch (const UserError& e) {
    EXPECT_STREQ(e.what(), "删除失败：操作失败");
    EXPECT_EQ(e.detail(), "no trash here（0x2a）");
  }
  EXPECT_EQ(trash->calls(), std::vector<std::string>{(dir / "x").string()});
  EXPECT_TRUE(fs::exists(dir / "x"));
  EXPECT_TRUE(fs::exists(dir / "y"));
  local_delete(*desk, {});
  EXPECT_EQ(trash->calls().size(), 1u);
  // A device's delete goes the same way, and is told GIO's code.
  try {
    desk->host->delete_paths({*files::parse_page_path(wire_of(dir / "x"))});
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "删除失败（0x2a）");
  }
  EXPECT_TRUE(fs::exists(dir / "x"));
}

TEST_F(FilePlaces, PreviewsOfTheHost) {
  const fs::path dir = home() / "pics";
  fs::create_directories(dir);
  test::JpegSpec big;
  big.width = 4000;
  big.height = 3000;
  big.quality = 50;
  auto jpeg = test::make_jpeg(big);
  write_file(dir / "photo.jpg", std::string(jpeg.begin(), jpeg.end()));
  write_file(dir / "notes.txt", "not a picture");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  files::DriveMap drives = files::DriveMap::empty();
  drives.map('P', dir.string());
  drives.map('V', "/dev");
  DesktopHost host(files::Disk(drives), platform::make_xdg_known_folders(), std::make_shared<platform::FakeTrash>());

  auto preview = host.thumbnail({'P', {"photo.jpg"}}, 128);
  ASSERT_TRUE(preview);
  auto size = image::jpeg_size(*preview);
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, 128u);
  EXPECT_EQ(size->height, 96u);
  for (const files::WinPath& p : {files::WinPath{'P', {"notes.txt"}}, files::WinPath{'P', {"pipe"}},
                                  files::WinPath{'V', {"zero"}}, files::WinPath{'P', {"missing"}},
                                  files::WinPath{'Q', {"x"}}}) {
    EXPECT_FALSE(host.thumbnail(p, 128)) << p.wire();
  }
}

}  // namespace
}  // namespace zelto::app
