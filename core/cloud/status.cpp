#include "core/cloud/status.hpp"

#include "core/util/clean_text.hpp"

namespace zelto::cloud {

std::atomic<bool> RELAY_CONNECTED{false};
rt::Guarded<std::optional<std::string>> RELAY_LAST_ERROR;
std::atomic<std::int64_t> RELAY_LAST_SYNC{0};

void set_relay_error(std::optional<std::string> error) {
  // Parts of it come from the relay, and every status read returns it to the page.
  if (error) error = text::clean_text(*error);
  RELAY_LAST_ERROR.set(std::move(error));
}

}  // namespace zelto::cloud
