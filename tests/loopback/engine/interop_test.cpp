// The engine against the independent Python peer (tests/interop/peer.py), which
// shares no code with it: key halves, nonce layout and labels must agree with
// another implementation, not only with our own test peer.
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/child_process.hpp"
#include "tests/support/peer/peer_identity.hpp"
#include "tests/support/python_peer.hpp"
#include "tests/support/engine_harness.hpp"

using namespace zelto;
using namespace zelto::test;
using namespace std::chrono_literals;

// The Python peer connects in as an Android phone, pings and sends a text, and is told by
// --expect-text which text it must receive. The test then sends that text and judges the peer by
// its exit code and by "pong" appearing in its output.
TEST(PythonInterop, HandshakePingAndClipTextsBothWays) {
  if (!python_peer_ready()) GTEST_SKIP() << "python3-cryptography is not installed";
  EngineHarness h;
  PeerIdentity phone = PeerIdentity::fresh("Py Phone", "android");
  h.add_peer(phone);
  const std::string identity = (h.dir / "phone.json").string();
  // The peer script reads its id and key from this file. add_peer has already paired the same
  // identity with the engine, so both sides hold the same key.
  save_identity(identity, IdentityFile{phone, std::nullopt});

  ChildProcess peer({PYTHON, PEER_SCRIPT, "session", "--identity", identity, "--port", std::to_string(h.port()),
                     "--ping", "--send-text", "你好 from python", "--expect-text", "from the PC", "--timeout", "20"});
  auto connected = h.wait_event<ev::PeerConnected>(20000ms);
  EXPECT_EQ(connected.id, phone.id);
  auto clip = h.wait_event<ev::Clip>(20000ms);
  EXPECT_EQ(clip.peer, phone.id);
  EXPECT_EQ(clip.content.text, "你好 from python");

  auto sender = session_sender(*h.engine, phone.id);
  ASSERT_TRUE(sender.has_value());
  // The header's hash is the SHA-256 hex of the body bytes. The body spells "from the PC", the
  // text the child was told to expect.
  proto::WireMessage out(json::Value{{"t", "clip.text"}, {"id", "0123456789abcdef"}, {"hash", crypto::sha256_hex(crypto::as_bytes("from the PC"))}},
                         crypto::Bytes{'f', 'r', 'o', 'm', ' ', 't', 'h', 'e', ' ', 'P', 'C'});
  EXPECT_TRUE(sender->blocking_send(std::move(out)));

  // The 30 s wait is longer than the child's own --timeout of 20, so the child is expected to end
  // by itself.
  ChildResult result = peer.wait(30000ms);
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("pong"), std::string::npos) << result.out;
}
