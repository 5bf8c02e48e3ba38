#pragma once
// Screen mirroring: scrcpy reaches the phone through adb over TCP/IP on port
// 5555 of its LAN address. The program starts it and lets it go.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelto::adb {

inline constexpr std::string_view MIRROR_PORT = "5555";

// "--tcpip=<host>:5555" and the preset's options; only "best", exactly,
// is the high-quality preset.
std::vector<std::string> mirror_arguments(const std::string& host, const std::string& preset);

// Starts scrcpy with those arguments; it is reaped when it ends and never
// waited for. The system's error text when it cannot start.
std::optional<std::string> scrcpy_args(const std::filesystem::path& scrcpy, const std::string& host,
                                       const std::string& preset);

}  // namespace zelto::adb
