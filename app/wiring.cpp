#include "app/wiring.hpp"

#include "app/phone_setup.hpp"
#include "app/shell_commands.hpp"
#include "app/ui_thread.hpp"
#include "app/windows.hpp"
#include "core/shell/app_log.hpp"

namespace zelto::app {

void wire_services(App& app) {
  wire_shell_services(app);
  wire_phone_setup(app);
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
  register_phone_setup_commands(app);
}

}  // namespace zelto::app
