/*
 * Turns the user's hotkey texts into accelerator strings, checks that each is fit to be grabbed in
 * every program, and registers the two global hotkeys. parse_hotkey normalises the tokens and lets
 * platform::parse_accelerator have the last word. hotkey_error combines that parse with
 * is_sound_global_hotkey, and register_hotkeys runs hotkey_error before it grabs anything.
 * Grabbing and releasing go through on_ui_and_wait, so callers on any thread reach the shortcut
 * service only on the UI thread.
 */
#include "app/desktop/hotkeys.hpp"

#include <future>
#include <vector>

#include "app/app.hpp"
#include "core/util/text.hpp"
#include "platform/accelerator.hpp"

namespace zelto::app {

namespace {

// Runs fn on the UI thread and returns its result; directly when already there.
template <class F>
auto on_ui_and_wait(platform::UiLoop& ui, F fn) -> decltype(fn()) {
  // Posting and then waiting from the UI thread itself would block the very thread that must run
  // the task, so that case calls fn directly.
  if (ui.on_ui_thread()) return fn();
  // The posted lambda holds a shared pointer to the move-only task; any exception from fn is
  // stored in the future and rethrown by get below.
  auto task = std::make_shared<std::packaged_task<decltype(fn())()>>(std::move(fn));
  auto result = task->get_future();
  ui.post([task] { (*task)(); });
  return result.get();
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::string normalize_hotkey_token(std::string_view token) {
  const std::string trimmed = text::trim_white_space(token);
  const std::string lower = text::ascii_lower(trimmed);
  if (lower == "alt") return "Alt";
  if (lower == "ctrl" || lower == "control") return "Control";
  if (lower == "shift") return "Shift";
  if (lower == "win" || lower == "meta" || lower == "super") return "Super";
  // Clearing bit 0x20 upper-cases an ASCII letter: 'v' (0x76) becomes 'V' (0x56), giving "KeyV".
  // An upper-case letter is left as it is.
  if (trimmed.size() == 1 && is_ascii_letter(trimmed[0]))
    return std::string("Key") + static_cast<char>(trimmed[0] & ~0x20);
  if (trimmed.size() == 1 && trimmed[0] >= '0' && trimmed[0] <= '9') return std::string("Digit") + trimmed[0];
  return trimmed;
}

std::optional<std::string> parse_hotkey(std::string_view text) {
  std::string joined;
  std::size_t start = 0;
  // The loop runs while start <= size so the part after the last '+' is read too; after that part,
  // start is size + 1 and the loop ends. For example, " ctrl + shift + v " gives
  // "Control+Shift+KeyV", and "Ctrl++V" drops its empty middle token.
  while (start <= text.size()) {
    std::size_t plus = text.find('+', start);
    if (plus == std::string_view::npos) plus = text.size();
    std::string token = normalize_hotkey_token(text.substr(start, plus - start));
    if (!token.empty()) {
      if (!joined.empty()) joined += '+';
      joined += token;
    }
    start = plus + 1;
  }
  if (joined.empty()) return std::nullopt;
  std::optional<platform::Accelerator> parsed = platform::parse_accelerator(joined);
  if (!parsed) return std::nullopt;
  return parsed->text;
}

bool is_sound_global_hotkey(const platform::Accelerator& accelerator) {
  using namespace platform;
  // Ctrl, Alt or Win alone is enough. Shift alone is not, since Shift with a letter still types.
  if (accelerator.modifiers & (MOD_CONTROL | MOD_ALT | MOD_SUPER)) return true;
  const std::string& key = accelerator.key;
  if (key.size() >= 2 && key[0] == 'F' && key[1] >= '1' && key[1] <= '9') return true;  // F1..F24
  for (std::string_view prefix : {"Audio", "Media", "Launch", "Browser"})
    if (key.starts_with(prefix)) return true;
  for (std::string_view quiet : {"PrintScreen", "Pause", "ScrollLock", "Help", "Power", "Sleep", "WakeUp"})
    if (key == quiet) return true;
  return false;
}

std::string hotkey_echo(std::string_view text) {
  // The text is made lossy UTF-8 first, so counting and truncation work on scalars. The count is
  // taken on the uncut text, so "…" appears only when something was cut.
  const std::string trimmed = text::utf8_lossy(text::trim_white_space(text));
  std::string shown = text::escape_controls(text::truncate_scalars(trimmed, HOTKEY_ECHO_CHARS));
  if (text::count_scalars(trimmed) > HOTKEY_ECHO_CHARS) shown += "…";
  return shown;
}

std::optional<std::string> hotkey_error(std::string_view text) {
  const std::string trimmed = text::trim_white_space(text);
  std::optional<std::string> accelerator = parse_hotkey(trimmed);
  std::optional<platform::Accelerator> parsed;
  // parse_hotkey returns only text, so it is parsed again to get the modifiers and key that the
  // soundness rule needs.
  if (accelerator) parsed = platform::parse_accelerator(*accelerator);
  if (!parsed) return "无法识别快捷键：" + hotkey_echo(trimmed);
  if (!is_sound_global_hotkey(*parsed)) return HOTKEY_NEEDS_MODIFIER + hotkey_echo(trimmed);
  return std::nullopt;
}

HotkeyRefusals register_hotkeys(platform::UiLoop& ui, const std::shared_ptr<platform::Shortcuts>& shortcuts,
                                const HotkeyTexts& texts, HotkeySlot& management, HotkeySlot& quick) {
  // Each slot's old value is taken out and the slot is cleared in one guarded step. The old value
  // is then released on the UI thread.
  for (HotkeySlot* slot : {&management, &quick}) {
    std::optional<std::string> held = slot->with([](std::optional<std::string>& s) {
      std::optional<std::string> taken = std::move(s);
      s.reset();
      return taken;
    });
    if (held && shortcuts) on_ui_and_wait(ui, [&] { shortcuts->unregister_shortcut(*held); });
  }

  // One hotkey's registration; its refusal, if any.
  auto one = [&](const std::string& setting, HotkeySlot& slot) -> std::optional<std::string> {
    const std::string text = text::trim_white_space(setting);
    if (text.empty()) return std::nullopt;
    if (std::optional<std::string> refused = hotkey_error(text)) return refused;
    // hotkey_error returned none, which means parse_hotkey succeeded, so this dereference has a
    // value.
    const std::string accelerator = *parse_hotkey(text);
    if (!shortcuts) return std::nullopt;
    std::optional<std::string> failed =
        on_ui_and_wait(ui, [&] { return shortcuts->register_shortcut(accelerator); });
    if (failed) return hotkey_echo(text) + " 注册失败（可能已被其他程序占用）：" + *failed;
    // The slot is set only after the service accepts the grab, so it holds what the next call must
    // unregister.
    slot.set(accelerator);
    return std::nullopt;
  };
  HotkeyRefusals refusals;
  refusals.hotkey = one(texts.hotkey, management);
  refusals.quick_hotkey = one(texts.quick_hotkey, quick);
  return refusals;
}

HotkeyRefusals register_app_hotkeys(App& app) {
  const Settings settings = get_settings(*app.engine);
  HotkeyRefusals refusals = register_hotkeys(*app.desktop.ui, app.desktop.shortcuts,
                                             {settings.hotkey, settings.quick_hotkey}, app.hotkey, app.quick_hotkey);
  app.hotkey_refusals.set(refusals);
  for (const std::optional<std::string>& refused : {refusals.hotkey, refusals.quick_hotkey})
    if (refused) app.log("[hotkey] " + *refused);
  return refusals;
}

void wire_hotkey_services(App& app) {
  app.services.register_hotkeys = [](App& a) { register_app_hotkeys(a); };
  app.services.check_hotkey = [](const std::string& text) { return hotkey_error(text); };
}

}  // namespace zelto::app
