#include "app/wiring.hpp"

#include "app/audio_commands.hpp"
#include "app/cloud_commands.hpp"
#include "app/commands/clip_commands.hpp"
#include "app/desktop/hotkeys.hpp"
#include "app/files/file_commands.hpp"
#include "app/lan_commands.hpp"
#include "app/phone_setup_commands.hpp"
#include "app/quick/quick_commands.hpp"
#include "app/shell_commands.hpp"
#include "app/snippet_ai_commands.hpp"

namespace zelto::app {

void wire_services(App& app) {
  wire_snippet_ai_services(app);
  wire_cloud_services(app);
  wire_shell_services(app);
  app.services.register_hotkeys = [](App& a) { register_app_hotkeys(a); };
  app.services.check_hotkey = [](const std::string& text) { return hotkey_error(text); };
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
