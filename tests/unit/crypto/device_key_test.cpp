/*
 * Checks Ed25519 device keys against RFC 8032 section 7.1: public key text derived from a hex seed
 * and signatures must match the published values, and freshly made keys must agree with their own
 * seeds. Public keys are unpadded base64url of 32 bytes. Seed text that is not exactly 64 hex
 * digits gives an empty optional. The raw-byte constructor throws Error instead.
 */
#include "core/crypto/device_key.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <set>

#include "core/crypto/base64.hpp"
#include "core/crypto/bytes.hpp"
#include "core/util/error.hpp"

using namespace zelto::crypto;

namespace {
// RFC 8032 section 7.1, test 1.
const std::string RFC_SEED = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
const std::string RFC_PUBLIC = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
}  // namespace

TEST(DeviceKey, Rfc8032PublicKeyFromSeed) {
  auto pub = device_public_key(RFC_SEED);
  ASSERT_TRUE(pub.has_value());
  EXPECT_EQ(*pub, "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo");
  EXPECT_EQ(hex_encode(base64url_decode(*pub)), RFC_PUBLIC);
  // Seed digits are accepted in either case, so the upper-cased seed must give the identical key
  // text.
  std::string upper = RFC_SEED;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(device_public_key(upper), pub);
}

TEST(DeviceKey, NewKeyMatchesItsSeed) {
  std::set<std::string> seeds;
  for (int i = 0; i < 20; ++i) {
    DeviceKey key = new_device_key();
    EXPECT_EQ(key.seed_hex.size(), 64u);
    EXPECT_EQ(key.seed_hex.find_first_not_of("0123456789abcdef"), std::string::npos);
    // 32 bytes are 256 bits, which unpadded base64 spreads over 43 symbols of 6 bits each.
    EXPECT_EQ(key.public_key.size(), 43u);
    EXPECT_EQ(base64url_decode(key.public_key).size(), 32u);
    EXPECT_EQ(device_public_key(key.seed_hex), key.public_key);
    seeds.insert(key.seed_hex);
  }
  // Twenty distinct seeds show each new key draws fresh randomness.
  EXPECT_EQ(seeds.size(), 20u);
}

// Each entry fails either the hex parse or the exact 32-byte length.
TEST(DeviceKey, UnusableSeedTextGivesNone) {
  const std::string bad[] = {
      "",
      RFC_SEED.substr(0, 63),              // 63 digits
      RFC_SEED + "00",                     // 66 digits
      RFC_SEED.substr(0, 62),              // 31 bytes
      std::string(64, 'z'),                // not hexadecimal
      RFC_SEED.substr(0, 63) + "g",        // last digit bad
      " " + RFC_SEED.substr(1),            // space
  };
  for (const auto& text : bad) EXPECT_FALSE(device_public_key(text).has_value()) << text;
}

TEST(DeviceKey, SigningMatchesRfc8032) {
  struct Case {
    std::string seed, message_hex, public_hex, signature_hex;
  };
  // RFC 8032 section 7.1, tests 1 and 2.
  const Case cases[] = {
      {RFC_SEED, "", RFC_PUBLIC,
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595b"
       "be24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb", "72",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4"
       "302aeeb00d291612bb0c00"},
  };
  for (const Case& c : cases) {
    auto key = SigningKey::from_seed_hex(c.seed);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(hex_encode(base64url_decode(key->public_key())), c.public_hex);
    auto message = hex_decode(c.message_hex);
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(hex_encode(key->sign(*message)), c.signature_hex);
    // Ed25519 signing is deterministic, so the hex-seed and raw-seed constructors must produce the
    // same signature bytes.
    EXPECT_EQ(hex_encode(SigningKey::from_seed(*hex_decode(c.seed)).sign(*message)), c.signature_hex);
  }
}

TEST(DeviceKey, SigningKeyRefusesUnusableSeeds) {
  EXPECT_FALSE(SigningKey::from_seed_hex(RFC_SEED.substr(0, 62)).has_value());
  EXPECT_FALSE(SigningKey::from_seed_hex(std::string(64, 'g')).has_value());
  // Refusal differs by entry point: the hex constructor returns an empty optional, the raw one
  // throws zelto::Error for a 31-byte seed.
  EXPECT_THROW(SigningKey::from_seed(Bytes(31)), zelto::Error);
}
