#pragma once
// The program's own name and version, shown in the tray, the diagnostics
// report and the album that screenshots go into.
#include <string_view>

namespace zelto::program {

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

}  // namespace zelto::program

namespace zelto::program {

// The relay service's HTTPS base: the self-update and the cloud relay both
// talk to it. Tests point the program elsewhere with ZELTO_API_BASE.
inline constexpr std::string_view API_BASE = "https://relay.zelto.app";
// Where the user reads the binding code and the service's status.
inline constexpr std::string_view STATUS_PAGE_URL = "https://relay.zelto.app/status";

}  // namespace zelto::program
