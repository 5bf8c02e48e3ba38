#include "app/desktop/windows.hpp"

#include <malloc.h>

#include <thread>

#include "app/desktop/notifications.hpp"
#include "app/desktop/window_places.hpp"
#include "core/program/panic_log.hpp"
#include "core/program/process.hpp"

namespace zelto::app {

void release_page_when_hidden(platform::WindowSpec& spec, const program::EnvLookup& env, const char* seam) {
  spec.release_page_when_hidden = true;
  spec.release_page_after = PAGE_KEPT_WHILE_HIDDEN;
  if (std::optional<unsigned> ms = program::env_unsigned(env, seam)) spec.release_page_after = std::chrono::milliseconds(*ms);
}

platform::WindowSpec main_window_spec(const program::EnvLookup& env) {
  platform::WindowSpec spec;
  spec.label = "main";
  spec.page = "index.html";
  spec.title = "Zelto";
  spec.width = 1120;
  spec.height = 760;
  spec.min_width = 860;
  spec.min_height = 620;
  spec.framed = env("ZORVIK_PLAIN_WINDOW").has_value();
  // Shown once its page has drawn the program's state on the page the user
  // left it on, at start as after its page went.
  spec.page_says_ready = true;
  // Hidden to the tray for long, the management centre costs no web process:
  // its page comes back from its local storage and the state snapshot.
  release_page_when_hidden(spec, env, "ZELTO_MAIN_PAGE_RELEASE_MS");
  return spec;
}

platform::WindowSpec files_window_spec() {
  platform::WindowSpec spec;
  spec.label = "files";
  spec.page = "files.html";
  spec.title = "Zelto 文件管理";
  spec.width = 1120;
  spec.height = 720;
  spec.min_width = 620;
  spec.min_height = 420;
  spec.framed = false;
  return spec;
}

namespace {

// Brings the window forward, or builds it; `tag` starts the line of a failure.
void show_or_build(App& app, platform::WindowSpec spec, const char* tag, bool restore_first) {
  auto& windows = app.desktop.windows;
  if (!windows) {
    program::stderr_line(std::string(tag) + " cannot create window: no display");
    return;
  }
  restore_place(app, spec);
  if (windows->exists(spec.label)) {
    // Each step may fail on its own; the others still run.
    if (restore_first) windows->unminimize(spec.label);
    windows->show(spec.label);
    if (!restore_first) windows->unminimize(spec.label);
    windows->focus(spec.label);
    return;
  }
  if (auto error = windows->create(spec)) program::stderr_line(std::string(tag) + " cannot create window: " + *error);
}

}  // namespace

void show_main_window(App& app) { show_or_build(app, main_window_spec(app.env), "[app]", true); }

void show_files_window(App& app) { show_or_build(app, files_window_spec(), "[files]", false); }

bool on_close_requested(const std::shared_ptr<App>& app, const std::string& label) {
  if (label == "main") {
    if (app->desktop.windows) app->desktop.windows->hide("main");
    // A notification may take its time; the loop never waits for it. A
    // failure to show it is dropped.
    if (!app->close_notice_shown.exchange(true)) {
      App* a = app.get();  // the toast worker is App's own
      post_toast(*app, {[a] { a->services.show_toast(CLOSE_NOTICE_TITLE, {CLOSE_NOTICE_TEXT}); }});
    }
    return false;
  }
  if (label == "quick") {
    app->services.hide_quick_panel(*app);
    return false;
  }
  return true;
}

void on_window_destroyed(const std::shared_ptr<App>& app, const std::string& label) {
  if (label != "main" && label != "files" && label != "quick") return;
  // The wait holds the link, never App: a quit during it must not leave App
  // to be destroyed on this thread once main has returned.
  std::thread([link = AppLink(*app), delay = app->timings.trim_delay, label] {
    program::run_thread_body("memory trim", [&] {
      std::this_thread::sleep_for(delay);
      // Stands in for emptying the working set: hands freed heap pages back.
      ::malloc_trim(0);
      // The UI queue belongs to App's loop: what waits there holds the link.
      link.run([&](App& a) {
        a.post_ui([link, label] {
          link.run([&](App& live) {
            std::size_t remaining = live.desktop.windows ? live.desktop.windows->labels().size() : 0;
            live.log("[window] destroyed " + label + ", remaining=" + std::to_string(remaining));
          });
        });
      });
    });
  }).detach();
}

void toggle_main_window(App& app) {
  auto& windows = app.desktop.windows;
  // What the user sees decides, not what the last press did: the window may
  // have been shown by a second launch or the tray, or covered since.
  if (windows && windows->is_seen("main")) {
    windows->hide("main");  // a failure to hide is ignored
    app.log("[hotkey] management hidden");
    return;
  }
  show_main_window(app);
  app.log("[hotkey] management shown");
}

void install_window_handlers(const std::shared_ptr<App>& app) {
  if (!app->desktop.windows) return;
  std::weak_ptr<App> weak = app;
  app->window_places = std::make_shared<WindowPlaces>(app->data_directory() / WINDOW_PLACES_FILE,
                                                      [weak](const std::string& line) {
                                                        if (auto a = weak.lock()) a->log(line);
                                                      });
  platform::WindowShell::Handlers h;
  h.on_frame = [weak](const std::string& label, const std::string& frame) {
    if (auto a = weak.lock()) a->bridge->on_window_frame(label, frame);
  };
  h.on_close_requested = [weak](const std::string& label) {
    auto a = weak.lock();
    return a ? on_close_requested(a, label) : true;
  };
  h.on_destroyed = [weak](const std::string& label) {
    if (auto a = weak.lock()) on_window_destroyed(a, label);
  };
  h.on_placed = [weak](const std::string& label, const platform::WindowPlace& place) {
    if (auto a = weak.lock()) a->window_places->remember(label, place, [&](const std::string& line) { a->log(line); });
  };
  app->desktop.windows->set_handlers(std::move(h));
}

}  // namespace zelto::app
