#include "core/crypto/p256.hpp"

#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include "core/crypto/ossl.hpp"
#include "core/util/error.hpp"

namespace zelto::crypto {

namespace {

struct Curve {
  EC_GROUP* group;
  BIGNUM* field;  // p
  const BIGNUM* order;
};

// Built once; EC_GROUP and the constants are only read afterwards.
const Curve& curve() {
  static const Curve c = [] {
    Curve out{EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1), BN_new(), nullptr};
    if (out.group == nullptr || out.field == nullptr ||
        EC_GROUP_get_curve(out.group, out.field, nullptr, nullptr, nullptr) != 1) {
      ossl::fail("P-256 group");
    }
    out.order = EC_GROUP_get0_order(out.group);
    return out;
  }();
  return c;
}

ossl::BnCtx new_bn_ctx() {
  ossl::BnCtx ctx(BN_CTX_secure_new());
  if (!ctx) ossl::fail("bn ctx");
  return ctx;
}

ossl::Point new_point() {
  ossl::Point p(EC_POINT_new(curve().group));
  if (!p) ossl::fail("ec point");
  return p;
}

ossl::SecretBn new_bn() {
  ossl::SecretBn bn(BN_secure_new());
  if (!bn) ossl::fail("bignum");
  return bn;
}

// The scalar as a bignum, or none when it is 0 or not below the order.
ossl::SecretBn scalar_in_range(const std::array<std::uint8_t, 32>& secret) {
  ossl::SecretBn s = new_bn();
  BN_set_flags(s.get(), BN_FLG_CONSTTIME);
  if (BN_bin2bn(secret.data(), static_cast<int>(secret.size()), s.get()) == nullptr) {
    ossl::fail("bignum");
  }
  if (BN_is_zero(s.get()) || BN_cmp(s.get(), curve().order) >= 0) return nullptr;
  return s;
}

[[noreturn]] void bad_public_key() { throw Error("bad public key"); }

// Reads the peer's point in one of the accepted encodings. OpenSSL's own
// decoder is not used: it also takes the hybrid forms 06/07 and lacks 05.
ossl::Point decode_point(ByteView in, BN_CTX* ctx) {
  const Curve& c = curve();
  ossl::Point point = new_point();
  ossl::SecretBn x = new_bn();
  bool ok = false;
  if (in.size() == 33 && (in[0] == 0x02 || in[0] == 0x03 || in[0] == 0x05)) {
    // Compact form: ECDH uses only X of the product, and -P gives the same X
    // as P, so either Y will do.
    int y_bit = in[0] == 0x03 ? 1 : 0;
    ok = BN_bin2bn(in.data() + 1, 32, x.get()) != nullptr && BN_cmp(x.get(), c.field) < 0 &&
         EC_POINT_set_compressed_coordinates(c.group, point.get(), x.get(), y_bit, ctx) == 1;
  } else if (in.size() == 65 && in[0] == 0x04) {
    ossl::SecretBn y = new_bn();
    ok = BN_bin2bn(in.data() + 1, 32, x.get()) != nullptr &&
         BN_bin2bn(in.data() + 33, 32, y.get()) != nullptr && BN_cmp(x.get(), c.field) < 0 &&
         BN_cmp(y.get(), c.field) < 0 &&
         EC_POINT_set_affine_coordinates(c.group, point.get(), x.get(), y.get(), ctx) == 1;
  }
  // set_* verify curve membership already; checked again so that the rule does
  // not rest on a library detail.
  if (!ok || EC_POINT_is_on_curve(c.group, point.get(), ctx) != 1 ||
      EC_POINT_is_at_infinity(c.group, point.get())) {
    ERR_clear_error();
    bad_public_key();
  }
  return point;
}

std::array<std::uint8_t, 65> public_of(const BIGNUM* scalar, BN_CTX* ctx) {
  const Curve& c = curve();
  ossl::Point pub = new_point();
  std::array<std::uint8_t, 65> out;
  if (EC_POINT_mul(c.group, pub.get(), scalar, nullptr, nullptr, ctx) != 1 ||
      EC_POINT_point2oct(c.group, pub.get(), POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(),
                         ctx) != out.size()) {
    ossl::fail("P-256 public key");
  }
  return out;
}

}  // namespace

std::array<std::uint8_t, 65> p256_public_key(const std::array<std::uint8_t, 32>& secret) {
  ossl::SecretBn s = scalar_in_range(secret);
  if (!s) throw Error("bad private key");
  ossl::BnCtx ctx = new_bn_ctx();
  return public_of(s.get(), ctx.get());
}

P256KeyPair detail::p256_keypair_from(const std::function<void(std::span<std::uint8_t>)>& draw) {
  P256KeyPair pair;
  ossl::SecretBn s;
  for (;;) {
    draw(pair.secret);
    s = scalar_in_range(pair.secret);
    if (s) break;
  }
  ossl::BnCtx ctx = new_bn_ctx();
  pair.public_key = public_of(s.get(), ctx.get());
  return pair;
}

P256KeyPair p256_keypair() {
  return detail::p256_keypair_from([](std::span<std::uint8_t> out) { random_fill(out); });
}

std::array<std::uint8_t, 32> p256_shared_secret(const std::array<std::uint8_t, 32>& secret,
                                                ByteView peer_public) {
  const Curve& c = curve();
  ossl::BnCtx ctx = new_bn_ctx();
  ossl::Point peer = decode_point(peer_public, ctx.get());
  ossl::SecretBn s = scalar_in_range(secret);
  if (!s) throw Error("bad private key");
  ossl::Point product = new_point();
  ossl::SecretBn x = new_bn();
  std::array<std::uint8_t, 32> out;
  // The group has prime order and the scalar is in range, so the product of a
  // valid point is never at infinity; checked anyway before X is read.
  if (EC_POINT_mul(c.group, product.get(), nullptr, peer.get(), s.get(), ctx.get()) != 1 ||
      EC_POINT_is_at_infinity(c.group, product.get()) ||
      EC_POINT_get_affine_coordinates(c.group, product.get(), x.get(), nullptr, ctx.get()) != 1 ||
      BN_bn2binpad(x.get(), out.data(), static_cast<int>(out.size())) != 32) {
    ossl::fail("P-256 shared secret");
  }
  return out;
}

void p256_check_public(ByteView peer_public) {
  ossl::BnCtx ctx = new_bn_ctx();
  (void)decode_point(peer_public, ctx.get());
}

}  // namespace zelto::crypto
