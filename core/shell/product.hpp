#pragma once
// The program's own name and version, shown in the tray, the diagnostics
// report and the album that screenshots go into.
#include <string_view>

namespace zelto::shell {

inline constexpr std::string_view PRODUCT_NAME = "Zelto";
inline constexpr std::string_view VERSION = "0.6.14";

// The operating-system family named in the diagnostics report.
#if defined(_WIN32)
inline constexpr std::string_view OS_FAMILY = "windows";
#elif defined(__APPLE__)
inline constexpr std::string_view OS_FAMILY = "macos";
#else
inline constexpr std::string_view OS_FAMILY = "linux";
#endif

}  // namespace zelto::shell
