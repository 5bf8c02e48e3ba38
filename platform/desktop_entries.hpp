#pragma once
// The program's entries in the desktop session: start at login, the file
// managers' "Send To" target that starts the program with --send and the
// files, and the program's own menu entry that its notifications name. The
// settings commands, the state snapshot and the notifications call only this;
// platform/linux/desktop_entries.hpp writes them as freedesktop desktop entries.
//
// Threads: any; each call reads or writes the entries afresh.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zelto::platform {

inline constexpr std::string_view SENDTO_FOLDER_MISSING = "找不到右键菜单的文件夹（HOME 和 XDG_DATA_HOME 都未设置）";
inline constexpr std::string_view SHORTCUT_FAILED = "创建右键菜单失败";
// Switching the right-click menu off could not remove one of its files; the
// answer goes on with the file and the system's reason.
inline constexpr std::string_view SENDTO_REMOVE_FAILED = "关闭右键菜单失败";
// The running program's file is gone (replaced or removed while it runs) and
// no other path names it: an entry would start nothing.
inline constexpr std::string_view PROGRAM_FILE_MISSING = "找不到 Zelto 的程序文件（它可能在运行中被更新或删除），请重新启动 Zelto 后再试";

class DesktopEntries {
 public:
  virtual ~DesktopEntries() = default;
  // None on success, else the answer's error text. Start at login answers
  // system texts ("Invalid argument (os error 22)"); Send To answers
  // SENDTO_FOLDER_MISSING, SHORTCUT_FAILED or SENDTO_REMOVE_FAILED; both
  // answer PROGRAM_FILE_MISSING when the program's file cannot be found. Off
  // removes the entry (a missing one counts as removed).
  virtual std::optional<std::string> set_autostart(bool on) = 0;
  virtual std::optional<std::string> set_sendto(bool on) = 0;
  // The snapshot's flags: start at login starts this executable; the Send
  // To entry exists.
  virtual bool autostart_enabled() const = 0;
  virtual bool sendto_enabled() const = 0;
  // Writes the program's menu entry, with the icon when given; false when it
  // could not be written. Only the instance on the default data folder
  // writes it: one given another folder leaves the entry alone.
  virtual bool write_app_entry(const std::optional<std::filesystem::path>& icon) = 0;
};

}  // namespace zelto::platform
