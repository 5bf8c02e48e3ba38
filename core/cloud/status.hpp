#pragma once
// The relay's status for the whole run: written by the push channel and the
// cloud commands, read by the status object the cloud page shows. Not saved.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "core/rt/guarded.hpp"

namespace zelto::cloud {

// The relay answered "ready" on the live connection.
extern std::atomic<bool> RELAY_CONNECTED;
// The last error of the relay connection.
extern rt::Guarded<std::optional<std::string>> RELAY_LAST_ERROR;
// Unix milliseconds of the last push received; 0 before the first.
extern std::atomic<std::int64_t> RELAY_LAST_SYNC;

// Records the error cleaned and capped (core/util/clean_text.hpp).
void set_relay_error(std::optional<std::string> text);

}  // namespace zelto::cloud
