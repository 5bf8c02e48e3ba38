/*
 * Implements the settings commands over the engine's guarded Config. Each change and its save run
 * inside one config.with, so no other change can come between them. A failed save is reported, but
 * the change stays in memory. The successful paths of set_settings, the pickers and set_alias end
 * with a "state" event. set_hotkey registers the hotkeys after the change and restores the old
 * text when the new one is refused.
 */
#include "app/commands/settings_commands.hpp"

#include "app/desktop/tray.hpp"
#include "app/state.hpp"
#include "core/adb/tool_paths.hpp"
#include "core/engine/receive.hpp"
#include "core/util/text.hpp"

namespace zelto::app {

namespace {

// Runs `change` on the configuration and saves it, under the lock; the save
// error's text, if any (the change stays in memory).
template <class F>
std::optional<std::string> change_and_save(App& app, F change) {
  return app.engine->config.with([&](Config& c) -> std::optional<std::string> {
    change(c);
    try {
      save_config(c);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::nullopt;
  });
}

}  // namespace

bool page_may_set(std::string_view key) {
  // Any other key passes, including unknown ones; settings_from_value decides whether the merged
  // result is valid.
  return key != "cloud_secret" && key != "cloud_device" && key != "adb_path" && key != "scrcpy_path";
}

std::optional<std::string> set_settings(App& app, const json::Value& patch) {
  auto answer = app.engine->config.with([&](Config& c) -> std::optional<std::string> {
    // The patch is merged over the current settings as JSON, and each allowed key replaces its
    // whole value. A patch that is not an object changes nothing but still re-saves.
    json::Value current = settings_to_value(c.settings);
    if (patch.is_object()) {
      for (auto it = patch.begin(); it != patch.end(); ++it) {
        if (page_may_set(it.key())) current[it.key()] = it.value();
      }
    }
    Settings next;
    try {
      // An invalid merge returns its error before c.settings is touched. A save failure after this
      // point leaves the new settings in memory.
      next = settings_from_value(current);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    c.settings = std::move(next);
    try {
      save_config(c);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::nullopt;
  });
  // On any error, neither the takeover nor the state event runs.
  if (answer) return answer;
  // The Win+V takeover is applied again from the stored settings after every successful patch,
  // whether or not it changed.
  app.services.set_win_v_takeover(app, get_settings(*app.engine).win_v_takeover);
  emit_state(app);
  return std::nullopt;
}

std::optional<std::string> set_autostart(App& app, bool on) {
  return app.desktop_entries()->set_autostart(on);
}

std::optional<std::string> set_sendto(App& app, bool on) {
  return app.desktop_entries()->set_sendto(on);
}

void store_picked_path(App& app, bool scrcpy, const std::string& path) {
  // Kept in memory, a path without a UTF-8 form would fail every later save
  // and snapshot.
  if (!text::is_valid_utf8(path)) {
    app.emit("toast", json::Value{{"kind", "error"}, {"text", "path contains invalid UTF-8 characters"}});
    return;
  }
  // scrcpy true selects scrcpy_path, false selects download_dir.
  auto error = change_and_save(app, [&](Config& c) {
    if (scrcpy)
      c.settings.scrcpy_path = path;
    else
      c.settings.download_dir = path;
  });
  if (error) {
    app.emit("toast", json::Value{{"kind", "error"}, {"text", *error}});
    return;
  }
  emit_state(app);
}

void pick_scrcpy(const std::shared_ptr<App>& app) {
  // Without a dialog provider, the pick does nothing.
  if (!app->desktop.dialogs) return;
  auto current = adb::find_scrcpy(get_settings(*app->engine).scrcpy_path, app->env);
  // The dialog opens in the folder of the scrcpy that is found now, else with an empty start
  // folder.
  std::string start = current ? current->parent_path().string() : std::string();
  // The callback holds App weakly. A closed App, a cancelled pick or an empty pick stores nothing,
  // and only the first picked path is used.
  std::weak_ptr<App> weak = app;
  app->desktop.dialogs->pick_file("选择 scrcpy", "scrcpy", {"scrcpy"}, start,
                                  [weak](std::optional<std::vector<std::string>> picked) {
                                    auto a = weak.lock();
                                    if (!a || !picked || picked->empty()) return;
                                    store_picked_path(*a, true, picked->front());
                                  });
}

void pick_download_dir(const std::shared_ptr<App>& app) {
  if (!app->desktop.dialogs) return;
  std::weak_ptr<App> weak = app;
  app->desktop.dialogs->pick_folder("选择接收文件的位置", [weak](std::optional<std::vector<std::string>> picked) {
    auto a = weak.lock();
    if (!a || !picked || picked->empty()) return;
    store_picked_path(*a, false, picked->front());
  });
}

void transfers_clear(App& app) {
  app.transfers.with([](std::vector<json::Value>& list) {
    std::erase_if(list, [](const json::Value& e) {
      // Only entries that are objects with type "fileProgress" are kept; every other entry,
      // including entries that are not objects, is removed.
      return !(e.is_object() && e.contains("type") && e["type"] == "fileProgress");
    });
  });
}

std::optional<std::string> set_alias(App& app, const std::string& id, const std::string& alias) {
  // A blank alias after trimming clears the alias, and the displayed name falls back to the peer's
  // own name.
  const std::string trimmed = text::trim_white_space(alias);
  struct Result {
    bool found = false;
    std::string display;
    std::optional<std::string> error;
  };
  Result r = app.engine->config.with([&](Config& c) {
    Result out;
    for (Peer& p : c.peers) {
      // Only the first peer with this id is changed and saved; the loop stops there.
      if (p.id != id) continue;
      out.found = true;
      p.alias = trimmed.empty() ? std::nullopt : std::optional<std::string>(trimmed);
      out.display = trimmed.empty() ? p.name : trimmed;
      try {
        save_config(c);
      } catch (const std::exception& e) {
        out.error = e.what();
      }
      break;
    }
    return out;
  });
  if (!r.found) return std::string("没有这台设备");
  if (r.error) return r.error;
  // A live session of the peer takes the new display name; without one, only the configuration
  // changes.
  app.engine->sessions.with([&](std::map<std::string, Session>& sessions) {
    if (auto it = sessions.find(id); it != sessions.end()) it->second.name = r.display;
  });
  refresh_tray_tooltip(app);
  emit_state(app);
  return std::nullopt;
}

std::optional<std::string> check_hotkey(App& app, const std::string& hotkey) {
  const std::string text = text::trim_white_space(hotkey);
  // A blank text turns the shortcut off: stored empty, nothing registered.
  if (text.empty()) return std::nullopt;
  return app.services.check_hotkey(text);
}

std::optional<std::string> set_hotkey(App& app, bool quick, const std::string& hotkey) {
  const std::string text = text::trim_white_space(hotkey);
  // The text is checked before anything is stored, so a refused text leaves the setting as it was.
  if (std::optional<std::string> refused = check_hotkey(app, text)) return refused;
  auto field = [quick](Settings& s) -> std::string& { return quick ? s.quick_hotkey : s.hotkey; };
  // The old text is read before the change so that a refusal can restore it.
  std::string old = app.engine->config.with([&](Config& c) { return field(c.settings); });
  change_and_save(app, [&](Config& c) { field(c.settings) = text; });  // a failed save is ignored
  app.services.register_hotkeys(app);
  // The refusals are read only after the registration, which fills them.
  const HotkeyRefusals refusals = app.hotkey_refusals.copy();
  std::optional<std::string> error = quick ? refusals.quick_hotkey : refusals.hotkey;
  if (!error) return std::nullopt;
  // The old text is stored and registered again, and the refusal is returned to the page.
  change_and_save(app, [&](Config& c) { field(c.settings) = old; });
  app.services.register_hotkeys(app);
  return error;
}

}  // namespace zelto::app
