#include "core/files/screenshot_watcher.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include <sys/stat.h>

#include "core/program/product.hpp"
#include "core/rt/outside.hpp"
#include "core/rt/timeout.hpp"
#include "core/util/text.hpp"

namespace zelto::files {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view SCREENSHOT_TYPES[] = {"png", "jpg", "jpeg", "webp"};

std::int64_t since_epoch_ns(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::int64_t mtime_ns(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

}  // namespace

std::vector<files::Target> android_peers(files::QueueEngine& engine, bool connected_only) {
  std::vector<std::string> live;
  if (connected_only) {
    for (auto& [id, name] : engine.connected_peers()) live.push_back(id);
  }
  std::vector<files::Target> out;
  for (const auto& p : engine.list_peers()) {
    if (p.platform != "android" || p.app) continue;
    if (connected_only && std::find(live.begin(), live.end(), p.id) == live.end()) continue;
    out.emplace_back(p.id, p.display_name());
  }
  return out;
}

std::vector<fs::path> screenshot_folders(const program::EnvLookup& env) {
  auto profile = env("USERPROFILE");
  // An empty value would turn both folders into paths below the working folder.
  if (!profile || profile->empty()) profile = env("HOME");
  if (!profile || profile->empty()) return {};
  fs::path base(*profile);
  return {base / "Pictures" / "Screenshots", base / "OneDrive" / "Pictures" / "Screenshots"};
}

bool is_screenshot_name(const fs::path& path) {
  std::string ext = path.extension().string();
  if (ext.size() < 2) return false;
  ext = text::ascii_lower(ext.substr(1));
  return std::find(std::begin(SCREENSHOT_TYPES), std::end(SCREENSHOT_TYPES), ext) != std::end(SCREENSHOT_TYPES);
}

ScreenshotWatcher::ScreenshotWatcher(std::shared_ptr<files::QueueEngine> engine,
                                     std::shared_ptr<files::SendQueue> queue, ScreenshotWatcherOptions options)
    : engine_(std::move(engine)), queue_(std::move(queue)), options_(std::move(options)) {
  if (!options_.folders) options_.folders = [] { return screenshot_folders(program::process_env()); };
  if (!options_.clock) options_.clock = std::make_shared<rt::RealWallClock>();
  if (!options_.log) options_.log = [](std::string_view m) { program::app_log(m); };
  start_ns_ = since_epoch_ns(options_.clock->now());
}

std::vector<fs::path> ScreenshotWatcher::found_files() {
  std::vector<fs::path> found;
  for (const auto& folder : options_.folders()) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path& p = it->path();
      if (!is_screenshot_name(p)) continue;
      // The entry itself, not what a link points at.
      std::error_code type_ec;
      if (it->symlink_status(type_ec).type() != fs::file_type::regular || type_ec) continue;
      found.push_back(p);
    }
  }
  return found;
}

void ScreenshotWatcher::consider(const fs::path& path, const std::vector<files::Target>& phones) {
  const std::string key = path.string();
  if (seen_.contains(key)) return;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (!S_ISREG(st.st_mode) || st.st_size == 0) return;
  Look now{static_cast<std::uint64_t>(st.st_size), mtime_ns(st)};
  if (now.mtime_ns < start_ns_) {
    seen_.insert(key);
    return;
  }
  auto it = candidates_.find(key);
  if (it == candidates_.end() || !(it->second == now)) {
    options_.log("[gallery] candidate " + key);
    candidates_[key] = now;
    return;
  }
  // Stable since the last look. Without a phone it waits as a candidate.
  if (phones.empty()) return;
  std::size_t added = files::enqueue_send(*queue_, phones, {key}, std::string(program::PRODUCT_NAME));
  if (added > 0) {
    options_.log("[gallery] queued " + key + " for " + std::to_string(phones.size()) + " phone(s)");
    if (options_.start_drain) {
      for (const auto& [id, name] : phones) options_.start_drain(id);
    }
  }
  seen_.insert(key);
  candidates_.erase(key);
}

void ScreenshotWatcher::pass() {
  const bool enabled = engine_->get_settings().screenshot_gallery;
  std::vector<fs::path> found = found_files();
  if (!enabled) {
    // Screenshots taken while the setting is off are never sent later.
    for (const auto& p : found) seen_.insert(p.string());
    candidates_.clear();
    return;
  }
  std::vector<files::Target> phones = android_peers(*engine_, false);
  for (const auto& p : found) consider(p, phones);
  if (candidates_.size() > SCREENSHOT_CANDIDATE_CAP) candidates_.clear();
}

net::awaitable<void> screenshot_watcher(std::shared_ptr<files::QueueEngine> engine,
                                        std::shared_ptr<files::SendQueue> queue, ScreenshotWatcherOptions options) {
  auto interval = options.interval;
  program::LogFn log = options.log ? options.log : program::LogFn([](std::string_view m) { program::app_log(m); });
  auto watcher = std::make_shared<ScreenshotWatcher>(std::move(engine), std::move(queue), std::move(options));
  log("[gallery] screenshot watcher started");
  std::optional<std::string> last_failure;
  while (true) {
    co_await rt::sleep_for(interval);
    // Listing the screenshot folders waits on the user's folders (which may
    // be a mount that stops answering): on the outside pool, never on the
    // network thread nor where the sessions' own work runs. The job holds the
    // watcher: it may end after this task.
    auto look = [watcher] { watcher->pass(); };
    const rt::Place folders{"folder:screenshots", "截图文件夹"};
    // A pass the pool refuses (its threads all taken) or that fails is one
    // look missed: the next interval looks again. One line per kind of
    // failure in a row, so that a pool busy for minutes does not fill the log.
    std::optional<std::string> failed;
    try {
      co_await rt::run_outside(folders, std::move(look));
    } catch (const boost::system::system_error& e) {
      if (e.code() == net::error::operation_aborted) throw;  // the task is cancelled
      failed = e.what();
    } catch (const std::exception& e) {
      failed = e.what();
    }
    if (failed && failed != last_failure) log("[gallery] screenshot pass skipped: " + *failed);
    last_failure = std::move(failed);
  }
}

}  // namespace zelto::files
