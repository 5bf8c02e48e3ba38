// Files handed to other programs on a private X server: a file list on the
// clipboard read back by xclip, file lists that xclip puts there read by
// os_clip_files, and a drag out of a window onto a GTK drop target.
#include <gtest/gtest.h>

#include <thread>

#include "app/files/os_files.hpp"
#include "core/files/page_path.hpp"
#include "core/rt/runtime.hpp"
#include "platform/linux/x11_clipboard.hpp"
#include "tests/desktop/support/desktop_session.hpp"
#include "tests/desktop/support/page_fixture.hpp"
#include "tests/desktop/support/x_inspect.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace zelto::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::Daemon;
using test::pump_for;
using test::pump_until;
using test::read_file;
using test::write_file;

const std::string DROP_TARGET = std::string(ZELTO_SOURCE_DIR) + "/tests/desktop/drop_target.py";


// xclip's answer on the private display.
std::string xclip_out(const std::string& target) {
  test::ChildResult r = test::run_child({"/usr/bin/xclip", "-selection", "clipboard", "-o", "-t", target}, 20000ms);
  return r.exit_code == 0 ? r.out : "<xclip failed: " + r.err + ">";
}

// xclip owning the clipboard with `content` under `target` until it is ended.
Daemon xclip_in(const fs::path& file, const std::string& target) {
  Daemon d({"/usr/bin/xclip", "-selection", "clipboard", "-quiet", "-t", target, "-i", file.string()}, -1);
  return d;
}

class OsFiles : public ::testing::Test {
 protected:
  OsFiles() : clipboard(platform::clipboard_thread(nullptr)) {}

  // Waits until os_clip_files (since `since`) gives what `ok` accepts.
  json::Value clip_files(std::uint64_t since, const std::function<bool(const json::Value&)>& ok) {
    json::Value v;
    for (int i = 0; i < 200; ++i) {
      v = os_clip_files(clipboard, files::DriveMap(), since, host_name());
      if (ok(v)) return v;
      std::this_thread::sleep_for(25ms);
    }
    return v;
  }

  test::TempDir dir;
  std::optional<ports::ClipboardHandle> clipboard;
};

TEST_F(OsFiles, CopiedFilesAreAFileListWithoutText) {
  write_file(dir / "a b.txt", "a");
  write_file(dir / "中文.png", "b");
  std::uint64_t seq = os_copy(clipboard, files::DriveMap(), {(dir / "a b.txt").string(), (dir / "中文.png").string()});
  EXPECT_GT(seq, 0u);
  const std::string a = "file://" + (dir.path() / "a%20b.txt").string();
  const std::string b = "file://" + dir.path().string() + "/%E4%B8%AD%E6%96%87.png";
  std::string list;
  for (int i = 0; i < 100 && list != a + "\r\n" + b + "\r\n"; ++i) {
    list = xclip_out("text/uri-list");
    if (list != a + "\r\n" + b + "\r\n") std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(list, a + "\r\n" + b + "\r\n");
  EXPECT_EQ(xclip_out("x-special/gnome-copied-files"), "copy\n" + a + "\n" + b);
  std::string targets = xclip_out("TARGETS");
  EXPECT_NE(targets.find("text/uri-list"), std::string::npos) << targets;
  for (const char* text : {"UTF8_STRING", "STRING", "TEXT", "text/plain"}) {
    EXPECT_EQ(targets.find(text), std::string::npos) << text << " in " << targets;
  }
  EXPECT_NE(xclip_out("UTF8_STRING").find("<xclip failed"), std::string::npos);

  // The own copy is not read back as a paste.
  EXPECT_EQ(os_clip_files(clipboard, files::DriveMap(), seq, host_name()), nullptr);
  // A path that names no place is refused before anything is written.
  EXPECT_THROW(os_copy(clipboard, files::DriveMap(), {"relative/x"}), Error);
  EXPECT_THROW(os_copy(std::nullopt, files::DriveMap(), {(dir / "a b.txt").string()}), Error);
}

TEST_F(OsFiles, FilesOtherProgramsCopied) {
  std::uint64_t seq = os_copy(clipboard, files::DriveMap(), {(dir / "mine.txt").string()});
  ASSERT_GT(seq, 0u);
  // Wait for the write to land before another program takes over.
  ASSERT_TRUE(pump_until([&] { return clipboard->sink().owned_write() == seq; }, 5s));

  write_file(dir / "list", "# from a file manager\r\nfile://" + (dir.path() / "x%20y.txt").string() +
                               "\r\nhttps://example.com/a\r\nfile://elsewhere/z\r\n");
  Daemon other = xclip_in(dir / "list", "text/uri-list");
  json::Value got = clip_files(seq, [](const json::Value& v) { return !v.is_null(); });
  EXPECT_EQ(got, json::Value::array({(dir / "x y.txt").string()}));
  EXPECT_EQ(clipboard->sink().owned_write(), 0u);

  // Only text now: nothing to paste.
  write_file(dir / "text", "just words");
  Daemon text = xclip_in(dir / "text", "UTF8_STRING");
  other.stop();
  EXPECT_EQ(clip_files(seq, [](const json::Value& v) { return v.is_null(); }), nullptr);
  EXPECT_EQ(clip_files(0, [](const json::Value& v) { return v.is_null(); }), nullptr);

  // A file manager's copy form is read as well.
  write_file(dir / "gnome", "copy\nfile://" + (dir.path() / "g.txt").string());
  Daemon gnome = xclip_in(dir / "gnome", "x-special/gnome-copied-files");
  text.stop();
  EXPECT_EQ(clip_files(0, [](const json::Value& v) { return !v.is_null(); }), json::Value::array({(dir / "g.txt").string()}));
}

class Dragging : public ::testing::Test {
 protected:
  void SetUp() override {
    f.open("files", "drop.html");
    f.report(1);
    target = Daemon({"/usr/bin/python3", DROP_TARGET, "800", "100", (dir / "dropped").string(), (dir / "over").string()},
                    -1);
    ASSERT_TRUE(pump_until([] {
      auto w = test::windows_titled("drop target");
      return !w.empty() && test::is_mapped(w[0]);
    }, 20s));
    pump_for(200ms);
  }

  // A test that failed mid-drag leaves no button down for the next.
  void TearDown() override { test::xdotool({"mouseup", "1"}); }

  test::TempDir dir;
  test::PageFixture f;
  Daemon target;
};

TEST_F(Dragging, NothingWhenTheButtonIsUp) {
  std::optional<bool> result;
  f.shell().drag_files("files", {"file:///x"}, [&](bool dragged) { result = dragged; });
  EXPECT_EQ(result, false);  // at once
  f.shell().drag_files("nowhere", {"file:///x"}, [&](bool dragged) { result = dragged; });
  EXPECT_EQ(result, false);
}

TEST_F(Dragging, TheTargetGetsTheFilesBeforeTheReply) {
  const std::vector<std::string> uris = {"file://" + (dir.path() / "a%20b.txt").string(), "file:///tmp/c"};
  test::xdotool({"mousemove", "--sync", "300", "200", "mousedown", "1"});
  pump_for(100ms);
  std::optional<bool> result;
  std::string seen_at_reply;
  f.shell().drag_files("files", uris, [&](bool dragged) {
    result = dragged;
    seen_at_reply = read_file(dir / "dropped");
  });
  EXPECT_FALSE(result);
  for (int x : {320, 400, 600, 820, 860}) {
    test::xdotool({"mousemove", "--sync", std::to_string(x), "180"});
    pump_for(80ms);
  }
  test::xdotool({"mousemove", "--sync", "870", "190"});
  // Released once the target has taken the drag: its answer to a move over
  // it comes here before the release.
  ASSERT_TRUE(pump_until([&] { return fs::exists(dir / "over"); }, 20s)) << "the drag never reached the target";
  test::xdotool({"mouseup", "1"});
  ASSERT_TRUE(pump_until([&] { return result.has_value(); }, 20s));
  EXPECT_EQ(result, true);
  EXPECT_EQ(seen_at_reply, uris[0] + "\n" + uris[1] + "\ndone\n");
}

TEST(OsDrag, OnlyAWindowCanDrag) {
  rt::Runtime runtime(1);
  runtime.start();
  auto ui = std::make_shared<test::TestUiLoop>();
  auto call = net::co_spawn(runtime.executor(), os_drag(ui, nullptr, ipc::Caller{"files", false}, {"file:///x"}),
                            net::use_future);
  try {
    call.get();
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), NOT_A_WINDOW);
  }
  runtime.stop();
  runtime.join();
}

}  // namespace
}  // namespace zelto::app
