#pragma once
// The check of every path that a paired device names, and the user texts of
// I/O errors.
#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>

#include "core/files/winpath.hpp"

namespace zelto::files {

// Checks a device's path and returns it in the path model, or throws
// zelto::Error with the user text ("路径无效", "不支持网络路径",
// "路径必须是绝对路径"). Beyond empty paths, NUL, network and relative forms
// and ".." it refuses everything Windows would quietly rewrite or treat as a
// device: two leading separators of any kind, components ending in "." or " ",
// the characters : * ? " < > | and control characters after the drive prefix,
// and reserved device names. "." components are dropped.
WinPath validate_path(std::string_view text);

// True for CON, PRN, AUX, NUL, COM0-9, LPT0-9, CONIN$, CONOUT$, with or
// without an extension, in any case.
bool is_reserved_device_name(std::string_view component);

// The user text of an I/O error: not found, permission denied and already
// exists have texts of their own; a system error reads
// "<message> (os error <code>)"; anything else its own message.
std::string io_error_text(const std::error_code& ec);
std::string io_error_text(const std::system_error& e);
// An errno value.
std::string io_error_text(int errno_value);

inline std::error_code errno_code(int e) { return {e, std::system_category()}; }

}  // namespace zelto::files
