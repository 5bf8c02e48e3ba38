#pragma once
// The known answers of tests/fixtures/crypto_vectors.json (computed by
// tests/interop/gen_vectors.py with python3-cryptography), for tests that
// check the engine's wire values against numbers our own code did not make.
#include <array>
#include <string>

#include <nlohmann/json.hpp>

#include "core/crypto/bytes.hpp"

namespace zelto::test {

// The whole file, read once.
const nlohmann::json& known_answers();
// tests/fixtures/cloud_vectors.json: relay request signatures and a sealed
// snippet envelope, from the same script.
const nlohmann::json& cloud_known_answers();

// A hex field as bytes; zelto::Error when it is not hexadecimal.
crypto::Bytes hex_field(const nlohmann::json& field);
// A hex field of exactly 32 bytes.
std::array<std::uint8_t, 32> hex_field32(const nlohmann::json& field);

}  // namespace zelto::test
