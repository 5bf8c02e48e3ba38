/*
 * Shows the desktop notifications: phone notifications, plain lines and the test notification each
 * become a job posted to App::toasts, whose worker calls services.show_toast. wire_notifications
 * fills that service with a session-bus notifier, which is built on the first show, after the icon
 * file has been written. A phone notification from a package in chat_app_table can be skipped when
 * its PC program shows among the process names read from /proc. Mutes live in the engine's config
 * and are merged with the apps seen so far for the pages.
 */
#include "app/desktop/notifications.hpp"

#include <algorithm>
#include <fstream>
#include <future>
#include <mutex>

#include <sys/stat.h>

#include "core/program/data_dir.hpp"
#include "core/util/text.hpp"
#include "platform/linux/notifications.hpp"
#include "platform/web_assets.hpp"

namespace zelto::app {

namespace fs = std::filesystem;

// Built once on the first call by the language's static initialisation and returned by reference.
// Program names must be lower case, since chat_app_running compares them with lowered process
// names.
const std::vector<std::pair<std::string, std::vector<std::string>>>& chat_app_table() {
  // The Windows executables, then the names the same programs run under on
  // Linux: the binaries of the vendors' and Debian's packages, and the
  // Flatpak ids (lower case), under which a sandboxed app may show.
  static const std::vector<std::pair<std::string, std::vector<std::string>>> table = {
      {"com.tencent.mm", {"weixin.exe", "wechat.exe", "com.tencent.wechat"}},
      {"com.tencent.mobileqq", {"qq.exe", "linuxqq", "com.qq.qq"}},
      {"com.tencent.tim", {"tim.exe"}},
      {"com.tencent.wework", {"wxwork.exe"}},
      {"com.alibaba.android.rimet", {"dingtalk.exe", "com.alibabainc.dingtalk"}},
      {"com.ss.android.lark", {"feishu.exe", "lark.exe", "bytedance-feishu", "bytedance-lark"}},
      {"org.telegram.messenger", {"telegram.exe", "telegram-desktop", "org.telegram.desktop"}},
  };
  return table;
}

// Only the entry whose package equals pkg is tried, so an unknown package gives false. For
// example, running {"WeChat"} with com.tencent.mm lowers to "wechat", which matches "wechat.exe"
// once its four-byte suffix is dropped.
bool chat_app_running(const std::string& pkg, const std::vector<std::string>& running) {
  for (const auto& [package, programs] : chat_app_table()) {
    if (package != pkg) continue;
    for (const auto& name : running) {
      std::string lower = text::ascii_lower(name);
      for (const auto& program : programs) {
        if (lower == program) return true;
        // "wechat.exe" also names the Linux build's "wechat".
        if (program.ends_with(".exe") && lower == program.substr(0, program.size() - 4)) return true;
      }
    }
  }
  return false;
}

namespace {

// For example, "/opt/tg/Telegram (deleted)" gives "Telegram". A path with no slash comes back
// whole.
std::string base_name(std::string path) {
  constexpr std::string_view DELETED = " (deleted)";  // the link of a replaced executable
  if (path.ends_with(DELETED)) path.resize(path.size() - DELETED.size());
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Each numeric entry adds up to three names, never empty ones, and duplicates are kept. A process
// that ends during the scan only gives fewer names, because each of its files is read on its own
// and any that fail are skipped. An iterator error ends the scan with the names found so far.
std::vector<std::string> process_names(const fs::path& process_folder) {
  std::vector<std::string> names;
  auto add = [&](std::string name) {
    if (!name.empty()) names.push_back(std::move(name));
  };
  std::error_code ec;
  for (fs::directory_iterator it(process_folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string pid = it->path().filename().string();
    // Only all-digit entries are processes, so entries such as "self" are passed over.
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // comm is cut to 15 bytes ("telegram-deskto"): the executable's and
    // argv[0]'s last pieces give the whole name.
    std::ifstream comm(it->path() / "comm");
    std::string name;
    if (comm && std::getline(comm, name)) add(name);
    std::error_code link_error;
    // The link can be unreadable, for example for another user's process. Such a process then adds
    // only its comm and argv[0].
    const fs::path exe = fs::read_symlink(it->path() / "exe", link_error);
    if (!link_error) add(base_name(exe.string()));
    std::ifstream cmdline(it->path() / "cmdline", std::ios::binary);
    std::string argv0;
    // cmdline holds NUL-separated arguments, so reading to the first NUL gives argv[0]. An empty
    // cmdline makes getline fail and adds nothing.
    if (cmdline && std::getline(cmdline, argv0, '\0')) add(base_name(argv0));
  }
  return names;
}

std::vector<std::string> running_process_names() { return process_names("/proc"); }

fs::path notification_icon_path(const App& app) {
  return program::local_base(app.env) / program::DATA_FOLDER_NAME / "toast-icon.png";
}

// Without an embedded logo no file is written and no icon is returned. A regular file of exactly
// the logo's size counts as present and is left untouched. create_directories reports through ec,
// so a failure there throws nothing.
std::optional<fs::path> register_notification_app(App& app) {
  std::optional<fs::path> icon;
  if (auto logo = platform::find_web_asset("logo.png")) {
    fs::path path = notification_icon_path(app);
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    struct stat st {};
    bool present = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                   static_cast<std::size_t>(st.st_size) == logo->bytes.size();
    if (!present) {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(logo->bytes.data(), static_cast<std::streamsize>(logo->bytes.size()));
    }
    icon = path;
  }
  return icon;
}

// Names the icon whenever the logo exists but does not write it; the file comes from
// register_notification_app.
void write_menu_entry(App& app) {
  std::optional<fs::path> icon;
  if (platform::find_web_asset("logo.png")) icon = notification_icon_path(app);
  if (!app.desktop_entries()->write_app_entry(icon))
    program::stderr_line("[notify] start-menu shortcut: cannot write the desktop entry");
}

// Shared lets the lazily built notifier and an interrupt meet in either order. An interrupt that
// comes first sets interrupted, and ensure interrupts the new notifier under the same mutex; a
// later interrupt finds the notifier and interrupts it directly.
void wire_notifications(App& app) {
  // The icon path is known once the registration ran; the notifier is made then.
  struct Shared {
    std::once_flag once;
    std::mutex mutex;
    std::shared_ptr<platform::Notifier> notifier;  // under mutex
    bool interrupted = false;                      // under mutex
  };
  auto shared = std::make_shared<Shared>();
  App* a = &app;  // App outlives its services and its toast worker
  const std::chrono::milliseconds deadline = app.limits.notify_call;
  auto ensure = [shared, a, deadline] {
    // Concurrent first calls wait for a single registration, so the icon write and the bus
    // connection happen once per wiring. If the body throws, the flag stays unset and a later call
    // tries again.
    std::call_once(shared->once, [&] {
      auto icon = register_notification_app(*a);
      auto notifier = platform::linux_impl::make_dbus_notifier(
          platform::NotificationStyle{"Zelto", icon ? icon->string() : std::string(), "zelto"}, deadline);
      // Reading interrupted and publishing the notifier under one lock means an interrupt cannot
      // fall between the two and be lost.
      std::lock_guard lock(shared->mutex);
      if (shared->interrupted) notifier->interrupt();
      shared->notifier = std::move(notifier);
    });
  };
  app.services.register_notification_app = ensure;
  app.services.write_menu_entry = [a] { write_menu_entry(*a); };
  // ensure runs first, so notifier is set when it is read; if registration threw, the exception
  // leaves through ensure instead.
  app.services.show_toast = [shared, ensure](std::string title, std::vector<std::string> lines) {
    ensure();
    std::shared_ptr<platform::Notifier> notifier;
    {
      std::lock_guard lock(shared->mutex);
      notifier = shared->notifier;
    }
    // The call is made outside the lock, so an interrupt from another thread still reaches the
    // notifier while the call waits on the bus.
    return notifier->notify(title, lines);
  };

  rt::BoundedWorker::Options options;
  options.name = "notifications";
  options.capacity = app.limits.toast_queue;
  options.report_period = app.limits.toast_report_period;
  // For example, n = 1 logs "dropped 1 notification", and n = 3 logs "dropped 3 notifications".
  options.report = [a](std::uint64_t n) {
    a->log("[notify] dropped " + std::to_string(n) + " notification" + (n == 1 ? "" : "s") +
           ": too many were waiting to be shown");
  };
  options.interrupt = [shared] {
    std::lock_guard lock(shared->mutex);
    shared->interrupted = true;
    if (shared->notifier) shared->notifier->interrupt();
  };
  app.toasts = std::make_shared<rt::BoundedWorker>(std::move(options));
}

// Without a worker, the job runs at once and only its run callback is used.
void post_toast(App& app, rt::BoundedWorker::Job job) {
  if (app.toasts)
    app.toasts->post(std::move(job));
  else if (job.run)
    job.run();  // not wired: shown on the caller's thread
}

void queue_toast_lines(App& app, std::string title, std::vector<std::string> lines) {
  App* a = &app;
  post_toast(app, {[a, title = std::move(title), lines = std::move(lines)] { toast_lines(*a, title, lines); }});
}

// The skip check and the /proc scan run later on the worker, never on the caller's thread.
void queue_phone_notification(App& app, bool skip, std::string pkg, std::string title, std::string text) {
  App* a = &app;
  post_toast(app, {[a, skip, pkg = std::move(pkg), title = std::move(title), text = std::move(text)] {
               toast_phone_notification(*a, skip, pkg, title, text);
             }});
}

void queue_toast_or_log(App& app, std::string title, std::vector<std::string> lines) {
  App* a = &app;
  post_toast(app, {[a, title = std::move(title), lines = std::move(lines)] { toast_or_log(*a, title, lines); }});
}

// show_toast gives an error text or nothing; only an error is printed.
void notify(App& app, const std::string& title, const std::vector<std::string>& lines) {
  if (auto error = app.services.show_toast(title, lines)) program::stderr_line("[notify] " + *error);
}

void toast_lines(App& app, const std::string& title, const std::vector<std::string>& lines) {
  notify(app, title, lines);
}

void toast_phone_notification(App& app, bool skip, const std::string& pkg, const std::string& title,
                              const std::string& text) {
  // The package is checked against the table first, so only chat apps ever cost a process scan.
  // app.process_names, when set, replaces /proc.
  const bool chat_app = std::any_of(chat_app_table().begin(), chat_app_table().end(),
                                    [&](const auto& entry) { return entry.first == pkg; });
  if (skip && chat_app) {
    std::vector<std::string> running = app.process_names ? app.process_names() : running_process_names();
    if (chat_app_running(pkg, running)) return;
  }
  notify(app, title, {text});
}

// Unlike notify, a failure goes to the app log with the "[cloud]" prefix.
void toast_or_log(App& app, const std::string& title, const std::vector<std::string>& lines) {
  if (auto error = app.services.show_toast(title, lines)) app.log("[cloud] notify failed: " + *error);
}

// Both callbacks share one promise. The run callback sets show_toast's answer, or the text of any
// exception it throws; the drop callback sets TEST_TOAST_DROPPED. Without a worker the future is
// ready on return.
std::future<std::optional<std::string>> post_test_notification(App& app) {
  using Answer = std::promise<std::optional<std::string>>;
  auto answer = std::make_shared<Answer>();
  std::future<std::optional<std::string>> answered = answer->get_future();
  App* a = &app;
  post_toast(app, {[a, answer] {
                     try {
                       answer->set_value(a->services.show_toast("Zelto 测试通知", {"手机发来的验证码和通知会这样显示"}));
                     } catch (const std::exception& e) {
                       answer->set_value(std::string(e.what()));
                     }
                   },
                   [answer] { answer->set_value(std::string(TEST_TOAST_DROPPED)); }});
  return answered;
}

// Blocks the caller until the worker has run the job or dropped it.
std::optional<std::string> test_notification(App& app) { return post_test_notification(app).get(); }

// Seen apps come first, in seen order, each with its mute flag; muted packages never seen follow,
// named by their package. For example, seen {(a, A)} and muted {a, b} give a/A/muted, then
// b/b/muted. The seen list is copied under its lock.
json::Value notif_apps(App& app) {
  std::vector<std::string> muted = get_settings(*app.engine).muted_apps;
  auto seen = app.notif_apps.with([](const std::vector<std::pair<std::string, std::string>>& v) { return v; });
  json::Value out = json::Value::array();
  auto is_muted = [&](const std::string& pkg) { return std::find(muted.begin(), muted.end(), pkg) != muted.end(); };
  for (const auto& [pkg, name] : seen) out.push_back(json::Value{{"pkg", pkg}, {"name", name}, {"muted", is_muted(pkg)}});
  for (const auto& pkg : muted) {
    bool listed = std::any_of(seen.begin(), seen.end(), [&](const auto& p) { return p.first == pkg; });
    if (!listed) out.push_back(json::Value{{"pkg", pkg}, {"name", pkg}, {"muted", true}});
  }
  return out;
}

// Erasing before appending keeps the package in the list at most once, and muting it again moves
// it to the end. The save runs under the config lock; a failed save returns its text while the
// change stays in memory.
std::optional<std::string> set_app_muted(App& app, const std::string& pkg, bool muted) {
  return app.engine->config.with([&](Config& c) -> std::optional<std::string> {
    std::erase(c.settings.muted_apps, pkg);
    if (muted) c.settings.muted_apps.push_back(pkg);
    try {
      save_config(c);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::nullopt;
  });
}

}  // namespace zelto::app
