#pragma once
// The key protection of core/ports/key_protection.hpp on Linux.
//
// The key is sealed with AES-256-GCM under a random 32-byte wrapping key, one
// per user. With a Secret Service on the session bus (running or activatable)
// the wrapping key lives in the default collection of the keyring (schema
// "org.zelto.KeyProtection", attribute purpose = "ai-key"); without one it
// lives in $XDG_STATE_HOME/Kelvornad/key-protection (default
// ~/.local/state/...), mode 0600 in a 0700 folder owned by the user. Never in
// the data directory, so a copied data folder does not carry it; with the
// keyring neither does a backup of the home folder.
//
// A sealed blob is: "ZKP1", one byte for where the wrapping key lives
// (1 keyring, 2 file), a 12-byte nonce, the ciphertext and the 16-byte tag;
// its first five bytes are the associated data.
#include <chrono>
#include <cstdint>
#include <memory>

#include "core/ports/key_protection.hpp"
#include "core/program/process.hpp"

namespace zelto::platform {

inline constexpr const char* KEY_BLOB_MAGIC = "ZKP1";
inline constexpr std::uint8_t KEY_IN_KEYRING = 1;
inline constexpr std::uint8_t KEY_IN_FILE = 2;
inline constexpr const char* KEYRING_SCHEMA = "org.zelto.KeyProtection";
inline constexpr const char* KEYRING_PURPOSE = "ai-key";
inline constexpr const char* KEY_FILE_NAME = "key-protection";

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
std::shared_ptr<ports::DataProtection> make_key_protection(KeyProtectionOptions options = {});

}  // namespace zelto::platform
