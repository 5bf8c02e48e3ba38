#pragma once
// The shell's own commands (state, pairing, set-up starts, sending, the job
// list, settings, pause, notifications, updates) and the service slots it
// fills.
#include "app/app.hpp"

namespace zelto::app {

void register_shell_commands(App& app);
void wire_shell_services(App& app);

// The engine's event reader hands every event here (start options).
std::function<void(Event)> engine_event_handler(const std::shared_ptr<App>& app);

}  // namespace zelto::app
