/*
 * Puts the program together in two passes over App. wire_services lets each area fill its service
 * slots, and register_commands lets each area add its handlers to the dispatcher. Each function
 * does nothing but call the areas' own wiring functions in the fixed order shown.
 */
#include "app/wiring.hpp"

#include "app/commands/audio_commands.hpp"
#include "app/commands/clip_commands.hpp"
#include "app/commands/cloud_commands.hpp"
#include "app/commands/lan_commands.hpp"
#include "app/commands/phone_setup_commands.hpp"
#include "app/commands/shell_commands.hpp"
#include "app/commands/snippet_ai_commands.hpp"
#include "app/desktop/hotkeys.hpp"
#include "app/files/file_commands.hpp"
#include "app/quick/quick_commands.hpp"

namespace zelto::app {

void wire_services(App& app) {
  wire_snippet_ai_services(app);
  wire_cloud_services(app);
  wire_shell_services(app);
  wire_hotkey_services(app);
  wire_phone_setup(app);
  wire_quick_panel_services(app);
  wire_file_services(app);
}

void register_commands(App& app) {
  register_shell_commands(app);
  register_lan_commands(app);
  register_file_commands(app);
  register_clip_commands(app);
  register_snippet_ai_commands(app);
  register_quick_commands(app);
  register_phone_setup_commands(app);
  register_cloud_commands(app);
  register_audio_commands(app);
}

}  // namespace zelto::app
