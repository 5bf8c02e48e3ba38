#pragma once
// Desktop notifications of the program: what the phone reports (SMS codes,
// app notifications) and the test notification, the list of phone apps that
// sent notifications and their mute switches, and the program's icon and menu
// entry that notifications refer to.
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"

namespace zelto::app {

// The phone chat apps whose PC program, when running, makes their
// notifications redundant: (package, program names).
const std::vector<std::pair<std::string, std::vector<std::string>>>& chat_app_table();
// Whether the PC program of that package is among the running programs'
// names (compared in lower case; a Windows name also without ".exe").
bool chat_app_running(const std::string& pkg, const std::vector<std::string>& running);
// The names of the processes in a /proc-shaped folder: for each, its comm,
// and the last pieces of its executable's link and of its argv[0], which
// are not cut to 15 bytes as comm is.
std::vector<std::string> process_names(const std::filesystem::path& process_folder);
// process_names of /proc.
std::vector<std::string> running_process_names();

// The icon of the notifications and the menu entry: toast-icon.png in the
// local folder (program::local_base), whatever the data folder.
std::filesystem::path notification_icon_path(const App& app);
// Writes the icon unless a file of its size is there; the icon's path.
// Failures are contained.
std::optional<std::filesystem::path> register_notification_app(App& app);
// Writes the program's menu entry, naming that icon, when this instance is on
// the default data folder (DesktopEntries::write_app_entry); a failure is one
// line on standard error.
void write_menu_entry(App& app);
// Fills show_toast and register_notification_app with the session bus's
// notification service (one connection for the run, calls within
// App::limits.notify_call), and write_menu_entry; makes App::toasts, the one
// thread that shows notifications, with a queue of App::limits.toast_queue.
// Dropped notifications are counted in one log line per
// App::limits.toast_report_period at most. Called again (tests with other
// limits), it replaces them.
void wire_notifications(App& app);

// Every notification goes through App::toasts: these queue one and return at
// once, so no burst from a phone or a server starts threads or connections.
// Any thread.
void post_toast(App& app, rt::BoundedWorker::Job job);
void queue_toast_lines(App& app, std::string title, std::vector<std::string> lines);
void queue_phone_notification(App& app, bool skip, std::string pkg, std::string title, std::string text);
void queue_toast_or_log(App& app, std::string title, std::vector<std::string> lines);

// Shows a notification; a failure goes to the standard error stream as
// "[notify] <text>". Blocking.
void notify(App& app, const std::string& title, const std::vector<std::string>& lines);
// The bodies of the queued notifications, run on App::toasts.
void toast_lines(App& app, const std::string& title, const std::vector<std::string>& lines);
void toast_phone_notification(App& app, bool skip, const std::string& pkg, const std::string& title,
                              const std::string& text);
void toast_or_log(App& app, const std::string& title, const std::vector<std::string>& lines);

// The answer of test_notification when its notification was dropped because
// too many waited.
inline constexpr const char* TEST_TOAST_DROPPED = "等待显示的通知太多，测试通知没有显示";

// The commands. test_notification waits for its turn on App::toasts;
// post_test_notification hands it over and gives its answer to wait for.
std::future<std::optional<std::string>> post_test_notification(App& app);
std::optional<std::string> test_notification(App& app);
json::Value notif_apps(App& app);
std::optional<std::string> set_app_muted(App& app, const std::string& pkg, bool muted);

}  // namespace zelto::app
