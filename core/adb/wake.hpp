#pragma once
// A paired phone asks over the LAN to have its service started: adb connects
// to the address it gave, starts the daemon and disconnects again. Its lines
// ("[wake] …") go to the standard error stream only.
#include <functional>
#include <optional>
#include <string>

#include "core/program/process.hpp"

namespace zelto::adb {

// One wake request for "ip:port"; `adb_path` is the setting. `line` receives
// each report line (without its line feed).
void wake_worker(const std::string& addr, const std::optional<std::string>& adb_path, const program::EnvLookup& env,
                 const std::function<void(const std::string&)>& line);

}  // namespace zelto::adb
