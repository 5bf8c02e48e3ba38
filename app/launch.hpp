#pragma once
// What a launch asks for: its command-line actions, run for the program's own
// launch at the end of the set-up step and for every later launch that the
// single-instance guard forwards.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "core/program/process.hpp"

namespace zelto::app {

// The one action of an argument list (program path first, read by
// program::parse_command_line: every argument after "--send" is a file, also
// one named like an option), in this order: "--files" opens the file manager;
// "--setup-adb" with a following serial sets that phone up on a thread of its
// own; "--send" hands every later argument, as a path, to
// send_from_file_manager (none: nothing at all); "--hidden" shows nothing;
// otherwise the management window. Relative paths after "--send" are taken
// against `cwd`, the working folder of the launch that gave them.
// Prints "[app] args [...] first=<bool>" on the standard error stream. UI thread.
void handle_args(const std::shared_ptr<App>& app, const std::vector<std::string>& args, bool first,
                 const std::string& cwd);

// The line a launch prints on standard error and ends with status
// USAGE_ERROR_STATUS, before anything else (before --help and --version, before
// reaching a running instance), when its command line holds an argument the
// program does not understand (program::CommandLine::error): that argument
// named ("无法识别的参数：--bogus") and where the options are told. None for a
// command line it understands.
inline constexpr int USAGE_ERROR_STATUS = 2;
std::optional<std::string> command_line_refusal(const std::vector<std::string>& args);

// What a launch asks of this program alone, answered on standard output
// without starting anything or reaching a running instance: "-h" or "--help"
// (the usage) and "--version". Looked for after the program path and before
// "--send", whose later arguments are paths, and never in the value that
// follows "--data" or "--setup-adb".
enum class InfoRequest { none, usage, version };
InfoRequest info_request(const std::vector<std::string>& args);
std::string usage_text();
std::string version_text();

// A later launch's arguments and working folder. UI thread.
void on_second_instance(const std::shared_ptr<App>& app, const std::vector<std::string>& args,
                        const std::string& cwd);

// Whether a later launch must end instead of handing its arguments to the
// running instance, whose data folder is `running` (published beside its
// socket): the launch names a folder of its own (--data, else ZORVIK_DATA:
// program::named_data_dir; relative to `cwd`) that is not that one. The same
// folder is the same device and inode, so another spelling of it or a link
// to it is no other; a folder that does not exist is another. The line the
// launch prints then (after "[app] "); none when it names no folder (it
// hands over to whichever instance runs) or `running` is not known.
std::optional<std::string> other_data_folder_refusal(const std::vector<std::string>& args,
                                                     const program::EnvLookup& env, const std::string& cwd,
                                                     const std::optional<std::filesystem::path>& running);

// What a launch says (after "[app] ", before it ends with a non-zero status)
// when a Zelto runs that it cannot hand its arguments to, never the port's
// error of a second start:
// "Zelto 已在运行，但无法联系到它（<why>）；请先退出正在运行的 Zelto 再试".
std::string unreachable_instance_text(const std::string& why);

// The engine's port of this machine (ZELTO_ENGINE_PORT, else EngineStart's),
// and whether a Zelto answers there on 127.0.0.1 (its hello to the LAN
// probe's greeting: lan::probe_host). Blocks for the probe's time limits at
// most (a few seconds, for a listener that takes the greeting and is silent).
std::uint16_t engine_port(const program::EnvLookup& env);
bool zelto_answers_on(std::uint16_t port);

// `path` made absolute against `cwd` (an absolute path stays as it is; the
// bytes of both are kept).
std::string absolute_against(const std::string& path, const std::string& cwd);

}  // namespace zelto::app
