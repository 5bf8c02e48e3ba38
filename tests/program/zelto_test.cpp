// The whole program on port 53317: started with its own data folder, paired by
// QR with the independent Python peer, and delivering a new screenshot that it
// queued while the phone was away.
#include <csignal>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "core/json/reader.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/program_place.hpp"
#include "tests/support/python_peer.hpp"
#include "tests/support/temp_dir.hpp"

using namespace zelto;
using namespace zelto::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A small valid PNG (1x1, one red pixel).
const unsigned char kPng[] = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
                              0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00,
                              0x00, 0x90, 0x77, 0x53, 0xde, 0x00, 0x00, 0x00, 0x0c, 0x49, 0x44, 0x41, 0x54, 0x08,
                              0xd7, 0x63, 0xf8, 0xcf, 0xc0, 0x00, 0x00, 0x03, 0x01, 0x01, 0x00, 0x18, 0xdd, 0x8d,
                              0xb0, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

}  // namespace

TEST(Program, PairsByQrAndDeliversAQueuedScreenshot) {
  if (!python_peer_ready()) GTEST_SKIP() << "python3-cryptography is not installed";
  TempDir t;
  const fs::path data = t / "data", home = t / "home", shots = home / "Pictures" / "Screenshots", inbox = t / "inbox";
  fs::create_directories(shots);
  fs::create_directories(inbox);
  fs::create_directories(t / "run");
  const std::string identity = (t / "phone.json").string();

  ChildProcess zelto({program_binary(), "--data", data.string()},
                     {"ZORVIK_PRINT_PAIR_URI=1", "USERPROFILE=" + home.string(), "HOME=" + home.string(),
                      "XDG_RUNTIME_DIR=" + (t / "run").string(), "DISPLAY=", "WAYLAND_DISPLAY="});
  const std::string uri = wait_for_line(zelto, "[pair] uri ", 30000ms);
  ASSERT_EQ(uri.rfind("kelvornad://pair?v=1&h=", 0), 0u) << uri;

  // Pair over loopback only, whatever addresses the link lists.
  ChildResult paired = run_child({PYTHON, PEER_SCRIPT, "pair", "--uri", uri, "--identity", identity, "--host", "127.0.0.1",
                                  "--port", "53317", "--timeout", "20"},
                                 60000ms);
  ASSERT_EQ(paired.exit_code, 0) << paired.out << paired.err << zelto.err_so_far();
  json::Value stored = json::parse(test::read_file(data / "config.json"));
  ASSERT_EQ(stored["peers"].size(), 1u);

  // A first session, then the phone goes away.
  ChildResult first = run_child({PYTHON, PEER_SCRIPT, "session", "--identity", identity, "--port", "53317", "--ping",
                                 "--files", "0", "--timeout", "20"},
                                60000ms);
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;

  // A new screenshot while the phone is away is queued for it.
  test::write_file(shots / "Screenshot 2026-12-13.png", std::string(reinterpret_cast<const char*>(kPng), sizeof kPng));
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (test::read_file(data / "send-queue.json").find("Screenshot 2026-12-13.png") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the screenshot was never queued\n" << zelto.err_so_far();
    std::this_thread::sleep_for(100ms);
  }

  // Back again: the queued file arrives, with the album.
  ChildResult second = run_child({PYTHON, PEER_SCRIPT, "session", "--identity", identity, "--port", "53317", "--receive-files",
                                  inbox.string(), "--files", "1", "--timeout", "30"},
                                 60000ms);
  ASSERT_EQ(second.exit_code, 0) << second.out << second.err << zelto.err_so_far();
  EXPECT_NE(second.out.find("\"album\": \"Zelto\""), std::string::npos) << second.out;
  EXPECT_EQ(test::read_file(inbox / "Screenshot 2026-12-13.png"),
            std::string(reinterpret_cast<const char*>(kPng), sizeof kPng));

  zelto.signal(SIGTERM);
  ChildResult ended = zelto.wait(20000ms);
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  // The pairing URI carries a live token: it went to standard error, never into app.log.
  EXPECT_EQ(test::read_file(data / "app.log").find("kelvornad://"), std::string::npos);
  EXPECT_NE(test::read_file(data / "app.log").find("[app] engine started, port 53317"), std::string::npos);

  // Keys, logs, the queue and the snippets are the user's alone.
  EXPECT_EQ(fs::status(data).permissions() & fs::perms::all, fs::perms::owner_all);
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(data)) {
    const fs::perms perms = entry.symlink_status().permissions() & fs::perms::all;
    if (entry.is_directory()) {
      EXPECT_EQ(perms, fs::perms::owner_all) << entry.path();
    } else {
      EXPECT_EQ(perms, fs::perms::owner_read | fs::perms::owner_write) << entry.path();
      ++files;
    }
  }
  // snippets.json is written at the first save, which this run has none of
  // (the store's own test checks its mode).
  for (const char* name : {"config.json", "app.log", "send-queue.json"}) EXPECT_TRUE(fs::exists(data / name)) << name;
  EXPECT_GE(files, 3u);
}
