// Request signatures and nonces of the relay client, against known answers
// computed by tests/interop/gen_vectors.py with python3-cryptography.
#include <gtest/gtest.h>

#include <set>

#include "core/cloud/client.hpp"
#include "core/crypto/base64.hpp"
#include "tests/support/known_answers.hpp"

using namespace zelto;
using namespace zelto::cloud;

// Each known-answer case rebuilds the signing string from method, path, timestamp, nonce and body,
// then signs it with the key made from the case's seed; at least five cases must be present.
TEST(Signing, KnownAnswers) {
  const nlohmann::json& cases = test::cloud_known_answers().at("relay_signing").at("cases");
  ASSERT_GE(cases.size(), 5u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at("note").get<std::string>());
    std::string body = c.at("body");
    std::string text = signing_string(c.at("method").get<std::string>(), c.at("path").get<std::string>(),
                                      c.at("ts").get<std::int64_t>(), c.at("nonce").get<std::string>(),
                                      crypto::as_bytes(body));
    EXPECT_EQ(text, c.at("signing_string").get<std::string>());
    auto key = crypto::SigningKey::from_seed_hex(c.at("seed_hex").get<std::string>());
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(sign_text(*key, text), c.at("sig_base64").get<std::string>());
  }
}

// INT64_MIN and INT64_MAX check both ends of the range, where negating the minimum would overflow.
TEST(Signing, DecimalText) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0"}, {-5, "-5"}, {1700000123456, "1700000123456"},
      {INT64_MIN, "-9223372036854775808"}, {INT64_MAX, "9223372036854775807"}};
  for (auto [value, text] : cases) EXPECT_EQ(decimal_text(value), text);
}

TEST(Signing, NoncesAreSixteenFreshBytesUrlSafe) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string n = new_request_nonce();
    // 16 bytes in unpadded base64url take ceil(16×4/3) = 22 characters.
    EXPECT_EQ(n.size(), 22u);
    EXPECT_EQ(crypto::base64url_decode(n).size(), 16u);
    seen.insert(n);
  }
  // Fifty distinct values show that each nonce is drawn afresh.
  EXPECT_EQ(seen.size(), 50u);
}

TEST(Signing, NowMsIsZeroBefore1970) {
  rt::FakeWallClock clock(1'700'000'000'123);
  EXPECT_EQ(now_ms(clock), 1'700'000'000'123);
  // A clock set before the Unix epoch reads as 0 ms, not as a negative time.
  clock.set_unix_millis(-1);
  EXPECT_EQ(now_ms(clock), 0);
}
