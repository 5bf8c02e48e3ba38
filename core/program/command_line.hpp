#pragma once
// The program's command line, read one way by every part that looks at it:
// the actions of a launch, the data folder, the options kept by the desktop
// entries and a restart, and --help/--version.
//
// The first argument is the program's path, never an option. "--data" and
// "--setup-adb" take the argument that follows them as their value, whatever
// it is, or the text after "=" in one argument ("--data=X" is "--data X").
// "--send" ends the options: every argument after it is a file, also one whose
// name starts with "-" (the file managers hand the selected names on as they
// are, relative to the shown folder). Options are matched exactly; anything
// else before "--send" is not understood, and neither is an option that wants
// a value at the end of the line.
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
  // The first argument not understood, in the program's words: one that is
  // none of the options ("无法识别的参数：--bogus"), or an option whose value
  // is missing ("参数 --data 缺少值"). A launch that has one does nothing else.
  std::optional<std::string> error;
};

inline CommandLine parse_command_line(const std::vector<std::string>& args) {
  CommandLine out;
  auto refuse = [&out](std::string why) {
    if (!out.error) out.error = std::move(why);
  };
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--send") {
      out.send = true;
      out.send_paths.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    // An option with a value: "--data X" or "--data=X".
    const std::size_t equals = a.rfind("--", 0) == 0 ? a.find('=') : std::string::npos;
    const std::string name = a.substr(0, equals);
    if (name == "--data" || name == "--setup-adb") {
      std::optional<std::string>& slot = name == "--data" ? out.data : out.setup_adb;
      std::string value;
      if (equals != std::string::npos) {
        value = a.substr(equals + 1);
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        refuse("参数 " + name + " 缺少值");
        break;
      }
      if (!slot) slot = std::move(value);
      continue;
    }
    if (a == "--files") {
      out.files = true;
    } else if (a == "--hidden") {
      out.hidden = true;
    } else if (a == "-h" || a == "--help") {
      if (out.info == CommandLine::Info::none) out.info = CommandLine::Info::usage;
    } else if (a == "--version") {
      if (out.info == CommandLine::Info::none) out.info = CommandLine::Info::version;
    } else {
      refuse("无法识别的参数：" + a);
    }
  }
  return out;
}

}  // namespace zelto::program
