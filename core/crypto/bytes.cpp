/*
 * Fills buffers from getrandom and builds random hex ids from it. It also provides lower-case hex
 * encoding and strict hex decoding. hex_decode sizes a buffer and hands it to hex_decode_to, so
 * both share one validation path.
 */
#include "core/crypto/bytes.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/random.h>

#include <openssl/crypto.h>

#include "core/util/text.hpp"

namespace zelto::crypto {

void random_fill(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // getrandom blocks only until the kernel's pool is first initialised and
    // returns at most 32 MiB per call, so loop for short reads.
    ssize_t got = getrandom(out.data() + done, out.size() - done, 0);
    // EINTR only means a signal cut the call short, so the call is retried. Any other error
    // aborts, since nothing can go on soundly without randomness.
    if (got < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "fatal: secure random source failed: %s\n", std::strerror(errno));
      std::abort();
    }
    done += static_cast<std::size_t>(got);
  }
}

Bytes random_bytes(std::size_t n) {
  Bytes out(n);
  random_fill(out);
  return out;
}

std::string random_hex_id() {
  std::uint8_t raw[8];
  random_fill(raw);
  // Eight random bytes give 16 hexadecimal characters.
  return hex_encode(raw);
}

std::string hex_encode(ByteView bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(DIGITS[b >> 4]);
    out.push_back(DIGITS[b & 0x0F]);
  }
  return out;
}

bool hex_decode_to(std::string_view text, std::span<std::uint8_t> out) {
  // The length check comes first so the loop never reads past text. The loop also stops at the
  // first bad digit.
  bool ok = text.size() == out.size() * 2;
  for (std::size_t i = 0; ok && i < out.size(); ++i) {
    int hi = text::hex_value(text[2 * i]);
    int lo = text::hex_value(text[2 * i + 1]);
    ok = hi >= 0 && lo >= 0;
    if (ok) out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  // Bytes already written are zeroed so a rejected input leaves no partial secret behind.
  if (!ok) OPENSSL_cleanse(out.data(), out.size());
  return ok;
}

std::optional<Bytes> hex_decode(std::string_view text) {
  // An odd length is refused before any buffer is allocated.
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out(text.size() / 2);
  if (!hex_decode_to(text, out)) return std::nullopt;
  return out;
}

}  // namespace zelto::crypto
