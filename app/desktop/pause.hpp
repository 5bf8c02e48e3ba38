#pragma once
// Pausing clipboard sync from the tray or the pages, and keeping the tray's
// check item, its tooltip and the pages' state in step with the pause.
#include <cstdint>
#include <memory>
#include <optional>

#include "app/app.hpp"

namespace zelto::app {

// Pauses for `minutes` (none: until resumed) or resumes. Any thread.
void set_paused(App& app, bool paused, std::optional<std::uint64_t> minutes);

// The tray's check item, the tooltip and the pages' state, from the pause as
// it is now. Any thread.
void refresh_pause_displays(App& app);

}  // namespace zelto::app
