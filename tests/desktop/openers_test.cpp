// Handing files to the desktop: xdg-open (a recording stand-in first on
// PATH) and the file manager's ShowItems on the private session bus (a
// recording file manager), with the fallback when no file manager answers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "app/files/file_commands.hpp"
#include "app/files/file_desk.hpp"
#include "core/phone_files/phone_commands.hpp"
#include "core/rt/runtime.hpp"
#include "tests/desktop/support/desktop_session.hpp"
#include "tests/support/fake_phone.hpp"
#include "tests/support/temp_dir.hpp"

namespace zelto::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::DesktopSession;
using test::read_file;
using test::write_file;

const std::string FILE_MANAGER = std::string(ZELTO_SOURCE_DIR) + "/tests/desktop/file_manager1.py";


// The lines a recording file holds once it has `count` of them.
std::vector<std::string> lines_of(const fs::path& file, std::size_t count) {
  // Polls for up to 20 s, rereading the whole file on each pass, and returns whatever lines it
  // holds at the deadline, so a caller's EXPECT shows the shortfall instead of hanging.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  std::vector<std::string> lines;
  while (std::chrono::steady_clock::now() < deadline) {
    lines.clear();
    std::string text = read_file(file);
    std::size_t start = 0;
    // Only newline-terminated lines count, so a line still being appended is skipped until its
    // newline lands: "a\nb" gives just {"a"}.
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.push_back(text.substr(start, nl - start));
    }
    if (lines.size() >= count) return lines;
    std::this_thread::sleep_for(20ms);
  }
  return lines;
}

class Openers : public ::testing::Test {
 protected:
  // PATH is set in this process with setenv, so only children started after this point find the
  // recording script first; an unset PATH falls back to /usr/bin:/bin behind it.
  static void SetUpTestSuite() {
    // The recording xdg-open comes first on PATH for every child started here.
    bin() = DesktopSession::get().home() / "bin";
    fs::create_directories(bin());
    // The script appends all its arguments as one line, so each open shows up as one line of
    // bin/opened.
    write_file(bin() / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + (bin() / "opened").string() + "'\n");
    // Without the execute bit the script could not be run as xdg-open.
    fs::permissions(bin() / "xdg-open", fs::perms::owner_all);
    std::string path = bin().string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    ::setenv("PATH", path.c_str(), 1);
  }
  // A function-local static, so the static suite setup and every test share one path.
  static fs::path& bin() {
    static fs::path b;
    return b;
  }
  // Each test starts with no recordings, so lines_of counts only this test's lines.
  void SetUp() override {
    fs::remove(bin() / "opened");
    fs::remove(bin() / "shown");
  }

  test::TempDir dir;
  std::shared_ptr<FileDesk> desk = make_linux_file_desk(program::process_env(), nullptr);
};

TEST_F(Openers, OpenHandsTheFileToXdgOpen) {
  write_file(dir / "a b.txt", "a");
  local_open(*desk, (dir / "a b.txt").string());
  EXPECT_EQ(lines_of(bin() / "opened", 1), std::vector<std::string>{(dir / "a b.txt").string()});
  local_open(*desk, "relative\\path");  // names no place: nothing is started
  local_open(*desk, (dir / "中文.png").string());
  EXPECT_EQ(lines_of(bin() / "opened", 2).back(), (dir / "中文.png").string());
}

TEST_F(Openers, RevealAsksTheFileManagerAndFallsBackToTheFolder) {
  write_file(dir / "a b.txt", "a");
  {
    // The manager lives only for this block; leaving it stops the process, which leaves no file
    // manager for the fallback check below.
    test::Daemon manager({"/usr/bin/python3", FILE_MANAGER, (bin() / "shown").string(), (dir / "ready").string()}, -1);
    // Waits up to 1000 × 20 ms = 20 s for the script to create its ready file before asking it
    // anything.
    for (int i = 0; i < 1000 && !fs::exists(dir / "ready"); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(fs::exists(dir / "ready"));
    local_reveal(*desk, (dir / "a b.txt").string());
    // The space in the name is sent percent-encoded as %20 inside the file URI.
    EXPECT_EQ(lines_of(bin() / "shown", 1),
              std::vector<std::string>{"ShowItems file://" + (dir / "a%20b.txt").string()});
    // The reveal handled by the manager must not also start the folder fallback.
    EXPECT_FALSE(fs::exists(bin() / "opened"));
  }
  // With no file manager on the bus the folder is opened instead.
  local_reveal(*desk, (dir / "a b.txt").string());
  // The fallback opens the file's parent folder, not the file itself.
  EXPECT_EQ(lines_of(bin() / "opened", 1), std::vector<std::string>{dir.path().string()});
}

TEST_F(Openers, PhoneFilesAreOpenedOncePulled) {
  fs::create_directories(dir / "phone" / "sdcard" / "DCIM");
  write_file(dir / "phone" / "sdcard" / "DCIM" / "a.jpg", "jpeg");
  auto phone = std::make_shared<test::FakePhone>(dir / "phone");
  rt::Runtime runtime(2);
  runtime.start();
  std::shared_ptr<platform::Opener> opener = desk->opener;
  // The coroutine runs on the runtime's executor; use_future lets this thread wait on it with a
  // timeout.
  auto done = net::co_spawn(runtime.executor(),
                            files::phone_open(phone, desk->opened, "p", "/sdcard/DCIM/a.jpg",
                                              [opener](const std::string& p) { opener->open_with_shell(p); }),
                            net::use_future);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  done.get();
  std::vector<std::string> opened = lines_of(bin() / "opened", 1);
  ASSERT_EQ(opened.size(), 1u);
  // The pulled copy lands under the session home's cache folder, keeping the phone file's name and
  // content.
  EXPECT_TRUE(opened[0].starts_with((DesktopSession::get().home() / "cache" / "Kelvornad").string() + "/"))
      << opened[0];
  EXPECT_TRUE(opened[0].ends_with("/a.jpg"));
  EXPECT_EQ(read_file(opened[0]), "jpeg");

  // With the phone disconnected, phone_open ends in an Error instead of a pull.
  phone->connected = false;
  auto failed = net::co_spawn(runtime.executor(),
                              files::phone_open(phone, desk->opened, "p", "/sdcard/DCIM/a.jpg",
                                                [opener](const std::string& p) { opener->open_with_shell(p); }),
                              net::use_future);
  ASSERT_EQ(failed.wait_for(10s), std::future_status::ready);
  EXPECT_THROW(failed.get(), Error);
  // The open is called only after a pull: nothing more was started.
  EXPECT_EQ(lines_of(bin() / "opened", 1).size(), 1u);
  // Stop and then join, so no runtime thread is still running the coroutines when the locals they
  // captured go away.
  runtime.stop();
  runtime.join();
}

}  // namespace
}  // namespace zelto::app
