#pragma once
// Ephemeral ECDH on P-256 for pairing.
#include <array>
#include <functional>

#include "core/crypto/bytes.hpp"

namespace zelto::crypto {

struct P256KeyPair {
  std::array<std::uint8_t, 32> secret;       // big-endian scalar, 1 <= scalar < group order
  std::array<std::uint8_t, 65> public_key;   // SEC1 uncompressed: 0x04 || X || Y
};

// A fresh key pair from the secure random source.
P256KeyPair p256_keypair();

// The public key (SEC1 uncompressed) of a scalar; zelto::Error("bad private
// key") when the scalar is 0 or not below the group order.
std::array<std::uint8_t, 65> p256_public_key(const std::array<std::uint8_t, 32>& secret);

// The X coordinate (32 bytes, big-endian) of secret * peer point. The peer's
// key may be 33 bytes starting 02/03 (compressed), 65 bytes starting 04
// (uncompressed) or 33 bytes starting 05 (X only); anything else, a point off
// the curve included, throws zelto::Error("bad public key").
std::array<std::uint8_t, 32> p256_shared_secret(const std::array<std::uint8_t, 32>& secret,
                                                ByteView peer_public);

// Throws zelto::Error("bad public key") for every key p256_shared_secret
// refuses as one; costs a point decoding, no multiplication.
void p256_check_public(ByteView peer_public);

namespace detail {
// p256_keypair with its random draws taken from `draw` (each call fills 32
// bytes), so the rejection of out-of-range scalars can be tested.
P256KeyPair p256_keypair_from(const std::function<void(std::span<std::uint8_t>)>& draw);
}  // namespace detail

}  // namespace zelto::crypto
