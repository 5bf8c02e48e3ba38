#pragma once
// The two global hotkeys' texts and their registration: the management
// hotkey (setting `hotkey`, default "Alt+C") and the quick-panel hotkey
// (`quick_hotkey`, default "Alt+V"). A registered hotkey is kept in its slot
// as the accelerator text handed to the shortcut service, which is also the
// text the service reports on a press.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/rt/guarded.hpp"
#include "platform/accelerator.hpp"
#include "platform/desktop.hpp"

namespace zelto::app {

using HotkeySlot = rt::Guarded<std::optional<std::string>>;

// One token of a hotkey text: alt -> Alt; ctrl, control -> Control; shift ->
// Shift; win, meta, super -> Super (case-insensitive, after trimming); one
// ASCII letter -> "Key" + the letter in upper case; one digit -> "Digit" + the
// digit; anything else the trimmed token unchanged.
std::string normalize_hotkey_token(std::string_view token);

// The accelerator of a hotkey text: tokens split at "+", trimmed, empty ones
// dropped, normalised and joined with "+"; none when no token is left or the
// shortcut grammar refuses the result.
std::optional<std::string> parse_hotkey(std::string_view text);

// A global hotkey is pressed inside every program, so it must not be a key the
// user types: without Ctrl, Alt or Win only F1-F24 and the keys that type and
// move nothing (media, browser and launch keys, PrintScreen, Pause,
// ScrollLock, Help, Power, Sleep, WakeUp) may stand alone or with Shift.
bool is_sound_global_hotkey(const platform::Accelerator& accelerator);
inline constexpr const char* HOTKEY_NEEDS_MODIFIER =
    "全局快捷键需要包含 Ctrl、Alt 或 Win（F1–F24 可以单独使用或只加 Shift）：";

// A hotkey text as an error or a log line echoes it: trimmed, its control
// characters escaped, and at most HOTKEY_ECHO_CHARS characters followed by
// "…" (a stored text may be of any length).
inline constexpr std::size_t HOTKEY_ECHO_CHARS = 64;
std::string hotkey_echo(std::string_view text);

// What refuses a hotkey text, or none when it can be registered:
// "无法识别快捷键：{text}" or HOTKEY_NEEDS_MODIFIER + text (the text as
// hotkey_echo gives it). The one rule: the settings sheet asks it too.
std::optional<std::string> hotkey_error(std::string_view text);

struct HotkeyTexts {
  std::string hotkey;        // the setting `hotkey`
  std::string quick_hotkey;  // the setting `quick_hotkey`
};

// Why each hotkey is not registered: the text of hotkey_error or "{text}
// 注册失败（可能已被其他程序占用）：{reason}"; none when it is registered or its
// text is empty.
struct HotkeyRefusals {
  std::optional<std::string> hotkey;
  std::optional<std::string> quick_hotkey;
  friend bool operator==(const HotkeyRefusals&, const HotkeyRefusals&) = default;
};

// Unregisters what the two slots hold, then registers the management hotkey
// and the quick one, each on its own: a refused one leaves its slot empty and
// the other is still registered. An empty text leaves its slot empty. The
// registration runs on the UI thread; called from another thread, this waits
// for it. Without a shortcut service (no display) the texts are checked and
// nothing is grabbed.
HotkeyRefusals register_hotkeys(platform::UiLoop& ui, const std::shared_ptr<platform::Shortcuts>& shortcuts,
                                const HotkeyTexts& texts, HotkeySlot& management, HotkeySlot& quick);

struct App;

// Registers the hotkeys of the settings into App.hotkey and App.quick_hotkey,
// keeps what was refused in App.hotkey_refusals and logs each refusal as
// "[hotkey] <refusal>".
HotkeyRefusals register_app_hotkeys(App& app);

// The shell's hotkey services: registering the settings' hotkeys, and the
// rule the settings and the hotkey sheet check a text against.
void wire_hotkey_services(App& app);

}  // namespace zelto::app
