#include "app/wiring.hpp"

#include "app/hotkeys.hpp"
#include "app/shell_commands.hpp"
#include "app/snippet_ai.hpp"
#include "app/ui_thread.hpp"
#include "app/windows.hpp"
#include "core/shell/app_log.hpp"

namespace zelto::app {

void wire_services(App& app) {
  wire_shell_services(app);
  app.services.register_hotkeys = [](App& a) {
    const Settings settings = get_settings(*a.engine);
    return register_hotkeys(*a.desktop.ui, a.desktop.shortcuts, {settings.hotkey, settings.quick_hotkey}, a.hotkey,
                            a.quick_hotkey);
  };
  app.services.parse_hotkey = [](const std::string& text) { return parse_hotkey(text).has_value(); };
  wire_snippet_ai_services(app);
  // Until the quick panel brings its own: hide its window when there is one.
  app.services.hide_quick_panel = [](App& a) {
    if (a.desktop.windows && a.desktop.windows->exists("quick")) a.desktop.windows->hide("quick");
  };
}

void register_commands(App& app) {
  App* a = &app;  // App outlives its dispatcher and every handler in it
  ipc::Dispatcher& d = *app.dispatcher;
  d.sync("diagnostics_text", [a] { return shell::diagnostics_text_in(a->data_directory()); });
  d.async("open_files", [a] { return run_on_main_thread(a->desktop.ui, [a] { show_files_window(*a); }); });
  register_shell_commands(app);
  register_snippet_ai_commands(app);
}

}  // namespace zelto::app
