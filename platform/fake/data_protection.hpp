#pragma once
// An in-memory DataProtection for tests: blobs are the bytes XOR 0x5a behind
// a "FAKE" prefix (never the plain bytes), every call is counted, and either
// direction can be made to fail with a given text.
#include <mutex>
#include <optional>
#include <string>

#include "core/ports/key_protection.hpp"
#include "core/util/error.hpp"

namespace zelto::platform::fake {

class FakeDataProtection final : public ports::DataProtection {
 public:
  std::vector<std::uint8_t> protect(std::span<const std::uint8_t> plain) override {
    std::lock_guard lock(mutex_);
    ++protect_calls;
    if (fail_protect) throw Error(*fail_protect);
    std::vector<std::uint8_t> blob{'F', 'A', 'K', 'E'};
    for (std::uint8_t b : plain) blob.push_back(b ^ 0x5a);
    return blob;
  }

  std::vector<std::uint8_t> unprotect(std::span<const std::uint8_t> blob) override {
    std::lock_guard lock(mutex_);
    ++unprotect_calls;
    if (fail_unprotect) throw Error(*fail_unprotect);
    if (blob.size() < 4 || std::string(blob.begin(), blob.begin() + 4) != "FAKE") throw Error(ports::KEY_CORRUPT_TEXT);
    std::vector<std::uint8_t> plain;
    for (std::size_t i = 4; i < blob.size(); ++i) plain.push_back(blob[i] ^ 0x5a);
    return plain;
  }

  // Set before the calls they affect.
  std::optional<std::string> fail_protect;
  std::optional<std::string> fail_unprotect;
  int protect_calls = 0;
  int unprotect_calls = 0;

 private:
  std::mutex mutex_;
};

}  // namespace zelto::platform::fake
