#include "core/crypto/p256.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include "core/util/error.hpp"

using namespace zelto;
using namespace zelto::crypto;

namespace {

const std::string ORDER_HEX = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
const std::string GX = "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296";
const std::string GY = "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";
// The point with X = 5, and X = 5 + p: the same field element spelled with
// 256 bits that are not reduced.
const std::string X5 = "0000000000000000000000000000000000000000000000000000000000000005";
const std::string Y5 = "459243b9aa581806fe913bce99817ade11ca503c64d9a3c533415c083248fbcc";
const std::string X5_PLUS_P = "ffffffff00000001000000000000000000000001000000000000000000000004";
// X = 1 has no Y on the curve.
const std::string X1 = "0000000000000000000000000000000000000000000000000000000000000001";

Bytes unhex(const std::string& text) { return hex_decode(text).value(); }

std::array<std::uint8_t, 32> scalar(const std::string& hex) {
  std::array<std::uint8_t, 32> s;
  EXPECT_TRUE(hex_decode_to(hex, s));
  return s;
}

std::string error_of(const std::array<std::uint8_t, 32>& secret, const Bytes& peer) {
  try {
    p256_shared_secret(secret, peer);
    return "ok";
  } catch (const Error& e) {
    return e.what();
  }
}

// What the check before any multiplication says of the key.
std::string check_of(const Bytes& peer) {
  try {
    p256_check_public(peer);
    return "ok";
  } catch (const Error& e) {
    return e.what();
  }
}

Bytes compressed(const std::array<std::uint8_t, 65>& pub, std::uint8_t prefix) {
  // Sized first: GCC 12 at -O3 misreads an insert after a one-byte vector
  // as a write out of bounds (-Warray-bounds).
  Bytes out(33);
  out[0] = prefix;
  std::copy(pub.begin() + 1, pub.begin() + 33, out.begin() + 1);
  return out;
}

std::uint8_t parity_prefix(const std::array<std::uint8_t, 65>& pub) {
  return (pub[64] & 1) ? 0x03 : 0x02;
}

}  // namespace

TEST(P256, KeyPairsAgreeOnTheSharedSecret) {
  P256KeyPair a = p256_keypair(), b = p256_keypair();
  EXPECT_NE(a.secret, b.secret);
  EXPECT_EQ(a.public_key[0], 0x04);
  EXPECT_EQ(p256_public_key(a.secret), a.public_key);
  auto ab = p256_shared_secret(a.secret, b.public_key);
  EXPECT_EQ(ab, p256_shared_secret(b.secret, a.public_key));
  EXPECT_NE(ab, p256_shared_secret(a.secret, a.public_key));
}

TEST(P256, PublicKeyOfOneIsTheBasePoint) {
  EXPECT_EQ(hex_encode(p256_public_key(scalar(X1))), "04" + GX + GY);
}

TEST(P256, KeyPairRedrawsScalarsOutOfRange) {
  std::deque<std::string> draws = {
      std::string(64, '0'),  // zero
      ORDER_HEX,             // the order itself
      std::string(64, 'f'),  // above the order
      X1,                    // accepted
      GX,                    // never reached
  };
  int calls = 0;
  P256KeyPair pair = detail::p256_keypair_from([&](std::span<std::uint8_t> out) {
    ++calls;
    ASSERT_EQ(out.size(), 32u);
    ASSERT_TRUE(hex_decode_to(draws.front(), out));
    draws.pop_front();
  });
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(hex_encode(pair.secret), X1);
  EXPECT_EQ(hex_encode(pair.public_key), "04" + GX + GY);

  // The largest valid scalar, order - 1, is taken at the first draw.
  std::string order_minus_one = ORDER_HEX;
  order_minus_one.back() = '0';
  pair = detail::p256_keypair_from([&](std::span<std::uint8_t> out) {
    ASSERT_TRUE(hex_decode_to(order_minus_one, out));
  });
  EXPECT_EQ(hex_encode(pair.secret), order_minus_one);
  // (n - 1) * G = -G: same X, Y negated.
  EXPECT_EQ(hex_encode(pair.public_key).substr(0, 66), "04" + GX);
}

TEST(P256, PrivateScalarOutOfRangeIsRefused) {
  for (const std::string& bad : {std::string(64, '0'), ORDER_HEX}) {
    EXPECT_THROW(p256_public_key(scalar(bad)), Error);
    EXPECT_EQ(error_of(scalar(bad), unhex("04" + GX + GY)), "bad private key");
  }
}

TEST(P256, AcceptsTheThreePointFormsWithTheSameResult) {
  P256KeyPair own = p256_keypair(), peer = p256_keypair();
  auto expected = p256_shared_secret(own.secret, peer.public_key);
  std::uint8_t right = parity_prefix(peer.public_key);
  std::uint8_t wrong = right == 0x02 ? 0x03 : 0x02;
  for (std::uint8_t prefix : {right, wrong, std::uint8_t(0x05)}) {
    // The other parity is the negated point, whose product has the same X.
    EXPECT_EQ(p256_shared_secret(own.secret, compressed(peer.public_key, prefix)), expected)
        << int(prefix);
    EXPECT_EQ(check_of(compressed(peer.public_key, prefix)), "ok") << int(prefix);
  }
  EXPECT_EQ(check_of(Bytes(peer.public_key.begin(), peer.public_key.end())), "ok");
}

TEST(P256, RefusesEverythingElseAsBadPublicKey) {
  P256KeyPair own = p256_keypair(), peer = p256_keypair();
  Bytes uncompressed(peer.public_key.begin(), peer.public_key.end());
  Bytes off_curve = uncompressed;
  off_curve[64] ^= 1;
  Bytes hybrid = uncompressed;  // 06/07: X, Y and Y's parity, which OpenSSL would take
  hybrid[0] = (uncompressed[64] & 1) ? 0x07 : 0x06;
  Bytes bare_xy(uncompressed.begin() + 1, uncompressed.end());
  Bytes long_prefix = uncompressed;
  long_prefix[0] = 0x02;
  Bytes short_04 = compressed(peer.public_key, 0x04);
  Bytes trailing = uncompressed;
  trailing.push_back(0);

  struct Case {
    const char* name;
    Bytes key;
  } cases[] = {
      {"empty", {}},
      {"single zero byte", {0x00}},
      {"64 bytes", bare_xy},
      {"off the curve", off_curve},
      {"hybrid form", hybrid},
      {"65 bytes starting 02", long_prefix},
      {"33 bytes starting 04", short_04},
      {"66 bytes", trailing},
      {"all-zero point", unhex("04" + std::string(128, '0'))},
      {"X not reduced, uncompressed", unhex("04" + X5_PLUS_P + Y5)},
      {"X not reduced, compressed", unhex("02" + X5_PLUS_P)},
      {"X not reduced, compact", unhex("05" + X5_PLUS_P)},
      {"X without a point, compressed", unhex("02" + X1)},
      {"X without a point, compact", unhex("05" + X1)},
      {"X of p and above", unhex("03" + std::string(64, 'f'))},
  };
  // The check before any multiplication refuses exactly the same keys.
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(own.secret, c.key), "bad public key") << c.name;
    EXPECT_EQ(check_of(c.key), "bad public key") << c.name;
  }
  // The point behind the unreduced spellings is itself fine.
  EXPECT_EQ(error_of(own.secret, unhex("04" + X5 + Y5)), "ok");
  EXPECT_EQ(error_of(own.secret, unhex("02" + X5)), "ok");
  EXPECT_EQ(check_of(unhex("04" + X5 + Y5)), "ok");
  EXPECT_EQ(check_of(unhex("02" + X5)), "ok");
}
