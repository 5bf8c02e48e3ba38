#include "app/launch.hpp"

#include <algorithm>
#include <thread>

#include "app/desktop/windows.hpp"
#include "app/files/send_files.hpp"
#include "core/program/panic_log.hpp"
#include "core/program/process.hpp"
#include "core/program/product.hpp"
#include "core/rt/spawn.hpp"
#include "core/util/text.hpp"

namespace zelto::app {

std::string absolute_against(const std::string& path, const std::string& cwd) {
  if (path.empty() || path.front() == '/' || cwd.empty()) return path;
  std::string out = cwd;
  if (out.back() != '/') out += '/';
  out += path;
  return out;
}

void handle_args(const std::shared_ptr<App>& app, const std::vector<std::string>& args, bool first,
                 const std::string& cwd) {
  std::string listed = "[";
  for (std::size_t i = 0; i < args.size(); ++i) listed += (i ? ", " : "") + text::debug_quoted(args[i]);
  program::stderr_line("[app] args " + listed + "] first=" + (first ? "true" : "false"));

  auto has = [&](const char* option) { return std::find(args.begin(), args.end(), option) != args.end(); };
  if (has("--files")) {
    show_files_window(*app);
    return;
  }
  auto adb = std::find(args.begin(), args.end(), "--setup-adb");
  if (adb != args.end() && std::next(adb) != args.end()) {
    std::string serial = *std::next(adb);
    if (!app->services.setup_adb_thread) return app->services.setup_adb_thread(app, serial);
    std::thread([app, serial] {
      program::run_thread_body("setup adb", [&] { app->services.setup_adb_thread(app, serial); });
    }).detach();
    return;
  }
  auto send = std::find(args.begin(), args.end(), "--send");
  if (send != args.end()) {
    std::vector<std::string> paths;
    for (auto it = std::next(send); it != args.end(); ++it) paths.push_back(absolute_against(*it, cwd));
    if (paths.empty()) return;
    rt::spawn(app->runtime.executor(), send_from_file_manager(app, std::move(paths), first), "file manager send");
    return;
  }
  if (has("--hidden")) return;
  show_main_window(*app);
}

InfoRequest info_request(const std::vector<std::string>& args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--send") break;
    if (a == "--data" || a == "--setup-adb") {
      ++i;
      continue;
    }
    if (a == "-h" || a == "--help") return InfoRequest::usage;
    if (a == "--version") return InfoRequest::version;
  }
  return InfoRequest::none;
}

std::string usage_text() {
  return "Usage: zelto [--hidden] [--files] [--data FOLDER] [--setup-adb SERIAL] [--send FILE...]\n"
         "\n"
         "Keeps the clipboard, files and notifications of paired phones and PCs in step.\n"
         "Only one Zelto runs per user: a later launch hands its options to it and ends.\n"
         "\n"
         "  --hidden             start without showing a window (as at login)\n"
         "  --files              open the file manager\n"
         "  --data FOLDER        keep this instance's settings and history in FOLDER\n"
         "  --setup-adb SERIAL   set up the phone with this serial over ADB\n"
         "  --send FILE...       send the files to the paired phone; every later argument is a file\n"
         "  -h, --help           show this help and exit\n"
         "  --version            show the version and exit\n";
}

std::string version_text() { return std::string(program::PRODUCT_NAME) + " " + std::string(program::VERSION) + "\n"; }

void on_second_instance(const std::shared_ptr<App>& app, const std::vector<std::string>& args,
                        const std::string& cwd) {
  handle_args(app, args, false, cwd);
}

}  // namespace zelto::app
