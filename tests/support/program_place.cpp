#include "tests/support/program_place.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <thread>

namespace zelto::test {

namespace fs = std::filesystem;

const char* program_binary() {
  static const std::string path = [] {
    const char* given = std::getenv("ZELTO_BINARY");
    return std::string(given && *given ? given : ZELTO_BINARY_DIR "/app/zelto");
  }();
  return path.c_str();
}

const char* testpeer_binary() { return ZELTO_BINARY_DIR "/tools/testpeer/testpeer"; }

ProgramPlace::ProgramPlace() {
  fs::create_directories(run);
  fs::create_directories(home);
  ::chmod(run.c_str(), 0700);
}

std::vector<std::string> ProgramPlace::env(std::vector<std::string> more) const {
  std::vector<std::string> e = {"XDG_RUNTIME_DIR=" + run.string(),
                                "HOME=" + home.string(),
                                "USERPROFILE=" + home.string(),
                                "XDG_CACHE_HOME=" + (home / ".cache").string(),
                                "XDG_CONFIG_HOME=" + (home / ".config").string(),
                                "XDG_DATA_HOME=" + (home / ".local" / "share").string()};
  e.insert(e.end(), more.begin(), more.end());
  return e;
}

std::vector<std::string> ProgramPlace::headless_env(std::vector<std::string> more) const {
  more.insert(more.begin(), {"DISPLAY=", "WAYLAND_DISPLAY="});
  return env(std::move(more));
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

bool has_line(const std::string& text, const std::string& line) {
  return text.find(line + "\n") != std::string::npos;
}

std::size_t count_lines(const std::string& text, const std::string& line) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(line + "\n", at)) != std::string::npos; at += line.size()) ++n;
  return n;
}

}  // namespace zelto::test
