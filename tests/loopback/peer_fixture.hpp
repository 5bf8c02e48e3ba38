#pragma once
// Two scripted peers joined over 127.0.0.1: `pc` listens and accepts, `phone`
// connects. Both share the phone's psk, as after a pairing.
#include <future>

#include <gtest/gtest.h>

#include "tests/support/peer/scripted_peer.hpp"

namespace zelto::test {

class PeerPairTest : public ::testing::Test {
 protected:
  PeerPairTest() : phone(PeerIdentity::fresh("Pixel", "android")), pc(PeerIdentity::fresh("Desk", "windows")) {
    pc.identity().psk = phone.identity().psk;
  }

  void join() {
    std::uint16_t port = pc.listen();
    phone.connect(port);
    pc.accept();
  }

  // Runs both handshakes at once; rethrows the first failure of either side.
  void handshake(const HandshakePlan& phone_plan = {}, const HandshakePlan& pc_plan = {}) {
    join();
    auto server = std::async(std::launch::async, [&] { return pc.server_handshake(pc_plan); });
    phone_auth = phone.client_handshake(phone_plan);
    pc_auth = server.get();
  }

  static constexpr Millis SHORT{300};

  ScriptedPeer phone;
  ScriptedPeer pc;
  WireMessage phone_auth;  // what the phone received
  WireMessage pc_auth;     // what the pc received
};

}  // namespace zelto::test
