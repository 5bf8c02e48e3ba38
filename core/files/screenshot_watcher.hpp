#pragma once
// The screenshot watcher: new screenshots on this PC go to the gallery of every
// paired Android phone. One task polls the screenshot folders every two
// seconds; a new image is queued (album "Zelto") once two looks in a row find
// it with the same size and modified time, so a file still being written is
// never sent half-done. Files older than the watcher, and files found while
// the setting `screenshot_gallery` is off, are never sent. Only regular files
// count: a symbolic link named like a screenshot is never sent.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/files/send_queue.hpp"
#include "core/program/app_log.hpp"
#include "core/program/process.hpp"
#include "core/rt/clock.hpp"
#include "core/rt/net.hpp"

namespace zelto::files {

inline constexpr std::size_t SCREENSHOT_CANDIDATE_CAP = 200;

// The paired Android phones without the companion-app mark, in stored order,
// as (id, display name); with connected_only, those with a live session only.
std::vector<files::Target> android_peers(files::QueueEngine& engine, bool connected_only);

// The watched folders below USERPROFILE (HOME where it is unset or empty):
// Pictures/Screenshots, then OneDrive/Pictures/Screenshots. None without either.
std::vector<std::filesystem::path> screenshot_folders(const program::EnvLookup& env);

// "png", "jpg", "jpeg" or "webp" in any letter case.
bool is_screenshot_name(const std::filesystem::path& path);

struct ScreenshotWatcherOptions {
  // The folders to look at, asked at every pass; screenshot_folders of the
  // process environment when empty.
  std::function<std::vector<std::filesystem::path>()> folders;
  std::chrono::milliseconds interval{std::chrono::seconds(2)};
  std::shared_ptr<const rt::WallClock> clock;  // the real clock when empty
  program::LogFn log;                                   // app_log when empty
  // Starts a drain of the send queue for one device.
  std::function<void(const std::string& peer)> start_drain;
};

class ScreenshotWatcher {
 public:
  // The start time is taken here: older files are never sent.
  ScreenshotWatcher(std::shared_ptr<files::QueueEngine> engine, std::shared_ptr<files::SendQueue> queue,
                    ScreenshotWatcherOptions options);

  // One look at the folders.
  void pass();

 private:
  struct Look {
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const Look&) const = default;
  };

  std::vector<std::filesystem::path> found_files();
  void consider(const std::filesystem::path& path, const std::vector<files::Target>& phones);

  std::shared_ptr<files::QueueEngine> engine_;
  std::shared_ptr<files::SendQueue> queue_;
  ScreenshotWatcherOptions options_;
  std::int64_t start_ns_;
  std::set<std::string> seen_;
  std::map<std::string, Look> candidates_;
};

// The task: logs "[gallery] screenshot watcher started", then a pass after
// every interval, for ever. A pass the outside pool refuses, or that fails,
// is logged ("[gallery] screenshot pass skipped: <text>", once while the same
// text repeats) and the next interval looks again.
net::awaitable<void> screenshot_watcher(std::shared_ptr<files::QueueEngine> engine,
                                        std::shared_ptr<files::SendQueue> queue, ScreenshotWatcherOptions options);

}  // namespace zelto::files
