#pragma once
// A web-view window shell over the test pages of tests/desktop/pages (or the
// program's own pages), with a small dispatcher standing in for the program's:
// "echo" answers at once, "later" from another thread, "fail" with an error,
// "report" records what the page saw, "target" gives the address a page
// should try to leave for, "state" the test's stand-in snapshot; any other
// command fails as unknown.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json/reader.hpp"
#include "platform/linux/web_windows.hpp"
#include "tests/desktop/support/test_ui_loop.hpp"

namespace zelto::test {

// The test pages by exact name, a sub-folder's with its folder ("modules/main.js").
platform::linux_desktop::AssetLookup test_page_assets();
std::string test_bridge_script();

class PageFixture {
 public:
  // Which pages the windows show: the test pages with their stand-in bridge,
  // or the program's embedded pages with its own bridge.js.
  enum class Pages { test, program };

  explicit PageFixture(std::string data_folder = {}, std::chrono::milliseconds later_delay = std::chrono::milliseconds(50),
                       Pages pages = Pages::test);
  ~PageFixture();

  platform::WindowShell& shell() { return *shell_; }
  std::shared_ptr<platform::WindowShell> shell_ptr() { return shell_; }
  // The window spec that open() builds a window from: "Zelto test <label>", 640 x 480
  // (at least 320 x 240), frameless.
  static platform::WindowSpec spec(const std::string& label, const std::string& page);
  void open(const platform::WindowSpec& spec);
  // A window showing `page` under `label`.
  void open(const std::string& label, const std::string& page, bool framed = false,
            bool release_page_when_hidden = false,
            std::chrono::milliseconds release_page_after = std::chrono::milliseconds(0));
  // Waits (running the loop) for the n-th report; its arguments.
  json::Value report(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30));
  std::size_t reports() const { return reports_.size(); }
  // Invoke frames that reached the dispatcher, by command name.
  std::vector<std::string> commands() const { return commands_; }
  std::vector<std::string> close_requests() const { return close_requests_; }
  std::vector<std::string> destroyed() const { return destroyed_; }
  // Places the shell told, in order.
  std::vector<std::pair<std::string, platform::WindowPlace>> placed() const { return placed_; }
  // The window shell's own log lines, in order.
  std::vector<std::string> log_lines() const { return log_lines_; }
  bool allow_close = true;
  std::string target;  // what "target" answers
  json::Value state;   // what "state" answers (the program's snapshot, as a page reads it)
  // Replies of "later" posted after their window was gone.
  int late_replies() const { return late_replies_; }

 private:
  void on_frame(const std::string& label, const std::string& frame);
  void reply(const std::string& label, std::uint64_t id, bool ok, const json::Value& value);

  TestUiLoop ui_;
  std::shared_ptr<platform::WindowShell> shell_;
  std::chrono::milliseconds later_delay_;
  std::vector<json::Value> reports_;
  std::vector<std::string> commands_, close_requests_, destroyed_, log_lines_;
  std::vector<std::pair<std::string, platform::WindowPlace>> placed_;
  std::vector<std::thread> workers_;
  std::shared_ptr<std::atomic<int>> pending_ = std::make_shared<std::atomic<int>>(0);
  int late_replies_ = 0;
};

}  // namespace zelto::test
