#pragma once
// The places of the outside world that are not folders (those come from
// files::FolderPlaces): each has its own share of the outside pool.
#include <string>

#include "core/rt/outside.hpp"

namespace zelto::rt::places {

inline Place cloud_server() { return {"server:cloud", "云服务器"}; }
inline Place ai_server() { return {"server:ai", "AI 服务器"}; }
inline Place update_server() { return {"server:update", "更新服务器"}; }
inline Place keyring() { return {"keyring", "密钥环"}; }
inline Place sound() { return {"sound", "声音服务"}; }
inline Place notifications() { return {"desktop:notifications", "通知服务"}; }
inline Place file_manager() { return {"desktop:file-manager", "文件管理器"}; }
inline Place clipboard() { return {"desktop:clipboard", "剪贴板"}; }
// A child program, by its name: "adb", "nmcli".
inline Place program(const std::string& name) { return {"program:" + name, name}; }

}  // namespace zelto::rt::places
