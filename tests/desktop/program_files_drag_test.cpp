// The whole program's file-manager window under the private X server, driven
// with a real pointer: a PC row dragged past the window's edge lands in another
// program as a file URI, and one dragged onto a folder of the paired phone
// becomes an upload that the serving test phone receives.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "tests/desktop/support/desktop_session.hpp"
#include "tests/desktop/support/x_inspect.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/program_place.hpp"
#include "tests/support/temp_dir.hpp"

using namespace zelto;
using namespace zelto::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const char* const TESTPEER = testpeer_binary();
const std::string DROP_TARGET = std::string(ZELTO_SOURCE_DIR) + "/tests/desktop/drop_target.py";

// Colours the page gives its row icons and the drag label.
constexpr std::uint32_t DOC_ICON = 0x4a8ef2, FOLDER_ICON = 0xf2b84b, DRAG_LABEL = 0xff6b8e;

std::string file_uri(const fs::path& p) {
  std::string out = "file://";
  for (char c : p.string()) out += c == ' ' ? std::string("%20") : std::string(1, c);
  return out;
}

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

void move_to(int x, int y) { xdotool({"mousemove", "--sync", std::to_string(x), std::to_string(y)}); }

class FilesWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const fs::path& d : {home / "Downloads", home / ".config", phone / "sdcard" / "Inbox"}) fs::create_directories(d);
    write_file(home / ".config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
    write_file(file, "dragged out and up");

    zelto = std::make_unique<ChildProcess>(
        std::vector<std::string>{program_binary(), "--data", place.data.string(), "--files"},
        place.env({"ZORVIK_PRINT_PAIR_URI=1", "WEBKIT_DISABLE_COMPOSITING_MODE=1"}));
    const std::string uri = wait_for_line(*zelto, "[pair] uri ", 60000ms);
    const std::string identity = (t / "phone.json").string();
    ChildResult paired = run_child({TESTPEER, "pair", "--uri", uri, "--identity", identity, "--host", "127.0.0.1",
                                    "--port", "53317", "--name", "Test Phone", "--timeout", "30000"},
                                   60s);
    ASSERT_EQ(paired.exit_code, 0) << paired.out << paired.err << zelto->err_so_far();
    server = std::make_unique<ChildProcess>(std::vector<std::string>{
        TESTPEER, "serve-phone", "--root", phone.string(), "--identity", identity, "--timeout", "600000"});

    ASSERT_TRUE(pump_until(
        [&] {
          for (unsigned long w : windows_titled("Zelto 文件管理"))
            if (is_mapped(w)) return (window = w) != 0;
          return false;
        },
        60s))
        << zelto->err_so_far();
    origin = window_origin(window);
    const Size size = window_size(window);
    ASSERT_GT(size.width, 600);
    // Both panes listed: the PC's 下载 with its one text file on the left,
    // the phone's storage with its one folder on the right.
    const bool listed = pump_until(
        [&] {
          doc = find_block(window, DOC_ICON, 8, 8, {0, 0, size.width / 2, size.height});
          folder = find_block(window, FOLDER_ICON, 8, 8, {size.width / 2, 0, size.width / 2, size.height});
          return doc && folder;
        },
        90s);
    save_screenshot(window, fs::path(ZELTO_BINARY_DIR) / "program-files-drag.png");
    ASSERT_TRUE(listed) << "the panes never showed the PC file and the phone folder\n"
                        << zelto->err_so_far() << server->out_so_far() << server->err_so_far();
    bottom = origin.y + size.height;

    target = Daemon({"/usr/bin/python3", DROP_TARGET, "100", std::to_string(bottom + 60), (t / "dropped").string(),
                     (t / "over").string()},
                    -1);
    ASSERT_TRUE(pump_until(
        [] {
          auto w = windows_titled("drop target");
          return !w.empty() && is_mapped(w[0]);
        },
        30s));
  }

  void TearDown() override {
    xdotool({"mouseup", "1"});
    if (server) server->signal(SIGTERM);
    if (zelto) {
      zelto->signal(SIGTERM);
      ChildResult end = zelto->wait(30s);
      EXPECT_EQ(end.exit_code, 0) << end.err;
    }
  }

  // Presses on the PC row's icon and moves far enough for the page to start
  // its drag.
  void press_on_the_pc_row() {
    const int x = origin.x + doc->x, y = origin.y + doc->y;
    move_to(x, y);
    xdotool({"mousedown", "1"});
    for (int step = 1; step <= 4; ++step) {
      move_to(x + 3 * step, y + step);
      pump_for(60ms);
    }
  }

  ProgramPlace place;
  const TempDir& t = place.t;
  fs::path home = place.home, phone = t / "phone";
  fs::path file = home / "Downloads" / "drag me.txt";
  std::unique_ptr<ChildProcess> zelto, server;
  unsigned long window = 0;
  Point origin;
  int bottom = 0;
  std::optional<Point> doc, folder;
  Daemon target;
};

}  // namespace

TEST_F(FilesWindow, ARowDraggedOutReachesAnotherProgramAndOneDroppedOnThePhoneFolderGoesUp) {
  // Out past the bottom edge: the program's own drag carries the file to the
  // other program's window below.
  press_on_the_pc_row();
  const int tx = 200, ty = bottom + 160;
  move_to(origin.x + doc->x + 12, bottom + 5);
  bool over = false;
  for (int step = 1; step <= 120 && !over; ++step) {
    move_to(tx + step % 2, bottom + 5 + (ty - bottom - 5) * std::min(step, 8) / 8);
    over = pump_until([&] { return present(t / "over"); }, 250ms);
  }
  // Released at once: the target's answer taking the drop reached the
  // program before the target said so, and comes before the release.
  ASSERT_TRUE(over) << "no drag reached the other program\n" << zelto->err_so_far();
  xdotool({"mouseup", "1"});
  ASSERT_TRUE(pump_until(
      [&] { return present(t / "dropped") && read_file(t / "dropped").find("done\n") != std::string::npos; }, 30s))
      << zelto->err_so_far();
  EXPECT_EQ(read_file(t / "dropped"), file_uri(file) + "\ndone\n");

  // Inside the window onto the phone's folder row: the label shows by the
  // pointer, and the release uploads the file into that folder.
  press_on_the_pc_row();
  const int fx = origin.x + folder->x, fy = origin.y + folder->y;
  const int sx = origin.x + doc->x + 12, sy = origin.y + doc->y + 4;
  for (int step = 1; step <= 8; ++step) {
    move_to(sx + (fx - sx) * step / 8, sy + (fy - sy) * step / 8);
    pump_for(60ms);
  }
  const Area by_pointer{fx - origin.x + 10, fy - origin.y + 6, 40, 30};
  bool labelled = false;
  for (int jiggle = 0; jiggle < 60 && !labelled; ++jiggle) {
    move_to(fx + jiggle % 2, fy);
    labelled = pump_until([&] { return find_block(window, DRAG_LABEL, 5, 5, by_pointer).has_value(); }, 500ms);
  }
  save_screenshot(window, fs::path(ZELTO_BINARY_DIR) / "program-files-drag-label.png");
  ASSERT_TRUE(labelled) << "the drag label never followed the pointer onto the phone folder";
  xdotool({"mouseup", "1"});

  const fs::path landed = phone / "sdcard" / "Inbox" / "drag me.txt";
  ASSERT_TRUE(pump_until(
      [&] { return server->out_so_far().find("received /sdcard/Inbox/drag me.txt\n") != std::string::npos; }, 60s))
      << server->out_so_far() << zelto->err_so_far();
  EXPECT_EQ(read_file(landed), "dragged out and up");
  EXPECT_EQ(read_file(file), "dragged out and up") << "an upload copies";
}
