#pragma once
// Protection of the AI API key for the current user, standing in for the
// Windows Data Protection API.
//
// The key is sealed with AES-256-GCM under a random 32-byte wrapping key, one
// per user. With a Secret Service on the session bus (running or activatable)
// the wrapping key lives in the default collection of the keyring (schema
// "org.zelto.KeyProtection", attribute purpose = "ai-key"); without one it
// lives in $XDG_STATE_HOME/Kelvornad/key-protection (default
// ~/.local/state/...), mode 0600 in a 0700 folder owned by the user. Never in
// the data directory, so a copied data folder does not carry it.
//
// A sealed blob is: "ZKP1", one byte for where the wrapping key lives
// (1 keyring, 2 file), a 12-byte nonce, the ciphertext and the 16-byte tag;
// its first five bytes are the associated data.
//
// What this protects against, honestly: a copied ai.json or data directory
// does not reveal the key, and with the keyring neither does a backup of the
// home folder. Like DPAPI, it does not stop programs running as the same user,
// nor root.
//
// Errors are zelto::Error with the texts the pages show:
//   "无法使用系统密钥环：<reason>"  a Secret Service that is there but fails
//                                  (locked, no default collection, a prompt
//                                  would be needed, no answer within 5 s);
//                                  there is no silent fallback to the file
//   "找不到保护 AI Key 的密钥，请重新填写"  the wrapping key of a blob is gone
//   "AI Key 数据损坏，请重新填写"          a blob that is not one, or fails its tag
// File failures carry the path and the system's error text.
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/program/process.hpp"

namespace zelto::platform {

inline constexpr const char* KEY_BLOB_MAGIC = "ZKP1";
inline constexpr std::uint8_t KEY_IN_KEYRING = 1;
inline constexpr std::uint8_t KEY_IN_FILE = 2;
inline constexpr const char* KEYRING_SCHEMA = "org.zelto.KeyProtection";
inline constexpr const char* KEYRING_PURPOSE = "ai-key";
inline constexpr const char* KEY_FILE_NAME = "key-protection";

inline constexpr const char* KEYRING_ERROR_PREFIX = "无法使用系统密钥环：";
inline constexpr const char* KEY_MISSING_TEXT = "找不到保护 AI Key 的密钥，请重新填写";
inline constexpr const char* KEY_CORRUPT_TEXT = "AI Key 数据损坏，请重新填写";

class DataProtection {
 public:
  virtual ~DataProtection() = default;
  // Seals `plain` for this user; nothing is stored when it fails.
  virtual std::vector<std::uint8_t> protect(std::span<const std::uint8_t> plain) = 0;
  // Opens a blob of protect().
  virtual std::vector<std::uint8_t> unprotect(std::span<const std::uint8_t> blob) = 0;
};

struct KeyProtectionOptions {
  // HOME, XDG_STATE_HOME, DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR: the
  // process environment when empty. Without a bus address in it (and no
  // $XDG_RUNTIME_DIR/bus) the session bus is never contacted. The keyring
  // calls themselves use the process's session bus.
  program::EnvLookup env;
  // Each call to the Secret Service ends by then.
  std::chrono::milliseconds keyring_timeout{5000};
};

// The Linux implementation described above.
std::shared_ptr<DataProtection> make_key_protection(KeyProtectionOptions options = {});

}  // namespace zelto::platform
