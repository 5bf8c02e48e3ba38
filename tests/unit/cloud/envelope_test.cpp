// The envelope format against an envelope sealed by python3-cryptography
// (tests/interop/gen_vectors.py): associated data, nonce layout and the
// snapshot's exact bytes.
#include "core/cloud/envelopes.hpp"

#include <gtest/gtest.h>

#include "core/crypto/aead.hpp"
#include "core/crypto/base64.hpp"
#include "core/util/error.hpp"
#include "tests/support/known_answers.hpp"

using namespace zelto;
using namespace zelto::cloud;

namespace {
crypto::Bytes b64(const nlohmann::json& v) { return crypto::base64_decode(v.get<std::string>()); }
}  // namespace

TEST(Envelope, PythonSealedEnvelopeOpensAndMatchesOurSnapshotBytes) {
  const nlohmann::json& v = test::cloud_known_answers().at("snippet_envelope");
  const std::string recipient = v.at("recipient"), sender = v.at("sender");
  EXPECT_EQ(ENVELOPE_AAD_LABEL.size(), 15u);
  EXPECT_EQ(envelope_aad(recipient, sender), v.at("aad").get<std::string>());

  crypto::Bytes psk = b64(v.at("psk_base64"));
  crypto::Bytes blob = b64(v.at("ciphertext_base64"));
  // The nonce travels inside the blob too.
  EXPECT_EQ(crypto::Bytes(blob.begin(), blob.begin() + 12), b64(v.at("nonce_base64")));
  crypto::Bytes plain = crypto::open_sealed(psk, crypto::as_bytes(envelope_aad(recipient, sender)), blob);
  std::string text(plain.begin(), plain.end());
  EXPECT_EQ(text, v.at("plaintext").get<std::string>());

  std::vector<Snippet> snippets = parse_snippet_list(text);
  ASSERT_EQ(snippets.size(), 2u);
  EXPECT_FALSE(snippets[0].deleted_at.has_value());
  EXPECT_EQ(snippets[1].deleted_at, 1700000009000u);
  EXPECT_EQ(snippets[1].version, UINT64_MAX);
  // What we would upload for the same records is the same bytes.
  EXPECT_EQ(snapshot_plaintext(snippets), text);

  // Bound to both ends: swapped, or for another recipient, it does not open.
  EXPECT_THROW(crypto::open_sealed(psk, crypto::as_bytes(envelope_aad(sender, recipient)), blob), Error);
  EXPECT_THROW(crypto::open_sealed(psk, crypto::as_bytes(envelope_aad("ffffffffffffffff", sender)), blob), Error);
}

TEST(Envelope, EmptySnapshotIsAnEmptyArray) { EXPECT_EQ(snapshot_plaintext({}), "[]"); }
