#pragma once
// The program's command line, read one way by every part that looks at it:
// the actions of a launch, the data folder, the options kept by the desktop
// entries and a restart, and --help/--version.
//
// The first argument is the program's path, never an option. "--data" and
// "--setup-adb" take the argument that follows them as their value, whatever
// it is. "--send" ends the options: every argument after it is a file, also
// one whose name starts with "-" (the file managers hand the selected names
// on as they are, relative to the shown folder). Options are matched exactly;
// anything else is ignored.
#include <optional>
#include <string>
#include <vector>

namespace zelto::program {

struct CommandLine {
  bool files = false;   // "--files"
  bool hidden = false;  // "--hidden"
  // The value of the first "--data" (maybe blank); a later one is never used.
  std::optional<std::string> data;
  // The value of the first "--setup-adb".
  std::optional<std::string> setup_adb;
  bool send = false;                    // "--send" was given
  std::vector<std::string> send_paths;  // every argument after it, as given
  // The first of "-h"/"--help" and "--version".
  enum class Info { none, usage, version } info = Info::none;
};

inline CommandLine parse_command_line(const std::vector<std::string>& args) {
  CommandLine out;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--send") {
      out.send = true;
      out.send_paths.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (a == "--data" || a == "--setup-adb") {
      if (i + 1 >= args.size()) break;
      std::optional<std::string>& slot = a == "--data" ? out.data : out.setup_adb;
      const bool first = !slot;
      ++i;
      if (first) slot = args[i];
      continue;
    }
    if (a == "--files") out.files = true;
    if (a == "--hidden") out.hidden = true;
    if (out.info == CommandLine::Info::none) {
      if (a == "-h" || a == "--help") out.info = CommandLine::Info::usage;
      if (a == "--version") out.info = CommandLine::Info::version;
    }
  }
  return out;
}

}  // namespace zelto::program
