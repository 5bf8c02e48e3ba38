// The X11 clipboard listener against outside clients on a private Xvfb:
// xclip and tests/support/x_owner.py (python3-xlib) as owners and requestors.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "core/image/png_codec.hpp"
#include "platform/clipboard.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/png_builder.hpp"
#include "tests/support/python_peer.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/xvfb.hpp"

using namespace zelto;
using namespace zelto::platform;
using namespace zelto::test;
using namespace std::chrono_literals;

namespace {

// Errors that reach Xlib's process-wide handler (GTK's, in the program).
std::atomic<int> global_x_errors{0};
// Counts errors instead of leaving them to Xlib's default handler, which ends the process; Xlib
// ignores the return value.
int count_x_error(Display*, XErrorEvent*) {
  ++global_x_errors;
  return 0;
}

// Runs the listener against its own Xvfb and gathers each reported change under m, so a test can
// wait for changes one at a time.
class X11ClipboardTest : public ::testing::Test {
 protected:
  // Skips before anything is started when a tool is missing. The handler is set and the count
  // reset for each test, since both are process-wide.
  void SetUp() override {
    if (!x_tools_ready()) GTEST_SKIP() << "Xvfb, xclip or python3-xlib is missing";
    x.emplace();
    XSetErrorHandler(count_x_error);
    global_x_errors = 0;
  }

  // The handle is dropped before the count is read, and any X error counted during the test fails
  // it.
  void TearDown() override {
    handle.reset();
    EXPECT_EQ(global_x_errors, 0);
  }

  // The timings start() uses unless a test passes its own. Later waits are set above them: 800 ms
  // of quiet covers the 300 ms owner step, and an 800 ms sleep covers the 600 ms requestor
  // silence.
  static ClipboardTimings quick() {
    ClipboardTimings t;
    t.owner_step = 300ms;
    t.requestor_silence = 600ms;
    return t;
  }

  void start(ClipboardTimings t = quick()) {
    handle = clipboard_thread(
        [this](ClipContent c) {
          // Runs on the listener's side; the lock and notify hand each change to next_change on
          // the test's thread.
          std::lock_guard lock(m);
          changes.push_back(std::move(c));
          cv.notify_all();
        },
        ClipboardOptions{x->display(), t});
  }

  std::optional<ClipContent> next_change(std::chrono::milliseconds limit = 5000ms) {
    std::unique_lock lock(m);
    // Changes stay in the vector and taken counts those handed out, so each is returned once, in
    // order. The predicate also covers a change that arrived before the wait began, and a timeout
    // gives nullopt.
    if (!cv.wait_for(lock, limit, [&] { return taken < changes.size(); })) return std::nullopt;
    return changes[taken++];
  }

  // Nothing (more) is reported within `limit`.
  void expect_no_change(std::chrono::milliseconds limit = 500ms) {
    std::optional<ClipContent> c = next_change(limit);
    // The failure message is built only when the check fails, that is only when c holds a value,
    // so the dereference is reached only then.
    EXPECT_FALSE(c) << "reported: " << (c->is_image() ? "<image>" : c->text);
  }

  std::string file_with(const std::string& bytes) {
    // Names run f1, f2 and so on from the count, so each call writes a fresh file in the test's
    // folder.
    const std::string path = (files / ("f" + std::to_string(++file_count))).string();
    write_file(path, bytes);
    return path;
  }
  std::string file_with(const PngBytes& bytes) { return file_with(std::string(bytes.begin(), bytes.end())); }

  // xclip owning CLIPBOARD with the file's bytes under `target`, until it loses it.
  std::unique_ptr<ChildProcess> xclip_in(const std::string& path, const std::string& target = "UTF8_STRING") {
    // -quiet keeps xclip in the foreground, so the child lives on while it owns CLIPBOARD.
    auto child = std::make_unique<ChildProcess>(
        std::vector<std::string>{XCLIP, "-selection", "clipboard", "-quiet", "-t", target, "-i", path},
        std::vector<std::string>{x->env()});
    return child;
  }

  // What xclip reads from CLIPBOARD under `target`.
  ChildResult xclip_out(const std::string& target = "UTF8_STRING") {
    // Runs xclip to the end, for up to 30 s, and returns its output with the exit code.
    return run_child({XCLIP, "-selection", "clipboard", "-o", "-t", target, "-display", x->display()}, 30000ms);
  }

  // An x_owner.py owner; returns once it owns CLIPBOARD.
  std::unique_ptr<ChildProcess> owner(std::vector<std::string> args) {
    std::vector<std::string> argv = {PYTHON, X_OWNER_SCRIPT, "own", "--display", x->display()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto child = std::make_unique<ChildProcess>(argv);
    // Polls stderr every 5 ms for "owned " and, after 20 s, throws with all stderr so far, so a
    // test goes on only once the owner holds the selection.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (child->err_so_far().find("owned ") == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) throw Error("x_owner never owned: " + child->err_so_far());
      std::this_thread::sleep_for(5ms);
    }
    return child;
  }

  ChildResult request(std::vector<std::string> args) {
    std::vector<std::string> argv = {PYTHON, X_OWNER_SCRIPT, "request", "--display", x->display()};
    argv.insert(argv.end(), args.begin(), args.end());
    // The same script as a requestor, given up to 60 s, since some reads fetch a 6 MiB image in
    // chunks.
    return run_child(argv, 60000ms);
  }

  // Waits until xclip reads `expected` (the write is performed asynchronously).
  void expect_clipboard(const std::string& expected, const std::string& target = "UTF8_STRING") {
    // Writes reach the clipboard after clipboard_write returns, so this rereads every 20 ms for up
    // to 10 s and needs a clean exit and the exact bytes. The last read, cut to 80 characters,
    // goes into the failure along with stderr.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::string last;
    while (std::chrono::steady_clock::now() < deadline) {
      ChildResult r = xclip_out(target);
      if (r.exit_code == 0 && r.out == expected) return;
      last = r.out.substr(0, 80) + " / " + r.err;
      std::this_thread::sleep_for(20ms);
    }
    FAIL() << "the clipboard never held the value; last read: " << last;
  }

  // Optional, so the Xvfb is started only after the skip check.
  std::optional<Xvfb> x;
  TempDir files;
  int file_count = 0;
  // Empty until start(), and TearDown resets it.
  std::optional<ClipboardHandle> handle;
  // m guards changes and taken, which both the callback and the test touch.
  std::mutex m;
  std::condition_variable cv;
  std::vector<ClipContent> changes;
  std::size_t taken = 0;
};

// A PNG of about 6 MiB that does not compress.
PngBytes six_mib_png() {
  // 1450 by 1450 pixels; the check makes sure it really exceeds 6 MiB, that is 6,291,456 bytes.
  PngBytes png = pattern_png(1450, 1450, false, 42);
  EXPECT_GT(png.size(), 6u * 1024 * 1024);
  return png;
}

}  // namespace

TEST_F(X11ClipboardTest, AnXclipTextIsReportedOnce) {
  start();
  auto xclip = xclip_in(file_with(std::string("hello from xclip")));
  std::optional<ClipContent> c = next_change();
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, ClipContent::from_text("hello from xclip"));
  // A second report of the same copy would show up here.
  expect_no_change();
}

TEST_F(X11ClipboardTest, OnlyTheLastOwnerOfABurstIsReported) {
  start();
  // The owner takes the clipboard three times in a row, and only its last value, "burst #3", may
  // be reported.
  auto burst = owner({"--target", "UTF8_STRING=burst", "--burst", "3"});
  std::optional<ClipContent> c = next_change();
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, ClipContent::from_text("burst #3"));
  expect_no_change();
}

TEST_F(X11ClipboardTest, WhatIsReadFromAnOwner) {
  start();
  const PngBytes png = pattern_png(20, 10, true);
  const std::string png_path = file_with(png);
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::optional<ClipContent> reported;
  };
  // Text wins over an image when both are offered, and the password hint hides the copy. Text is
  // cut at its first NUL and dropped when nothing is left. 1,048,576 bytes is the largest text
  // taken; one more byte and nothing is reported.
  const std::vector<Case> cases = {
      {"text and an image: the text", {"--target", "UTF8_STRING=both", "--target-file", "image/png=" + png_path},
       ClipContent::from_text("both")},
      {"an image alone", {"--target-file", "image/png=" + png_path}, ClipContent::from_png(png)},
      {"text with the password hint", {"--target", "UTF8_STRING=secret", "--target", "x-kde-passwordManagerHint=secret"},
       std::nullopt},
      {"text/plain;charset=utf-8 alone", {"--target", "text/plain;charset=utf-8=plain"},
       ClipContent::from_text("plain")},
      {"invalid UTF-8 is repaired", {"--target-file", "UTF8_STRING=" + file_with(std::string("a\xff" "b"))},
       ClipContent::from_text("a\xef\xbf\xbd" "b")},
      {"cut at the first NUL", {"--target-file", "UTF8_STRING=" + file_with(std::string("ab\0cd", 5))},
       ClipContent::from_text("ab")},
      {"empty after the cut", {"--target-file", "UTF8_STRING=" + file_with(std::string("\0xyz", 4))}, std::nullopt},
      {"text of 1,048,576 bytes by INCR",
       {"--target-file", "UTF8_STRING=" + file_with(std::string(1'048'576, 'k'))},
       ClipContent::from_text(std::string(1'048'576, 'k'))},
      {"text of 1,048,577 bytes", {"--target-file", "UTF8_STRING=" + file_with(std::string(1'048'577, 'k'))},
       std::nullopt},
      {"only a target we do not take", {"--target", "STRING=latin"}, std::nullopt},
  };
  for (const Case& c : cases) {
    // Each new owner takes the clipboard from the one before, whose child is dropped at the end of
    // its turn.
    auto o = owner(c.args);
    if (c.reported) {
      std::optional<ClipContent> got = next_change();
      ASSERT_TRUE(got) << c.what;
      EXPECT_TRUE(*got == *c.reported) << c.what << ": " << (got->is_image() ? "<image>" : got->text.substr(0, 40));
    }
    // A case that expects nothing waits longer, 600 ms, so a late report is caught.
    expect_no_change(c.reported ? 300ms : 600ms);
  }
}

TEST_F(X11ClipboardTest, OwnWritesAreServedAndNotReported) {
  start();
  // Writes are numbered from 1.
  const std::uint64_t first = clipboard_write(*handle, ClipWrite::from_text("mine ✓"));
  EXPECT_EQ(first, 1u);
  expect_clipboard("mine ✓");
  expect_clipboard("mine ✓", "text/plain;charset=utf-8");
  ChildResult targets = xclip_out("TARGETS");
  // A text write offers both text targets plus TARGETS and TIMESTAMP, and no image target.
  for (const char* t : {"TARGETS", "TIMESTAMP", "UTF8_STRING", "text/plain;charset=utf-8"}) {
    EXPECT_NE(targets.out.find(t), std::string::npos) << targets.out;
  }
  EXPECT_EQ(targets.out.find("image/png"), std::string::npos);
  // The listener's own write must not come back as a change.
  expect_no_change(400ms);

  // Another program takes the clipboard right after an own write: its copy counts.
  auto between = xclip_in(file_with(std::string("between")));
  ASSERT_EQ(next_change(), ClipContent::from_text("between"));
  // This owner waits for the listener's window to own CLIPBOARD and then takes it, so its copy
  // lands right after the next own write.
  auto theirs = std::make_unique<ChildProcess>(std::vector<std::string>{
      PYTHON, X_OWNER_SCRIPT, "own", "--display", x->display(), "--target", "UTF8_STRING=theirs", "--after-owner",
      std::to_string(handle->window())});
  std::this_thread::sleep_for(300ms);  // it is waiting for our window to own the selection
  clipboard_write(*handle, ClipWrite::from_text("mine again"));
  std::optional<ClipContent> c = next_change();
  ASSERT_TRUE(c) << theirs->err_so_far();
  // The change after "mine again" is theirs, not the listener's own write.
  EXPECT_EQ(*c, ClipContent::from_text("theirs"));
  expect_no_change();
}

TEST_F(X11ClipboardTest, WritesArePerformedInOrder) {
  start();
  std::vector<std::uint64_t> seqs;
  // The numbers follow the call order, and the last write is the one that stays.
  for (const char* t : {"one", "two", "three"}) seqs.push_back(clipboard_write(*handle, ClipWrite::from_text(t)));
  EXPECT_EQ(seqs, (std::vector<std::uint64_t>{1, 2, 3}));
  expect_clipboard("three");

  // Other kinds of value as a list of targets.
  clipboard_write(*handle, ClipWrite::from_targets({{"text/uri-list", {'f', 'i', 'l', 'e', ':', '/', '/', '/', 'a'}}}));
  expect_clipboard("file:///a", "text/uri-list");
  // A targets write offers only the targets it was given, so the earlier text targets are gone.
  ChildResult targets = xclip_out("TARGETS");
  EXPECT_EQ(targets.out.find("UTF8_STRING"), std::string::npos) << targets.out;
}

TEST_F(X11ClipboardTest, AnImageThatDoesNotDecodeIsNotWritten) {
  start();
  clipboard_write(*handle, ClipWrite::from_text("kept"));
  expect_clipboard("kept");
  // A PNG that declares a huge size and bytes that are not a PNG are both refused. A number is
  // still returned, but the clipboard keeps "kept" and gains no image target.
  EXPECT_GT(clipboard_write(*handle, ClipWrite::from_png(declared_only_png(100000, 100000))), 0u);
  clipboard_write(*handle, ClipWrite::from_png(PngBytes{1, 2, 3}));
  std::this_thread::sleep_for(500ms);  // the listener takes requests within milliseconds
  EXPECT_EQ(xclip_out("UTF8_STRING").out, "kept");
  EXPECT_EQ(xclip_out("TARGETS").out.find("image/png"), std::string::npos);
  // The listener goes on with the next request.
  const PngBytes small = pattern_png(3, 3);
  // After the refusals, a valid 3 by 3 image is served byte for byte.
  clipboard_write(*handle, ClipWrite::from_png(small));
  expect_clipboard(std::string(small.begin(), small.end()), "image/png");
}

TEST_F(X11ClipboardTest, SixMibImagesTravelByIncrBothWays) {
  start();
  const PngBytes png = six_mib_png();
  // The large image is served to xclip in full; then one from an outside owner is read, with a 20
  // s wait.
  clipboard_write(*handle, ClipWrite::from_png(png));
  expect_clipboard(std::string(png.begin(), png.end()), "image/png");

  PngBytes other = pattern_png(1450, 1450, false, 43);
  auto o = owner({"--target-file", "image/png=" + file_with(other)});
  std::optional<ClipContent> c = next_change(20000ms);
  ASSERT_TRUE(c);
  EXPECT_TRUE(*c == ClipContent::from_png(other));
}

TEST_F(X11ClipboardTest, AStalledOwnerCostsOnlyItsOwnChange) {
  start();
  for (const char* how : {"--stall", "--stall-data"}) {
    auto stuck = owner({"--target", "UTF8_STRING=never", how});
    // Nothing may be reported for the stalled owner, yet the next copy, from xclip, must still be.
    expect_no_change(800ms);
    auto xclip = xclip_in(file_with(std::string("after ") + how));
    std::optional<ClipContent> c = next_change();
    ASSERT_TRUE(c) << how;
    EXPECT_EQ(*c, ClipContent::from_text(std::string("after ") + how));
  }
}

TEST_F(X11ClipboardTest, RequestorsThatVanishOrHangDoNotStopTheServing) {
  start();
  const PngBytes png = six_mib_png();
  clipboard_write(*handle, ClipWrite::from_png(png));
  expect_clipboard(std::string(png.begin(), png.end()), "image/png");

  // A requestor that disappears after two chunks must not leave the serving stuck.
  ChildResult vanished = request({"--target", "image/png", "--vanish-after", "2"});
  EXPECT_EQ(vanished.exit_code, 0) << vanished.err;
  EXPECT_NE(vanished.err.find("vanished after 2 chunks"), std::string::npos) << vanished.err;

  // One requestor stops taking chunks while another reads the whole image.
  ChildProcess hanging({PYTHON, X_OWNER_SCRIPT, "request", "--display", x->display(), "--target", "image/png",
                        "--hang-after", "1", "--timeout", "30"});
  // The hanging requestor gets 200 ms to start its transfer before the full read runs alongside
  // it.
  std::this_thread::sleep_for(200ms);
  const std::string out = (files / "read.png").string();
  ChildResult full = request({"--target", "image/png", "--out", out});
  EXPECT_EQ(full.exit_code, 0) << full.err;
  EXPECT_EQ(read_file(out), std::string(png.begin(), png.end()));
  EXPECT_NE(hanging.err_so_far().find("hanging after 1 chunks"), std::string::npos) << hanging.err_so_far();

  // After the silent one has been dropped, the image is still served in full.
  std::this_thread::sleep_for(800ms);
  // The 800 ms sleep is longer than the 600 ms requestor_silence of quick().
  expect_clipboard(std::string(png.begin(), png.end()), "image/png");
}

TEST(X11ClipboardStart, WithoutAUsableDisplayThereIsNoListener) {
  // Display ":64999" cannot be opened, so clipboard_thread throws ClipboardUnavailable; the second
  // call checks that the message names the display.
  EXPECT_THROW(clipboard_thread([](ClipContent) {}, ClipboardOptions{":64999", {}}), ClipboardUnavailable);
  try {
    clipboard_thread([](ClipContent) {}, ClipboardOptions{":64999", {}});
  } catch (const ClipboardUnavailable& e) {
    EXPECT_STREQ(e.what(), "cannot open display :64999");
  }
}
