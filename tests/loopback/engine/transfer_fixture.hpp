#pragma once
// An engine with a receive folder and a drive D: in temporary folders, and
// scripted peers connected to it, for the transfer and file-system tests.
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/engine_harness.hpp"
#include "tests/support/peer/peer_files.hpp"
#include "tests/support/peer/scripted_peer.hpp"

namespace zelto::test {

using namespace std::chrono_literals;

class TransferTest : public ::testing::Test {
 protected:
  // `more` adjusts the engine's options further (timings, limits, the disk seam).
  explicit TransferTest(std::function<void(EngineOptions&)> more = {})
      : h([this, more](EngineOptions& o) {
          o.drives = files::DriveMap::empty();
          o.drives.map('D', drive.path().string());
          if (more) more(o);
        }) {
    h.set_settings([&](Settings& s) { s.download_dir = inbox().string(); });
  }

  std::filesystem::path inbox() const { return files.path() / "inbox"; }

  // Pairs a new peer and opens its session.
  ScriptedPeer& connect(const std::string& name = "Pixel", const std::string& platform = "android",
                        std::optional<std::string> app = std::nullopt) {
    PeerIdentity id = PeerIdentity::fresh(name, platform);
    id.app = std::move(app);
    h.add_peer(id);
    peers.push_back(std::make_unique<ScriptedPeer>(id));
    ScriptedPeer& p = *peers.back();
    p.connect(h.port());
    p.client_handshake();
    EXPECT_EQ(h.wait_event<ev::PeerConnected>().id, id.id);
    return p;
  }

  // A ping answered proves that everything the peer sent before was handled.
  static void sync(ScriptedPeer& p) {
    p.send(json::Value{{"t", "ping"}});
    p.wait_for("pong");
  }

  void allow_browse(bool on = true) {
    h.set_settings([&](Settings& s) { s.allow_remote_browse = on; });
  }

  // A file of `size` bytes with varied content.
  std::filesystem::path make_file(const std::string& name, std::size_t size) {
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    std::filesystem::path p = files.path() / name;
    write_file(p, content);
    return p;
  }

  static crypto::Bytes bytes_of(const std::filesystem::path& p) {
    std::string s = read_file(p);
    return crypto::Bytes(s.begin(), s.end());
  }

  TempDir files;  // local files and the receive folder
  TempDir drive;  // mapped as D:
  EngineHarness h;
  std::vector<std::unique_ptr<ScriptedPeer>> peers;
};

// The text of the error a finished task ended with ("" when it succeeded).
template <class T>
std::string error_of(std::future<T>& f, Millis limit = Millis(5000)) {
  if (f.wait_for(limit) != std::future_status::ready) return "<still running>";
  try {
    f.get();
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace zelto::test
