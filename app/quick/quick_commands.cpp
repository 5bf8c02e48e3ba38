#include "app/quick/quick_commands.hpp"

#include <unistd.h>

#include <future>
#include <thread>

#include "app/desktop/window_places.hpp"
#include "app/desktop/windows.hpp"
#include "core/clip/flow.hpp"
#include "core/clip/history_commands.hpp"
#include "core/program/panic_log.hpp"
#include "core/program/process.hpp"
#include "core/snippets/store.hpp"

namespace zelto::app {

namespace {

constexpr const char* QUICK = "quick";

// A short thread of its own, which the program waits for before it ends.
void spawn(App& app, const char* name, std::function<void()> body) {
  start_quick_thread(app.quick, name, std::move(body));
}

void mirror_visibility(App& app) {
  app.quick->panel_visible = app.desktop.windows && app.desktop.windows->is_visible(QUICK);
}

void start_hide_and_refocus(App& app) {
  spawn(app, "quick refocus", [q = app.quick] { hide_and_refocus(*q); });
}

// Hides the panel on the UI thread: directly when already there, else posted
// (the paste threads wait for the panel to be gone).
void hide_on_ui(App& app) {
  if (app.desktop.ui->on_ui_thread()) return hide_quick_panel(app);
  app.post_ui([weak = app.weak_from_this()] {
    if (auto a = weak.lock()) hide_quick_panel(*a);
  });
}

// The history item's text (empty for an image); none when it is gone.
std::optional<std::string> history_text(App& app, std::uint64_t id) {
  if (!app.clip) return std::nullopt;
  for (const clip::HistoryItem& item : clip::history_snapshot(*app.clip))
    if (item.id == id) return item.text;
  return std::nullopt;
}

// PRIMARY is served by the UI thread's toolkit: a paste thread asks it there
// and waits, briefly, since a UI thread that is ending sets nothing.
void set_primary_on_ui(const AppLink& link, const std::string& text) {
  std::future<void> done;
  const bool posted = link.run([&](App& a) {
    if (!a.desktop.windows) return;
    auto set = std::make_shared<std::promise<void>>();
    done = set->get_future();
    a.post_ui([link, text, set] {
      link.run([&](App& live) {
        if (live.desktop.windows) live.desktop.windows->set_primary_text(text);
      });
      set->set_value();
    });
  });
  if (posted && done.valid()) done.wait_for(std::chrono::seconds(2));
}

void copy_text_to_clipboard(const std::shared_ptr<clip::ClipSync>& clip, std::string text) {
  if (clip) clip::copy_text(*clip, std::move(text));
}

ipc::Outcome quick_activate(App& app, std::uint64_t id, bool paste) {
  std::optional<std::string> text = history_text(app, id);
  if (!text) return ipc::Outcome::error(clip::HISTORY_ITEM_EXPIRED);
  if (paste) {
    hide_on_ui(app);
    spawn(app, "quick paste", [q = app.quick, clip = app.clip, id, text = std::move(*text)] {
      quick_paste_history(*q, text, [&] { return clip::recopy_history_item(*clip, id); });
    });
    return ipc::Outcome();
  }
  if (!clip::recopy_history_item(*app.clip, id)) return ipc::Outcome::error(clip::HISTORY_ITEM_EXPIRED);
  hide_on_ui(app);
  start_hide_and_refocus(app);
  return ipc::Outcome();
}

ipc::Outcome quick_snippet_activate(App& app, const std::string& id, std::string text, bool paste) {
  if (!app.snippets || !snippets::find_snippet(*app.snippets, id)) return ipc::Outcome::error(SNIPPET_GONE);
  if (paste) {
    hide_on_ui(app);
    // The paste thread holds the link, never App: the quit waits for it a while only.
    spawn(app, "quick paste", [q = app.quick, link = AppLink(app), text = std::move(text)] {
      quick_paste_snippet(*q, text, [&] { link.run([&](App& a) { a.services.copy_text(a, text); }); });
    });
    return ipc::Outcome();
  }
  app.services.copy_text(app, std::move(text));
  hide_on_ui(app);
  start_hide_and_refocus(app);
  return ipc::Outcome();
}

// UI thread.
ipc::Outcome enable_keyboard(App& app) {
  auto& windows = app.desktop.windows;
  if (!windows || !windows->exists(QUICK)) return ipc::Outcome::error(QUICK_NOT_OPEN);
  // Each step may fail on its own; the others still run.
  set_no_activate(app, false);
  windows->show(QUICK);
  windows->focus(QUICK);
  mirror_visibility(app);
  return ipc::Outcome();
}

// Runs fn on the UI thread and waits for its result; directly when there.
template <class F>
auto on_ui_and_wait(App& app, F fn) -> decltype(fn()) {
  if (app.desktop.ui->on_ui_thread()) return fn();
  auto task = std::make_shared<std::packaged_task<decltype(fn())()>>(std::move(fn));
  auto result = task->get_future();
  app.post_ui([task] { (*task)(); });
  return result.get();
}

}  // namespace

platform::WindowSpec quick_window_spec(const program::EnvLookup& env) {
  platform::WindowSpec spec;
  spec.label = QUICK;
  spec.page = "quick.html";
  spec.title = "Zelto Quick";
  spec.width = 430;
  spec.height = 560;
  spec.min_width = 340;
  spec.min_height = 400;
  spec.framed = false;
  spec.focusable = false;
  spec.always_on_top = true;
  spec.utility = true;
  // Mapped once its page is drawn in its theme, never light first in the
  // dark theme.
  spec.page_says_ready = true;
  // Used now and then, the panel keeps its page for quick shows; left hidden
  // long, it lets the page and its web process go. A page with an open
  // editor, settings or AI answer holds itself.
  release_page_when_hidden(spec, env, "ZELTO_QUICK_PAGE_RELEASE_MS");
  return spec;
}

void set_no_activate(App& app, bool flag) {
  if (app.desktop.windows) app.desktop.windows->set_focusable(QUICK, !flag);
}

void show_no_activate(App& app) {
  // Not focusable and kept above: shown on top, the keyboard stays where it was.
  if (app.desktop.windows) app.desktop.windows->show(QUICK);
}

void hide_quick_panel(App& app) {
  if (app.desktop.windows && app.desktop.windows->exists(QUICK)) app.desktop.windows->hide(QUICK);
  mirror_visibility(app);
}

void toggle_quick_panel(App& app) {
  auto& windows = app.desktop.windows;
  QuickPaste& q = *app.quick;
  if (!windows) {
    q.both_logs("[quick] cannot create window: no display");
    return;
  }
  platform::WindowSpec spec = quick_window_spec(app.env);
  if (windows->exists(QUICK)) {
    if (windows->is_visible(QUICK)) {
      hide_quick_panel(app);
      start_hide_and_refocus(app);
      return;
    }
    remember_paste_target(q);
    restore_place(app, spec);
  } else {
    remember_paste_target(q);
    restore_place(app, spec);
    if (auto error = windows->create(spec)) {
      q.both_logs("[quick] cannot create window: " + *error);
      return;
    }
  }
  set_no_activate(app, true);
  windows->show(QUICK);
  show_no_activate(app);
  mirror_visibility(app);
}

void window_tracker_thread(const std::shared_ptr<QuickPaste>& quick,
                           const std::function<std::shared_ptr<platform::ForegroundWatch>()>& make_watch) {
  if (!make_watch || !quick->windows) return;
  std::shared_ptr<platform::ForegroundWatch> watch = make_watch();
  if (!watch) return;
  // A watch that cannot work is not reported: the panel then uses the window in front.
  watch->run([&](platform::NativeWindow window) { track_foreground_window(*quick, window); });
}

void wire_quick_panel_services(App& app) {
  QuickPaste& q = *app.quick;
  q.windows = app.desktop.foreground;
  q.own_pid = static_cast<std::uint32_t>(::getpid());
  q.log = app.log_fn;
  q.set_primary = [link = AppLink(app)](const std::string& text) { set_primary_on_ui(link, text); };

  WinVState& w = *app.win_v;
  w.make_grab = app.desktop.super_v_grab;
  w.log = app.log_fn;
  // Called on the hook's own thread.
  w.request_quick_panel = [link = AppLink(app)] {
    link.run([&](App& a) {
      a.post_ui([link] { link.run([](App& live) { live.services.toggle_quick_panel(live); }); });
    });
  };

  app.services.toggle_quick_panel = [](App& a) { toggle_quick_panel(a); };
  app.services.hide_quick_panel = [](App& a) { hide_quick_panel(a); };
  app.services.set_win_v_takeover = [](App& a, bool on) {
    // Without a display the setting is kept and no hook thread starts.
    if (!a.win_v->make_grab) {
      a.win_v->enabled = on;
      return;
    }
    set_win_v_takeover(a.win_v, on);
  };
  app.services.window_tracker_thread = [q = app.quick, make = app.desktop.foreground_watch] {
    window_tracker_thread(q, make);
  };
  app.services.copy_text = [](App& a, std::string text) { copy_text_to_clipboard(a.clip, std::move(text)); };
  app.services.copy_phone_text = [](App& a, std::string text) {
    if (a.clip) clip::apply_remote_clip_text(*a.clip, std::move(text));
  };
}

void register_quick_commands(App& app) {
  App* a = &app;  // App outlives its dispatcher and every handler in it
  ipc::Dispatcher& d = *app.dispatcher;
  d.sync("quick_activate", [a](std::uint64_t id, bool paste) { return quick_activate(*a, id, paste); });
  d.sync("quick_hide", [a] {
    hide_on_ui(*a);
    start_hide_and_refocus(*a);
  });
  d.sync("quick_enable_keyboard", [a] { return on_ui_and_wait(*a, [a] { return enable_keyboard(*a); }); });
  d.sync("quick_snippet_activate", [a](std::string id, std::string text, bool paste) {
    return quick_snippet_activate(*a, id, std::move(text), paste);
  });
}

}  // namespace zelto::app
