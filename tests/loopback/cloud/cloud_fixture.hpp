#pragma once
// A relay stand-in with a client environment that trusts its test CA, and a
// device key the stand-in knows.
#include <gtest/gtest.h>

#include <string>

#include "core/cloud/client.hpp"
#include "core/util/error.hpp"
#include "tests/support/python_peer.hpp"
#include "tests/support/relay_standin.hpp"

namespace zelto::test {

// Two fixed device seeds (hex), so failures are reproducible.
inline const std::string SEED_A = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
inline const std::string SEED_B = "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb";

inline cloud::CloudEnv env_for(RelayStandin& relay) {
  cloud::CloudEnv env;
  env.endpoints = cloud::relay_endpoints(relay.api_base());
  env.trust.ca_file = relay.ca_file();
  // Generous: a loaded machine may keep the stand-in (Python) from answering
  // for many seconds, and no test may end by a limit it does not test. The
  // tests of the limits set their own.
  env.timings.http_connect = std::chrono::seconds(60);
  env.timings.http_total = std::chrono::seconds(120);
  return env;
}

class CloudTest : public ::testing::Test {
 public:
  void SetUp() override {
    if (!python_peer_ready()) GTEST_SKIP() << "python3 with python3-cryptography is not installed";
    relay_ = std::make_unique<RelayStandin>(tls_mode());
    env_ = env_for(*relay_);
  }
  virtual std::string tls_mode() const { return "good"; }

  RelayStandin& relay() { return *relay_; }
  // A client of a device that the stand-in knows by `seed`.
  cloud::CloudClient client(const std::string& device = "dev_test", const std::string& seed = SEED_A) {
    relay().add_device(device, seed);
    return cloud::CloudClient::make(device, seed, env_);
  }
  // The user text of the error that `fn` throws; fails the test when none.
  template <class F>
  std::string error_of(F&& fn) {
    try {
      fn();
    } catch (const Error& e) {
      return e.what();
    }
    ADD_FAILURE() << "no error";
    return {};
  }

  std::unique_ptr<RelayStandin> relay_;
  cloud::CloudEnv env_;
};

}  // namespace zelto::test
