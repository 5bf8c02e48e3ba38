#include "core/files/validate_path.hpp"

#include <array>

#include "core/util/error.hpp"
#include "core/util/os_error.hpp"
#include "core/util/text.hpp"

namespace zelto::files {
namespace {

constexpr std::string_view INVALID = "路径无效";

bool forbidden_char(unsigned char c) {
  if (c < 0x20) return true;
  switch (c) {
    case ':': case '*': case '?': case '"': case '<': case '>': case '|':
      return true;
    default:
      return false;
  }
}

}  // namespace

bool is_reserved_device_name(std::string_view component) {
  // Windows looks at the part before the first "." with trailing spaces
  // removed: "con .txt" and "CON.tar.gz" are the console too.
  std::string_view base = component.substr(0, component.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  std::string up = text::ascii_lower(base);
  static constexpr std::array<std::string_view, 6> plain = {"con", "prn", "aux", "nul", "conin$", "conout$"};
  for (auto n : plain) {
    if (up == n) return true;
  }
  if (up.size() == 4 && (up.starts_with("com") || up.starts_with("lpt")) && up[3] >= '0' && up[3] <= '9') {
    return true;
  }
  return false;
}

WinPath validate_path(std::string_view text) {
  if (text.empty()) throw Error(std::string(INVALID));
  if (text.find('\0') != std::string_view::npos) throw Error(std::string(INVALID));
  if (text.size() >= 2 && is_separator(text[0]) && is_separator(text[1])) {
    throw Error("不支持网络路径");
  }
  std::size_t prefix = drive_prefix_length(text);
  if (prefix == 0) throw Error("路径必须是绝对路径");

  WinPath path;
  char d = text[0];
  path.drive = d >= 'a' ? static_cast<char>(d - 'a' + 'A') : d;
  std::string_view rest = text.substr(prefix);
  std::vector<std::string> parts = split_components(rest);
  for (const auto& p : parts) {
    if (p == "..") throw Error(std::string(INVALID));
  }
  for (unsigned char c : rest) {
    if (forbidden_char(c)) throw Error(std::string(INVALID));
  }
  for (auto& p : parts) {
    if (p == ".") continue;
    if (p.back() == '.' || p.back() == ' ' || is_reserved_device_name(p)) {
      throw Error(std::string(INVALID));
    }
    path.parts.push_back(std::move(p));
  }
  return path;
}

std::string io_error_text(const std::error_code& ec) {
  // A device is given the program's words for these three only (its app
  // reads the others as the system's text); the user at this PC reads the
  // words for the rest too (user_text).
  for (std::errc kind : {std::errc::no_such_file_or_directory, std::errc::permission_denied,
                         std::errc::operation_not_permitted, std::errc::file_exists}) {
    if (ec == kind) return std::string(*os_error_words(static_cast<int>(kind)));
  }
  return os_error_text(ec);
}

std::string io_error_text(const std::system_error& e) { return io_error_text(e.code()); }

std::string io_error_text(int errno_value) { return io_error_text(errno_code(errno_value)); }

}  // namespace zelto::files
