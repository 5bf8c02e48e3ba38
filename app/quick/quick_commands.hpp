#pragma once
// The quick panel window "quick" and its commands: shown over the window the
// user was typing in without taking its keyboard focus, hidden again by the
// next toggle, a choice or its close button; a chosen history item or snippet
// is pasted into that window by a short thread of its own.
#include <chrono>

#include "app/app.hpp"
#include "platform/desktop.hpp"

namespace zelto::app {

inline constexpr const char* QUICK_NOT_OPEN = "Quick 面板尚未打开";
inline constexpr const char* SNIPPET_GONE = "这个常用片段已经不存在";

// "quick": quick.html, "Zelto Quick", 430 x 560 (at least 340 x 400), without
// the system frame, always on top, not focusable when first shown; its page
// goes after PAGE_KEPT_WHILE_HIDDEN hidden (ZELTO_QUICK_PAGE_RELEASE_MS in
// `env` replaces that wait); a new page is shown once it says it has drawn
// in its theme.
platform::WindowSpec quick_window_spec(const program::EnvLookup& env);

// UI thread. Shows the panel without taking the focus (remembering the window
// to paste into first), or hides it and brings that window back when it is
// visible.
void toggle_quick_panel(App& app);
// UI thread. Hides the panel when it exists.
void hide_quick_panel(App& app);
// The focusable attribute of the panel: not focusable with `flag` on.
void set_no_activate(App& app, bool flag);
// Shows the panel on top without giving it the keyboard.
void show_no_activate(App& app);

// Fills the quick panel's service slots (toggle and hide, the Win+V takeover,
// the window tracker, copy_text) and the paste state's hooks.
void wire_quick_panel_services(App& app);
// quick_activate, quick_hide, quick_enable_keyboard, quick_snippet_activate.
void register_quick_commands(App& app);

// The window tracker's body: follows the window in front for the rest of the
// run; returns at once without a display.
void window_tracker_thread(const std::shared_ptr<QuickPaste>& quick,
                           const std::function<std::shared_ptr<platform::ForegroundWatch>()>& make_watch);

}  // namespace zelto::app
