#pragma once
// Protection of the AI API key for the current user, standing in for the
// Windows Data Protection API: the interface the AI store seals and opens the
// key through. platform/linux/key_protection.hpp is the implementation (a
// wrapping key in the keyring or a private file), platform/fake/ one for tests.
//
// What this protects against, honestly: a copied ai.json or data directory
// does not reveal the key. It does not stop programs running as the same
// user, nor root.
//
// Errors are zelto::Error with the texts the pages show:
//   "无法使用系统密钥环：<reason>"  a Secret Service that is there but fails
//                                  (locked, no default collection, a prompt
//                                  would be needed, no answer within 5 s);
//                                  there is no silent fallback to the file
//   "找不到保护 AI Key 的密钥，请重新填写"  the wrapping key of a blob is gone
//   "AI Key 数据损坏，请重新填写"          a blob that is not one, or fails its tag
// File failures carry the path and the system's error text.
#include <cstdint>
#include <span>
#include <vector>

namespace zelto::ports {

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

}  // namespace zelto::ports
