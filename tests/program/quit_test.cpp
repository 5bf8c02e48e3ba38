// The whole program on port 53317 told to stop while a phone sends it a file:
// it ends promptly with status 0 and leaves no cut-off file under the name
// the file was being received as.
#include <csignal>
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/child_process.hpp"
#include "tests/support/peer/peer_pairing.hpp"
#include "tests/support/peer/scripted_peer.hpp"
#include "tests/support/program_place.hpp"
#include "tests/support/temp_dir.hpp"

using namespace zelto;
using namespace zelto::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr std::uint16_t PORT = 53317;

}  // namespace

TEST(Program, QuitDeletesAFileStillBeingReceived) {
  TempDir t;
  const fs::path data = t / "data", home = t / "home", inbox = home / "Downloads" / "Kelvornad";
  fs::create_directories(home);
  fs::create_directories(t / "run");
  ChildProcess zelto({program_binary(), "--data", data.string()},
                     {"ZORVIK_PRINT_PAIR_URI=1", "USERPROFILE=" + home.string(), "HOME=" + home.string(),
                      "XDG_RUNTIME_DIR=" + (t / "run").string(), "DISPLAY=", "WAYLAND_DISPLAY="});
  const PairingUri link = parse_pairing_uri(wait_for_line(zelto, "[pair] uri ", 30000ms));

  ScriptedPeer phone(PeerIdentity::fresh("Pixel"));
  phone.connect(PORT);
  PairingRequester requester(phone);
  ASSERT_TRUE(requester.pair_qr(link.token)) << zelto.err_so_far();
  phone.expect_closed();
  phone.connect(PORT);
  phone.client_handshake();

  // 5 MiB of a 64 MiB file, and then nothing more.
  phone.send(json::Value{{"t", "file.offer"}, {"id", "movie"}, {"name", "movie.mp4"}, {"size", 64 << 20}});
  phone.wait_for("file.accept");
  for (std::uint64_t seq = 0; seq < 20; ++seq) {
    phone.send(json::Value{{"t", "chunk"}, {"id", "movie"}, {"seq", seq}}, crypto::Bytes(262144, 'm'));
  }
  phone.send(json::Value{{"t", "ping"}});
  phone.wait_for("pong");
  ASSERT_TRUE(fs::exists(inbox / "movie.mp4"));

  const auto asked = std::chrono::steady_clock::now();
  zelto.signal(SIGTERM);
  ChildResult ended = zelto.wait(20000ms);
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  EXPECT_LT(took, 3000ms);  // well under a second unloaded; sanitizers and a busy machine get room
  EXPECT_FALSE(fs::exists(inbox / "movie.mp4"));
  EXPECT_TRUE(fs::is_empty(inbox));
}
