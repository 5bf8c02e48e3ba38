// Decoders of outside input: base64 (both alphabets), hex and P-256 points.
// Strict base64 gives every value exactly one spelling, so whatever decodes must
// encode back to the same text; a point either decodes or is "bad public key".
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/crypto/crypto.hpp"

using namespace zelto;
using namespace zelto::crypto;

namespace {

void check_base64(std::string_view text, Bytes (*decode)(std::string_view),
                  std::string (*encode)(ByteView)) {
  try {
    if (encode(decode(text)) != text) std::abort();
  } catch (const Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check_base64(text, base64_decode, base64_encode);
  check_base64(text, base64url_decode, base64url_encode);

  if (auto bytes = hex_decode(text)) {
    if (hex_encode(*bytes).size() != size) std::abort();
  }

  static const P256KeyPair own = p256_keypair();
  try {
    p256_shared_secret(own.secret, ByteView(data, size));
  } catch (const Error& e) {
    if (std::strcmp(e.what(), "bad public key") != 0) std::abort();
  }
  return 0;
}
