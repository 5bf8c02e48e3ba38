#pragma once
// The keys and the code derived from a pairing, and the two keys of a session.
#include <array>
#include <optional>
#include <string>

#include "core/crypto/bytes.hpp"

namespace zelto::crypto {

inline constexpr std::string_view PSK_LABEL = "kelvornad/v1/psk";
inline constexpr std::string_view CODE_LABEL = "kelvornad/v1/code";
inline constexpr std::string_view SESSION_LABEL = "kelvornad/v1/session";

// HKDF-SHA256(ikm = shared || extra (when given), salt, info PSK_LABEL, 32).
// Pairing passes the transcript hash as salt and, for QR pairing, the token as
// the extra value.
std::array<std::uint8_t, 32> derive_psk(ByteView shared, std::optional<ByteView> extra,
                                        ByteView salt);

// The six-digit code both sides show: the first 4 bytes of
// SHA-256(CODE_LABEL || value), big-endian, modulo 1,000,000, zero-padded.
std::string pairing_code(ByteView value32);

struct SessionKeys {
  std::array<std::uint8_t, 64> bytes;
  // Views into `bytes`: valid while this object lives.
  // What the side that opened the TCP connection sends is sealed with this.
  ByteView client_to_server() const { return ByteView(bytes).first(32); }
  ByteView server_to_client() const { return ByteView(bytes).last(32); }
};

// HKDF-SHA256(ikm = psk, salt = client nonce || server nonce, info
// SESSION_LABEL, 64). Both sides pass the connection client's nonce first.
SessionKeys session_keys(ByteView psk, ByteView client_nonce, ByteView server_nonce);

}  // namespace zelto::crypto
