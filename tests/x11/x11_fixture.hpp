#pragma once
// The X11 clipboard listener on a private Xvfb, with xclip and
// tests/support/x_owner.py (python3-xlib) as outside owners and requestors.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "core/image/png_codec.hpp"
#include "platform/linux/x11_clipboard.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/png_builder.hpp"
#include "tests/support/python_peer.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/xvfb.hpp"

namespace zelto::test {

using namespace zelto::platform;
using namespace zelto::ports;
using namespace std::chrono_literals;

// Errors that reach Xlib's process-wide handler (GTK's, in the program).
inline std::atomic<int> global_x_errors{0};
inline int count_x_error(Display*, XErrorEvent*) {
  ++global_x_errors;
  return 0;
}

class X11ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!x_tools_ready()) GTEST_SKIP() << "Xvfb, xclip or python3-xlib is missing";
    x.emplace();
    XSetErrorHandler(count_x_error);
    global_x_errors = 0;
  }

  void TearDown() override {
    handle.reset();
    EXPECT_EQ(global_x_errors, 0);
  }

  // Owners and requestors here are live programs that a loaded machine may
  // keep waiting for seconds: they get generous steps, and only the tests of
  // silent peers shorten them.
  static ClipboardTimings patient() {
    ClipboardTimings t;
    t.owner_step = 10s;
    t.whole_read = 30s;  // xclip answers two conversions; a loaded machine may take seconds
    t.requestor_silence = 10s;
    return t;
  }

  void start(ClipboardTimings t = patient()) {
    handle = clipboard_thread(
        [this](ClipContent c) {
          std::lock_guard lock(m);
          changes.push_back(std::move(c));
          cv.notify_all();
        },
        ClipboardOptions{x->display(), t});
  }

  std::optional<ClipContent> next_change(std::chrono::milliseconds limit = 60s) {
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, limit, [&] { return taken < changes.size(); })) return std::nullopt;
    return changes[taken++];
  }

  // Nothing (more) is reported within `limit`.
  void expect_no_change(std::chrono::milliseconds limit = 500ms) {
    std::optional<ClipContent> c = next_change(limit);
    EXPECT_FALSE(c) << "reported: " << (c->is_image() ? "<image>" : c->text);
  }

  std::string file_with(const std::string& bytes) {
    const std::string path = (files / ("f" + std::to_string(++file_count))).string();
    write_file(path, bytes);
    return path;
  }
  std::string file_with(const PngBytes& bytes) { return file_with(std::string(bytes.begin(), bytes.end())); }

  // xclip owning CLIPBOARD with the file's bytes under `target`, until it loses it.
  std::unique_ptr<ChildProcess> xclip_in(const std::string& path, const std::string& target = "UTF8_STRING") {
    auto child = std::make_unique<ChildProcess>(
        std::vector<std::string>{XCLIP, "-selection", "clipboard", "-quiet", "-t", target, "-i", path},
        std::vector<std::string>{x->env()});
    return child;
  }

  // What xclip reads from CLIPBOARD under `target`.
  ChildResult xclip_out(const std::string& target = "UTF8_STRING") {
    return run_child({XCLIP, "-selection", "clipboard", "-o", "-t", target, "-display", x->display()}, 30000ms);
  }

  // An x_owner.py owner; returns once it owns CLIPBOARD, or once it printed
  // `ready` when that is given (an owner started with --after-owner).
  std::unique_ptr<ChildProcess> owner(std::vector<std::string> args, const std::string& ready = "owned ") {
    std::vector<std::string> argv = {PYTHON, X_OWNER_SCRIPT, "own", "--display", x->display()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto child = std::make_unique<ChildProcess>(argv);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (child->err_so_far().find(ready) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) throw Error("x_owner never said " + ready + ": " + child->err_so_far());
      std::this_thread::sleep_for(5ms);
    }
    return child;
  }

  ChildResult request(std::vector<std::string> args) {
    std::vector<std::string> argv = {PYTHON, X_OWNER_SCRIPT, "request", "--display", x->display()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_child(argv, 60000ms);
  }

  // Waits until xclip reads `expected` (the write is performed asynchronously).
  void expect_clipboard(const std::string& expected, const std::string& target = "UTF8_STRING") {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::string last;
    while (std::chrono::steady_clock::now() < deadline) {
      ChildResult r = xclip_out(target);
      if (r.exit_code == 0 && r.out == expected) return;
      last = r.out.substr(0, 80) + " / " + r.err;
      std::this_thread::sleep_for(20ms);
    }
    FAIL() << "the clipboard never held the value; last read: " << last;
  }

  std::optional<Xvfb> x;
  TempDir files;
  int file_count = 0;
  std::optional<ClipboardHandle> handle;
  std::mutex m;
  std::condition_variable cv;
  std::vector<ClipContent> changes;
  std::size_t taken = 0;
};

// A PNG of about 6 MiB that does not compress.
inline PngBytes six_mib_png() {
  PngBytes png = pattern_png(1450, 1450, false, 42);
  EXPECT_GT(png.size(), 6u * 1024 * 1024);
  return png;
}

}  // namespace zelto::test
