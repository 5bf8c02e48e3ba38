#include "core/cloud/status.hpp"

namespace zelto::cloud {

std::atomic<bool> RELAY_CONNECTED{false};
rt::Guarded<std::optional<std::string>> RELAY_LAST_ERROR;
std::atomic<std::int64_t> RELAY_LAST_SYNC{0};

void set_relay_error(std::optional<std::string> text) { RELAY_LAST_ERROR.set(std::move(text)); }

}  // namespace zelto::cloud
