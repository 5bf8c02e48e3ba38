/*
 * Turns one launch's argument list into what the launch does: the refusals and information answers
 * that end a launch before anything starts, and the single action `handle_args` carries out on the
 * UI thread. Each entry point parses `args` again with program::parse_command_line, so none keeps
 * state between calls. The running instance reaches `handle_args` twice over: for its own launch
 * with `first` true, and through `on_second_instance` with `first` false for each launch the guard
 * forwards. Folder comparison goes through stat, so two spellings of one existing folder match.
 */
#include "app/launch.hpp"

#include <sys/stat.h>

#include <thread>

#include "app/commands/lan_commands.hpp"
#include "app/desktop/windows.hpp"
#include "app/files/send_files.hpp"
#include "core/lan/probe.hpp"
#include "core/program/command_line.hpp"
#include "core/program/data_dir.hpp"
#include "core/program/panic_log.hpp"
#include "core/program/process.hpp"
#include "core/program/product.hpp"
#include "core/rt/spawn.hpp"
#include "core/util/clean_text.hpp"
#include "core/util/text.hpp"

namespace zelto::app {

// An empty path, an absolute path or an unknown `cwd` comes back unchanged. Otherwise "a.txt"
// against "/home/u" or "/home/u/" gives "/home/u/a.txt", and ".." segments are left as they are.
std::string absolute_against(const std::string& path, const std::string& cwd) {
  if (path.empty() || path.front() == '/' || cwd.empty()) return path;
  std::string out = cwd;
  if (out.back() != '/') out += '/';
  out += path;
  return out;
}

namespace {

// Both name one folder that exists: the same device and inode.
bool same_existing_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  // stat follows symbolic links, so a link to the running folder matches it; a failed stat on
  // either side, such as a folder that does not exist, reads as another folder.
  struct stat first {}, second {};
  if (::stat(a.c_str(), &first) != 0 || ::stat(b.c_str(), &second) != 0) return false;
  return S_ISDIR(first.st_mode) && first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

}  // namespace

std::optional<std::string> other_data_folder_refusal(const std::vector<std::string>& args,
                                                     const program::EnvLookup& env, const std::string& cwd,
                                                     const std::optional<std::filesystem::path>& running) {
  const std::optional<std::filesystem::path> named = program::named_data_dir(args, env);
  // No named folder, or no known running folder, means no refusal: the launch hands over.
  if (!named || !running) return std::nullopt;
  // The named folder is taken against the launch's own working folder before the comparison,
  // because the running instance's `cwd` may differ.
  if (same_existing_folder(absolute_against(named->string(), cwd), *running)) return std::nullopt;
  return "Zelto 已在运行，使用的数据文件夹是 " + running->string() + "；要使用数据文件夹 " + named->string() +
         "，请先退出正在运行的 Zelto";
}

void handle_args(const std::shared_ptr<App>& app, const std::vector<std::string>& args, bool first,
                 const std::string& cwd) {
  std::string listed = "[";
  // Each argument is quoted by text::debug_quoted, so the logged list shows separators and odd
  // bytes plainly.
  for (std::size_t i = 0; i < args.size(); ++i) listed += (i ? ", " : "") + text::debug_quoted(args[i]);
  program::stderr_line("[app] args " + listed + "] first=" + (first ? "true" : "false"));

  const program::CommandLine line = program::parse_command_line(args);
  if (line.files) {
    show_files_window(*app);
    return;
  }
  if (line.setup_adb) {
    std::string serial = *line.setup_adb;
    if (!app->services.setup_adb_thread) return app->services.setup_adb_thread(app, serial);
    // Held for the flow's run: the quit ends its adb runs, and the hold with them.
    run_detached("setup adb", AppLink(*app),
                 [serial](App& a) { a.services.setup_adb_thread(a.shared_from_this(), serial); });
    return;
  }
  if (line.send) {
    std::vector<std::string> paths;
    for (const std::string& path : line.send_paths) paths.push_back(absolute_against(path, cwd));
    // A "--send" with no paths after it does nothing, and does not fall through to showing the
    // main window.
    if (paths.empty()) return;
    start_send_from_file_manager(*app, std::move(paths), first);
    return;
  }
  if (line.hidden) return;
  show_main_window(*app);
}

std::string unreachable_instance_text(const std::string& why) {
  return "Zelto 已在运行，但无法联系到它（" + why + "）；请先退出正在运行的 Zelto 再试";
}

// Without a usable ZELTO_ENGINE_PORT the default port of a default-built EngineStart is used.
std::uint16_t engine_port(const program::EnvLookup& env) { return engine_port_from_env(env).value_or(EngineStart{}.port); }

bool zelto_answers_on(std::uint16_t port) {
  return lan::probe_host(boost::asio::ip::make_address_v4("127.0.0.1"), port);
}

std::optional<std::string> command_line_refusal(const std::vector<std::string>& args) {
  // Only the parser's error field is used; the text is cleaned before it reaches the terminal.
  std::optional<std::string> error = program::parse_command_line(args).error;
  if (!error) return std::nullopt;
  // The argument is shown as text, never as a terminal's control sequence.
  return "[app] " + text::clean_text(*error) + "（zelto --help 列出可用的参数）";
}

InfoRequest info_request(const std::vector<std::string>& args) {
  // Any Info value other than usage or version, including the parser's default, maps to none.
  switch (program::parse_command_line(args).info) {
    case program::CommandLine::Info::usage: return InfoRequest::usage;
    case program::CommandLine::Info::version: return InfoRequest::version;
    default: return InfoRequest::none;
  }
}

std::string usage_text() {
  return "Usage: zelto [--hidden] [--files] [--data FOLDER] [--setup-adb SERIAL] [--send FILE...]\n"
         "\n"
         "Keeps the clipboard, files and notifications of paired phones and PCs in step.\n"
         "Only one Zelto runs per user: a later launch hands its options to it and ends.\n"
         "An option with a value may also be written as --data=FOLDER; any other argument\n"
         "before --send is refused (exit status 2).\n"
         "\n"
         "  --hidden             start without showing a window (as at login)\n"
         "  --files              open the file manager\n"
         "  --data FOLDER        keep this instance's settings and history in FOLDER\n"
         "  --setup-adb SERIAL   set up the phone with this serial over ADB\n"
         "  --send FILE...       send the files to the paired phone; every later argument is a file\n"
         "  -h, --help           show this help and exit\n"
         "  --version            show the version and exit\n";
}

// For example the product name, one space, then the version, and a final newline for standard
// output.
std::string version_text() { return std::string(program::PRODUCT_NAME) + " " + std::string(program::VERSION) + "\n"; }

void on_second_instance(const std::shared_ptr<App>& app, const std::vector<std::string>& args,
                        const std::string& cwd) {
  // `first` is false here, which tells the send path that this is a forwarded launch rather than
  // the program's own.
  handle_args(app, args, false, cwd);
}

}  // namespace zelto::app
