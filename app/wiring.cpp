#include "app/wiring.hpp"

#include "app/audio_commands.hpp"
#include "app/cloud_commands.hpp"
#include "app/desktop/hotkeys.hpp"
#include "app/desktop/windows.hpp"
#include "app/files/file_commands.hpp"
#include "app/files/file_desk.hpp"
#include "app/lan_commands.hpp"
#include "app/phone_setup_commands.hpp"
#include "app/quick/quick_commands.hpp"
#include "app/shell_commands.hpp"
#include "app/snippet_ai_commands.hpp"
#include "app/ui_thread.hpp"
#include "core/clip/history_commands.hpp"
#include "core/program/app_log.hpp"
#include "platform/linux/pulse_audio.hpp"

namespace zelto::app {

void wire_services(App& app) {
  wire_snippet_ai_services(app);
  wire_cloud_services(app);
  wire_shell_services(app);
  app.services.register_hotkeys = [](App& a) { register_app_hotkeys(a); };
  app.services.check_hotkey = [](const std::string& text) { return hotkey_error(text); };
  wire_phone_setup(app);
  wire_quick_panel_services(app);
  app.services.run_file_jobs = [](std::shared_ptr<App> a) { run_file_jobs(std::move(a)); };
  // Staged starts empty with every run.
  app.services.register_staged = [](App& a) {
    if (a.files) a.files->staged = std::make_shared<files::Staged>();
  };
}

void register_commands(App& app) {
  App* a = &app;  // App outlives its dispatcher and every handler in it
  ipc::Dispatcher& d = *app.dispatcher;
  d.sync("diagnostics_text", [a] { return program::diagnostics_text_in(a->data_directory()); });
  d.async("open_files", [a] { return run_on_main_thread(a->desktop.ui, [a] { show_files_window(*a); }); });
  register_shell_commands(app);
  register_lan_commands(app);
  register_file_commands(app);
  d.sync("clip_history", [a] { return json::Value(clip::clip_history(*a->clip)); });
  d.sync("clip_recopy", [a](std::string text) { clip::clip_recopy(*a->clip, std::move(text)); });
  d.sync("clip_recopy_id", [a](std::uint64_t id) { clip::clip_recopy_id(*a->clip, id); });
  d.sync("clip_history_clear", [a] { clip::clip_history_clear(*a->clip); });
  register_snippet_ai_commands(app);
  register_quick_commands(app);
  register_phone_setup_commands(app);
  register_cloud_commands(app);

  if (!app.audio) {
    AudioHostOptions options;
    app.audio = std::make_shared<AudioHost>(platform::linux_desktop::make_pulse_audio(options.timings.command_limit),
                                            [a](const json::Value& snapshot) { a->emit("audioState", snapshot); },
                                            options);
  }
  register_audio_commands(app);
}

}  // namespace zelto::app
