// The crypto functions share lazily built library objects (fetched algorithms,
// the P-256 group); many threads using them at once must still agree.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/crypto/crypto.hpp"

using namespace zelto::crypto;

TEST(CryptoThreads, ParallelPairingsAgree) {
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&mismatches] {
      for (int i = 0; i < 20; ++i) {
        P256KeyPair a = p256_keypair(), b = p256_keypair();
        auto shared = p256_shared_secret(a.secret, b.public_key);
        if (shared != p256_shared_secret(b.secret, a.public_key)) ++mismatches;
        auto psk = derive_psk(shared, std::nullopt, sha256(a.public_key));
        SessionKeys keys = session_keys(psk, a.secret, b.secret);
        Bytes blob = seal(keys.client_to_server(), {}, shared);
        if (open_sealed(keys.client_to_server(), {}, blob) != Bytes(shared.begin(), shared.end())) {
          ++mismatches;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}
