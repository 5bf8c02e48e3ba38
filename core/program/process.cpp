/*
 * Reads the process's own state from the system: environment values through EnvLookup functions,
 * the argument list and executable path from /proc/self, and lines written to the standard error
 * descriptor with write().
 */
#include "core/program/process.hpp"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <unistd.h>

namespace zelto::program {

EnvLookup process_env() {
  // getenv runs inside the lambda, so each lookup sees the environment as it is at that moment.
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

EnvLookup env_table(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const std::string& name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

std::optional<unsigned> env_unsigned(const EnvLookup& env, const std::string& name) {
  std::optional<std::string> text = env(name);
  if (!text) return std::nullopt;
  unsigned value = 0;
  // from_chars accepts no sign, space or prefix, so "+5", " 5" and "" fail; a value above the
  // unsigned range fails with result_out_of_range.
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  // A trailing non-digit, as in "12a", stops the parse early and is rejected here.
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

std::vector<std::string> process_args() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  if (!in) return {};
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // NUL-terminated arguments; an empty argument is a NUL of its own.
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all.substr(start, end - start));
    // Stepping past the NUL lets the final terminator end the loop: "a\0\0b\0" gives "a", "", "b".
    start = end + 1;
  }
  return args;
}

std::optional<std::filesystem::path> current_exe() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

void stderr_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::string_view rest = line;
  while (!rest.empty()) {
    // write may take only part of the line, so the rest is retried; EINTR repeats, any other
    // failure drops what remains.
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace zelto::program
