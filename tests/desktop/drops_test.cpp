// Files dragged from another program onto a window reach its page as the
// shell's events, with host paths and positions in physical pixels.
#include <functional>

#include <gtest/gtest.h>

#include "tests/desktop/support/desktop_session.hpp"
#include "tests/desktop/support/page_fixture.hpp"
#include "tests/desktop/support/x_inspect.hpp"
#include "tests/support/temp_dir.hpp"

using namespace zelto;
using namespace zelto::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string SOURCE = std::string(ZELTO_SOURCE_DIR) + "/tests/desktop/drag_source.py";


class Drops : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir / "a b.txt", "a");
    write_file(dir / "中文.png", "b");
    f.open("files", "drop.html");
    f.report(1);
    source = Daemon({"/usr/bin/python3", SOURCE, (dir / "log").string(), "800", "100", (dir / "a b.txt").string(),
                     (dir / "中文.png").string()},
                    -1);
    ASSERT_TRUE(pump_until([&] { return noted("mapped"); }, 20s));
    pump_for(200ms);
  }

  // A test that failed mid-drag leaves no button down for the next.
  void TearDown() override { xdotool({"mouseup", "1"}); }

  // Whether the page has heard of the drag moving over it to this place.
  bool over_at(int x, int y) {
    for (std::size_t n = 1; n <= f.reports(); ++n) {
      json::Value r = f.report(n);
      if (r["event"] == "window:drag-over" && r["payload"]["position"] == json::Value{{"x", x}, {"y", y}}) return true;
    }
    return false;
  }

  // Moves the dragging pointer to (x, y) until the page has heard what
  // `heard` asks (of the pointer at x or at the pixel beside it), at (x, y)
  // itself when `exact`. A GTK source sends its next position only once the
  // last one is answered, and holds a move made meanwhile until the pointer
  // moves again: a place not heard of is moved to again by way of its
  // neighbour, each move once the one before could be answered.
  void drag_until(int x, int y, const std::function<bool(int)>& heard, bool exact, const std::string& what) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (int k = 0; std::chrono::steady_clock::now() < deadline; ++k) {
      const int px = x + k % 2;
      xdotool({"mousemove", "--sync", std::to_string(px), std::to_string(y)});
      if (pump_until([&] { return heard(px); }, 1s) && (!exact || px == x)) return;
    }
    FAIL() << what;
  }

  // What the button does next happens at (x, y) over the page.
  void drag_to(int x, int y) {
    drag_until(x, y, [&](int px) { return over_at(px, y); }, true,
               "the page never heard of the drag at " + std::to_string(x) + "," + std::to_string(y));
  }

  bool noted(const std::string& what) {
    std::error_code ec;
    if (!fs::exists(dir / "log", ec)) return false;
    return read_file(dir / "log").find(what + "\n") != std::string::npos;
  }

  // Starts a drag on the source window and brings it over the test window.
  void drag_in() {
    xdotool({"mousemove", "--sync", "880", "180", "mousedown", "1"});
    pump_for(100ms);
    for (int x : {860, 820, 700}) {
      xdotool({"mousemove", "--sync", std::to_string(x), "180"});
      if (pump_until([&] { return noted("begin"); }, 2s)) break;
    }
    ASSERT_TRUE(noted("begin")) << "the source did not start its drag";
    ASSERT_NO_FATAL_FAILURE(drag_until(300, 200, [&](int) { return f.reports() >= 2; }, false, "no drag-enter"));
    ASSERT_EQ(f.report(2)["event"], "window:drag-enter");
    ASSERT_NO_FATAL_FAILURE(drag_to(310, 205));
  }

  TempDir dir;
  PageFixture f;
  Daemon source;
};

}  // namespace

TEST_F(Drops, AFileDroppedOnAWindowReachesItsPage) {
  ASSERT_NO_FATAL_FAILURE(drag_in());
  ASSERT_NO_FATAL_FAILURE(drag_to(320, 210));
  xdotool({"mouseup", "1"});

  const std::vector<std::string> paths{(dir / "a b.txt").string(), (dir / "中文.png").string()};
  json::Value enter = f.report(2);
  EXPECT_EQ(enter["event"], "window:drag-enter");
  EXPECT_EQ(enter["payload"]["paths"], paths);
  EXPECT_TRUE(enter["payload"]["position"]["x"].is_number());

  json::Value last;
  for (std::size_t n = 3;; ++n) {
    last = f.report(n, 10s);
    if (last["event"] != "window:drag-over") break;
  }
  EXPECT_EQ(last["event"], "window:drop");
  EXPECT_EQ(last["payload"]["paths"], paths);
  EXPECT_EQ(last["payload"]["position"], (json::Value{{"x", 320}, {"y", 210}}));
  pump_for(300ms);
  for (std::size_t n = 1; n <= f.reports(); ++n)
    EXPECT_NE(f.report(n)["event"], "window:drag-leave") << "a drop is not a leave";
}

TEST_F(Drops, ADragThatLeavesTellsThePage) {
  ASSERT_NO_FATAL_FAILURE(drag_in());
  // Released once the page has heard that the drag left: not a drop then.
  ASSERT_NO_FATAL_FAILURE(drag_until(
      1000, 600, [&](int) { return f.reports() >= 3 && f.report(f.reports())["event"] == "window:drag-leave"; }, false,
      "the page never heard that the drag left"));
  xdotool({"mouseup", "1"});
  EXPECT_EQ(f.report(2)["event"], "window:drag-enter");
  json::Value leave = f.report(f.reports());
  EXPECT_EQ(leave["payload"], json::Value::object());
  pump_for(300ms);
  EXPECT_NE(f.report(f.reports())["event"], "window:drop");
}
