#pragma once
// Where the program is put together: each part of the program fills its
// service slots and registers its commands here, one line each.
#include "app/app.hpp"

namespace zelto::app {

// Fills the service slots whose owners exist.
void wire_services(App& app);

// Registers every command handler with app.dispatcher. Call once, before the
// UI loop runs.
void register_commands(App& app);

}  // namespace zelto::app
