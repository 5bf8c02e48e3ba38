#pragma once
// The two global hotkeys' texts and their registration: the management
// hotkey (setting `hotkey`, default "Alt+C") and the quick-panel hotkey
// (`quick_hotkey`, default "Alt+V"). A registered hotkey is kept in its slot
// as the accelerator text handed to the shortcut service, which is also the
// text the service reports on a press.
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

// What refuses a hotkey text, or none when it can be registered:
// "无法识别快捷键：{text}" or HOTKEY_NEEDS_MODIFIER + text (the text trimmed).
std::optional<std::string> hotkey_error(std::string_view text);

struct HotkeyTexts {
  std::string hotkey;        // the setting `hotkey`
  std::string quick_hotkey;  // the setting `quick_hotkey`
};

// Unregisters what the two slots hold, then registers the management hotkey
// and the quick one in that order, storing each in its slot. The first error
// ends the run: the text of hotkey_error or "{text} 注册失败（可能已被其他程序占用）：
// {reason}". An empty text leaves its slot empty. The registration runs on the
// UI thread; called from another thread, this waits for it. Without a
// shortcut service (no display) the texts are checked and nothing is grabbed.
std::optional<std::string> register_hotkeys(platform::UiLoop& ui, const std::shared_ptr<platform::Shortcuts>& shortcuts,
                                            const HotkeyTexts& texts, HotkeySlot& management, HotkeySlot& quick);

}  // namespace zelto::app
