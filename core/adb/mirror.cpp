/*
 * Builds scrcpy's command line for one phone and starts it detached. mirror_arguments points
 * scrcpy at the host on MIRROR_PORT and adds the preset's size, frame-rate and bit-rate options.
 * scrcpy_args hands these to proc::spawn_detached and returns only a start error.
 */
#include "core/adb/mirror.hpp"

#include "core/proc/child.hpp"

namespace zelto::adb {

std::vector<std::string> mirror_arguments(const std::string& host, const std::string& preset) {
  std::vector<std::string> args{"--tcpip=" + host + ":" + std::string(MIRROR_PORT)};
  if (preset == "best") {
    args.insert(args.end(), {"--max-size=3200", "--max-fps=120", "--video-codec=h264", "--video-bit-rate=30M",
                             "--audio-codec=flac", "--audio-buffer=150"});
  } else {
    // Any preset other than "best", including an empty one or "Best", gets these three options and
    // sets no codec or audio option.
    args.insert(args.end(), {"--max-size=1600", "--max-fps=60", "--video-bit-rate=8M"});
  }
  return args;
}

std::optional<std::string> scrcpy_args(const std::filesystem::path& scrcpy, const std::string& host,
                                       const std::string& preset) {
  proc::Command cmd;
  cmd.program = proc::program_of(scrcpy);
  cmd.args = mirror_arguments(host, preset);
  try {
    proc::spawn_detached(cmd);
  } catch (const proc::StartError& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

}  // namespace zelto::adb
