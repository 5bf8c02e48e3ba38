#pragma once
// A clip state over an engine that is built but not started, with a fake wall
// clock and a counter of history announcements.
#include <sys/stat.h>

#include <atomic>
#include <memory>

#include <gtest/gtest.h>

#include "core/clip/clip_sync.hpp"
#include "core/config/config.hpp"
#include "core/crypto/base64.hpp"
#include "tests/support/png_builder.hpp"
#include "tests/support/temp_dir.hpp"

namespace zelto::test {

inline constexpr std::int64_t T0 = 1'700'000'000'000;

class ClipTest : public ::testing::Test {
 protected:
  ClipTest() {
    Config c = decode_config(R"({"device_id":"0123456789abcdef","name":"PC"})");
    c.path = dir / "config.json";
    engine = std::make_shared<Engine>(runtime, EngineOptions{}, c);
  }

  std::filesystem::path history_dir() const { return dir / "clip-history"; }

  // A fresh clip state over history_dir(), as at start-up.
  std::shared_ptr<clip::ClipSync> open() {
    rt::Clocks clocks;
    clocks.wall = wall;
    return std::make_shared<clip::ClipSync>(engine, history_dir(), [this] { ++announced; }, clocks);
  }

  static std::vector<std::string> texts(const std::vector<clip::HistoryItem>& items) {
    std::vector<std::string> out;
    for (const auto& it : items) out.push_back(it.kind == clip::KIND_IMAGE ? "<image>" : it.text);
    return out;
  }

  static int mode_of(const std::filesystem::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 07777);
  }

  static ClipContent png_content(const PngBytes& png) { return ClipContent::from_png(png); }

  // The PNG inside a thumbnail data URL.
  static PngBytes thumb_png(const std::string& url) {
    const std::string prefix = "data:image/png;base64,";
    EXPECT_EQ(url.rfind(prefix, 0), 0u);
    crypto::Bytes b = crypto::base64_decode(url.substr(prefix.size()));
    return PngBytes(b.begin(), b.end());
  }

  TempDir dir;
  rt::Runtime runtime;
  std::shared_ptr<Engine> engine;
  std::shared_ptr<rt::FakeWallClock> wall = std::make_shared<rt::FakeWallClock>(T0);
  std::atomic<int> announced{0};
};

}  // namespace zelto::test
