// The X11 listener's own writes and how it serves them to other programs.
#include "tests/x11/x11_fixture.hpp"

using namespace zelto;
using namespace zelto::platform;
using namespace zelto::ports;
using namespace zelto::test;
using namespace std::chrono_literals;

TEST_F(X11ClipboardTest, OwnWritesAreServedAndNotReported) {
  start();
  const std::uint64_t first = clipboard_write(*handle, ClipWrite::from_text("mine ✓"));
  EXPECT_EQ(first, 1u);
  expect_clipboard("mine ✓");
  expect_clipboard("mine ✓", "text/plain;charset=utf-8");
  ChildResult targets = xclip_out("TARGETS");
  for (const char* t : {"TARGETS", "TIMESTAMP", "UTF8_STRING", "text/plain;charset=utf-8"}) {
    EXPECT_NE(targets.out.find(t), std::string::npos) << targets.out;
  }
  EXPECT_EQ(targets.out.find("image/png"), std::string::npos);
  expect_no_change(400ms);

  // Another program takes the clipboard right after an own write: its copy counts.
  auto between = xclip_in(file_with(std::string("between")));
  ASSERT_EQ(next_change(), ClipContent::from_text("between"));
  // It waits for our window to own the selection, then takes it at once.
  auto theirs = owner({"--target", "UTF8_STRING=theirs", "--after-owner", std::to_string(handle->window())}, "waiting for ");
  clipboard_write(*handle, ClipWrite::from_text("mine again"));
  std::optional<ClipContent> c = next_change();
  ASSERT_TRUE(c) << theirs->err_so_far();
  EXPECT_EQ(*c, ClipContent::from_text("theirs"));
  expect_no_change();
}

TEST_F(X11ClipboardTest, WritesArePerformedInOrder) {
  start();
  std::vector<std::uint64_t> seqs;
  for (const char* t : {"one", "two", "three"}) seqs.push_back(clipboard_write(*handle, ClipWrite::from_text(t)));
  EXPECT_EQ(seqs, (std::vector<std::uint64_t>{1, 2, 3}));
  expect_clipboard("three");

  // Other kinds of value as a list of targets.
  clipboard_write(*handle, ClipWrite::from_targets({{"text/uri-list", {'f', 'i', 'l', 'e', ':', '/', '/', '/', 'a'}}}));
  expect_clipboard("file:///a", "text/uri-list");
  ChildResult targets = xclip_out("TARGETS");
  EXPECT_EQ(targets.out.find("UTF8_STRING"), std::string::npos) << targets.out;
}

TEST_F(X11ClipboardTest, AnImageThatDoesNotDecodeIsNotWritten) {
  start();
  clipboard_write(*handle, ClipWrite::from_text("kept"));
  expect_clipboard("kept");
  EXPECT_GT(clipboard_write(*handle, ClipWrite::from_png(declared_only_png(100000, 100000))), 0u);
  clipboard_write(*handle, ClipWrite::from_png(PngBytes{1, 2, 3}));
  std::this_thread::sleep_for(500ms);  // the listener takes requests within milliseconds
  EXPECT_EQ(xclip_out("UTF8_STRING").out, "kept");
  EXPECT_EQ(xclip_out("TARGETS").out.find("image/png"), std::string::npos);
  // The listener goes on with the next request.
  const PngBytes small = pattern_png(3, 3);
  clipboard_write(*handle, ClipWrite::from_png(small));
  expect_clipboard(std::string(small.begin(), small.end()), "image/png");
}

// Ours goes out by INCR and is read back whole; then another program takes
// the clipboard with another image, which comes in by INCR in its own steps:
// 64 KiB, and 1 KiB, whose thousands of steps each give the owner's answer a
// chance to arrive while the listener is between reading the connection and
// waiting on it. Those thousands of steps take tens of seconds on a loaded
// machine: the whole read's limit, not under test here, is set above that,
// and the wait for the change above the limit.
TEST_F(X11ClipboardTest, SixMibImagesTravelByIncrBothWays) {
  ClipboardTimings t = patient();
  t.whole_read = 150s;
  start(t);
  const PngBytes png = six_mib_png();
  std::uint32_t seed = 43;
  for (const char* step : {"65536", "1024"}) {
    clipboard_write(*handle, ClipWrite::from_png(png));
    expect_clipboard(std::string(png.begin(), png.end()), "image/png");

    const PngBytes other = pattern_png(1450, 1450, false, seed++);
    auto o = owner({"--target-file", "image/png=" + file_with(other), "--chunk", step});
    std::optional<ClipContent> c = next_change(t.whole_read + 30s);
    ASSERT_TRUE(c) << step << "-byte steps";
    EXPECT_TRUE(*c == ClipContent::from_png(other)) << step << "-byte steps";
  }
}

TEST_F(X11ClipboardTest, RequestorsThatVanishOrHangDoNotStopTheServing) {
  ClipboardTimings t = patient();
  t.requestor_silence = 3s;  // the hanging transfer lives on while another requestor is served
  start(t);
  const PngBytes png = six_mib_png();
  clipboard_write(*handle, ClipWrite::from_png(png));
  expect_clipboard(std::string(png.begin(), png.end()), "image/png");

  ChildResult vanished = request({"--target", "image/png", "--vanish-after", "2", "--timeout", "120"});
  EXPECT_EQ(vanished.exit_code, 0) << vanished.err;
  EXPECT_NE(vanished.err.find("vanished after 2 chunks"), std::string::npos) << vanished.err;

  // One requestor stops taking chunks while another reads the whole image.
  ChildProcess hanging({PYTHON, X_OWNER_SCRIPT, "request", "--display", x->display(), "--target", "image/png",
                        "--hang-after", "1", "--timeout", "120"});
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (hanging.err_so_far().find("hanging after 1 chunks") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << hanging.err_so_far();
    std::this_thread::sleep_for(10ms);
  }
  const std::string out = (files / "read.png").string();
  ChildResult full = request({"--target", "image/png", "--out", out, "--timeout", "120"});
  EXPECT_EQ(full.exit_code, 0) << full.err;
  const std::string got = read_file(out);
  EXPECT_TRUE(got == std::string(png.begin(), png.end())) << got.size() << " bytes read of " << png.size();

  // After the silent one has been dropped, the image is still served in full.
  std::this_thread::sleep_for(3500ms);
  expect_clipboard(std::string(png.begin(), png.end()), "image/png");
}
