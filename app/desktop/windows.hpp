#pragma once
// The program's windows and what happens when they close: closing the
// management window or the quick panel only hides it, closing any other window
// destroys it, and the program never ends because its last window went away
// (nothing here asks the loop to quit). After a window is destroyed the
// program gives memory back to the system.
#include <chrono>
#include <memory>
#include <string>

#include "app/app.hpp"
#include "platform/desktop.hpp"

namespace zelto::app {

inline constexpr const char* CLOSE_NOTICE_TITLE = "Zelto 仍在后台运行";
inline constexpr const char* CLOSE_NOTICE_TEXT =
    "窗口已收起：面板托盘区的 Zelto 图标里可以找到它，单击打开菜单（含管理中心和 Win+V 面板），中键单击直接打开管理中心。";

// How long a hidden window keeps its page before letting it go, so that a
// window shown again soon is there at once, as the user left it.
inline constexpr std::chrono::minutes PAGE_KEPT_WHILE_HIDDEN{10};

// The page of the window `spec` describes goes once the window has been hidden PAGE_KEPT_WHILE_HIDDEN
// (the whole milliseconds of the environment variable `seam` replace that
// wait), unless it holds unfinished work.
void release_page_when_hidden(platform::WindowSpec& spec, const program::EnvLookup& env, const char* seam);

// "main": index.html, "Zelto", 1120 x 760 (at least 860 x 620); without the
// system frame unless ZORVIK_PLAIN_WINDOW is set (any value); its page goes
// after PAGE_KEPT_WHILE_HIDDEN hidden (ZELTO_MAIN_PAGE_RELEASE_MS replaces it);
// a new page is shown once it says it has drawn the program's state.
platform::WindowSpec main_window_spec(const program::EnvLookup& env);
// "files": files.html, "Zelto 文件管理", 1120 x 720 (at least 620 x 420), always
// without the system frame.
platform::WindowSpec files_window_spec();

// Shows (un-minimised, focused) the window, building it when it does not
// exist, where the user left it. UI thread. Without a display, or when building fails, one line on
// the standard error stream ("[app] cannot create window: ..." and
// "[files] cannot create window: ..." respectively).
void show_main_window(App& app);
void show_files_window(App& app);

// The window shell's close request: true lets the window close. UI thread.
bool on_close_requested(const std::shared_ptr<App>& app, const std::string& label);
// A window is gone: after the trim delay, malloc_trim and
// "[window] destroyed <label>, remaining=<n>". UI thread.
void on_window_destroyed(const std::shared_ptr<App>& app, const std::string& label);

// The management hotkey: hides the management window when the user sees it,
// else shows it ("[hotkey] management hidden" / "[hotkey] management shown").
// UI thread.
void toggle_main_window(App& app);

// Connects the window shell to the bridge, to the two handlers above and to
// the remembered window places.
void install_window_handlers(const std::shared_ptr<App>& app);

}  // namespace zelto::app
