#pragma once
// Base64 in the two alphabets of the protocol, with strict decoders: keys,
// nonces, proofs and tokens come from peers, and a lax decoder would accept
// several spellings of one value.
#include <string>
#include <string_view>

#include "core/crypto/bytes.hpp"

namespace zelto::crypto {

// Standard alphabet (+ /) with '=' padding.
std::string base64_encode(ByteView bytes);
// URL-safe alphabet (- _) without padding.
std::string base64url_encode(ByteView bytes);

// Decoders throw zelto::Error for: a byte outside the alphabet (whitespace and
// a misplaced '=' included) "Invalid symbol <byte>, offset <i>.", a length no
// encoding can have "Invalid input length.", padding other than the canonical
// one (standard) or any padding (URL-safe) "Invalid padding", and unused bits
// set in the last symbol "Invalid last symbol <byte>, offset <i>.". Bytes are
// written in decimal. The empty text decodes to no bytes.
Bytes base64_decode(std::string_view text);
Bytes base64url_decode(std::string_view text);

}  // namespace zelto::crypto
