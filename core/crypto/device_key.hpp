#pragma once
// The Ed25519 device key of the cloud relay.
#include <optional>
#include <string>
#include <string_view>

namespace zelto::crypto {

struct DeviceKey {
  std::string seed_hex;    // 64 lower-case hexadecimal characters (the secret)
  std::string public_key;  // 43 characters, URL-safe base64 without padding
};

// A new key from a 32-byte random seed.
DeviceKey new_device_key();

// The public key of a stored seed; none unless the text is exactly 64
// hexadecimal digits (either case).
std::optional<std::string> device_public_key(std::string_view seed_hex);

}  // namespace zelto::crypto
