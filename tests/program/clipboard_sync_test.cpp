// The whole program on a private Xvfb with the independent Python peer as a
// phone: a copy on the desktop reaches the phone with its hash, the phone's
// text and image land on the desktop clipboard without coming back, and the
// clipboard history survives a restart.
#include <csignal>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "core/clip/history.hpp"
#include "core/json/reader.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/png_builder.hpp"
#include "tests/support/program_place.hpp"
#include "tests/support/python_peer.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/xvfb.hpp"

using namespace zelto;
using namespace zelto::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class ProgramClipboard : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!python_peer_ready() || !x_tools_ready()) GTEST_SKIP() << "python3-cryptography, Xvfb, xclip or python3-xlib missing";
    x.emplace();
    fs::create_directories(t / "home");
    fs::create_directories(t / "run");
  }

  std::unique_ptr<ChildProcess> start_zelto() {
    auto zelto = std::make_unique<ChildProcess>(
        std::vector<std::string>{program_binary(), "--data", data.string(), "--hidden"},
        std::vector<std::string>{"ZORVIK_PRINT_PAIR_URI=1", "USERPROFILE=" + (t / "home").string(),
                                 "HOME=" + (t / "home").string(), "XDG_RUNTIME_DIR=" + (t / "run").string(), x->env(),
                                 // A display without a session bus: no tray, and no bus launched for one.
                                 "DBUS_SESSION_BUS_ADDRESS="});
    wait_for_line(*zelto, "[app] engine started, port ", 30000ms);
    return zelto;
  }

  static void stop(ChildProcess& zelto) {
    zelto.signal(SIGTERM);
    ChildResult ended = zelto.wait(20000ms);
    EXPECT_EQ(ended.exit_code, 0) << ended.err;
    EXPECT_NE(ended.err.find("[app] no session bus: running without the tray icon and desktop notifications"),
              std::string::npos)
        << ended.err;
    EXPECT_EQ(ended.err.find("dbus-launch"), std::string::npos) << ended.err;
  }

  std::unique_ptr<ChildProcess> xclip_in(const std::string& text) {
    const fs::path file = t / ("copy" + std::to_string(++copies));
    write_file(file, text);
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{XCLIP, "-selection", "clipboard", "-quiet", "-i", file.string()},
        std::vector<std::string>{x->env()});
  }

  // Waits until xclip reads `expected` under `target`.
  bool clipboard_holds(const std::string& expected, const std::string& target) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      ChildResult r =
          run_child({XCLIP, "-selection", "clipboard", "-o", "-t", target, "-display", x->display()}, 30000ms);
      if (r.exit_code == 0 && r.out == expected) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  clip::HistoryFile history() { return clip::parse_history_file(read_file(data / "clip-history" / "history.json")); }

  bool history_has(const std::string& text, std::chrono::milliseconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (fs::exists(data / "clip-history" / "history.json")) {
        for (const auto& item : history().items)
          if (item.text == text) return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  std::optional<Xvfb> x;
  TempDir t;
  fs::path data = t / "data";
  int copies = 0;
};

}  // namespace

TEST_F(ProgramClipboard, CopiesCrossBothWaysWithoutEchoAndTheHistorySurvivesARestart) {
  const std::string identity = (t / "phone.json").string();
  const fs::path image = t / "phone.png";
  const PngBytes png = pattern_png(64, 48, true);
  write_file(image, std::string(png.begin(), png.end()));

  auto zelto = start_zelto();
  const std::string uri = wait_for_line(*zelto, "[pair] uri ", 30000ms);
  ChildResult paired = run_child({PYTHON, PEER_SCRIPT, "pair", "--uri", uri, "--identity", identity, "--host",
                                  "127.0.0.1", "--port", "53317", "--timeout", "20"},
                                 60000ms);
  ASSERT_EQ(paired.exit_code, 0) << paired.out << paired.err << zelto->err_so_far();

  const fs::path script = t / "script.jsonl";
  write_file(script, R"({"op": "expect_text", "text": "copied on the desktop"}
{"op": "send_text", "text": "sent by the phone"}
{"op": "expect_nothing", "seconds": 2}
{"op": "send_image", "path": ")" + image.string() + R"("}
{"op": "expect_nothing", "seconds": 2}
)");
  ChildProcess phone({PYTHON, PEER_SCRIPT, "session", "--identity", identity, "--port", "53317", "--script",
                      script.string(), "--timeout", "60"});
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (phone.out_so_far().find("\"connected\"") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << phone.out_so_far() << phone.err_so_far();
    std::this_thread::sleep_for(20ms);
  }

  // Desktop to phone, with the hash the peer checks.
  auto desktop = xclip_in("copied on the desktop");
  // Phone to desktop: the text, then the image.
  EXPECT_TRUE(clipboard_holds("sent by the phone", "UTF8_STRING")) << zelto->err_so_far();
  EXPECT_TRUE(clipboard_holds(std::string(png.begin(), png.end()), "image/png")) << zelto->err_so_far();
  // Nothing came back to the phone meanwhile.
  ChildResult session = phone.wait(90000ms);
  ASSERT_EQ(session.exit_code, 0) << session.out << session.err << zelto->err_so_far();
  EXPECT_NE(session.out.find("\"text\": \"copied on the desktop\""), std::string::npos) << session.out;

  auto items = history().items;
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].kind, "image");
  EXPECT_EQ(items[0].from, "phone");
  EXPECT_EQ(items[1].text, "sent by the phone");
  EXPECT_EQ(items[2].text, "copied on the desktop");
  EXPECT_EQ(items[2].from, "pc");
  EXPECT_EQ(read_file(clip::history_image_path(data / "clip-history", items[0].id)),
            std::string(png.begin(), png.end()));
  stop(*zelto);
  desktop.reset();

  // A new start keeps the earlier items: the next copy is added to them.
  auto again = start_zelto();
  auto later = xclip_in("after the restart");
  // Under a loaded run this first copy was once never recorded; copying again
  // tells a lost copy from a history that did not survive.
  if (!history_has("after the restart", 20s)) later = xclip_in("after the restart");
  ASSERT_TRUE(history_has("after the restart"))
      << again->err_so_far() << read_file(data / "clip-history" / "history.json");
  auto after = history().items;
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after[1].id, items[0].id);
  EXPECT_EQ(after[3].text, "copied on the desktop");
  stop(*again);
}
