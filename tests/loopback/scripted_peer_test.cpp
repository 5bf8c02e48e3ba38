// The scripted peer against itself: both handshake directions, the hooks that
// break a handshake on purpose, the close and silence checks, and sealed
// messages with auto-pong.
#include <future>

#include <gtest/gtest.h>

#include "core/util/error.hpp"
#include "tests/loopback/peer_fixture.hpp"
#include "tests/support/peer/peer_messages.hpp"

namespace zelto::test {
namespace {

using proto::message_kind;

// Runs f and returns the what() text of any std::exception it throws, or "(no error)" when nothing
// is thrown. A test expecting an error but getting none then fails with a readable mismatch
// instead of an uncaught exception.
std::string error_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

TEST_F(PeerPairTest, HandshakeExchangesAuthAndStartsBothCountersAfterIt) {
  // After the handshake each side has sent and received exactly its auth, which is why all four
  // counters stand at 1.
  handshake();
  EXPECT_EQ(phone_auth.header, (json::Value{{"name", "Desk"}, {"platform", "windows"}, {"t", "auth"}}));
  EXPECT_EQ(pc_auth.header, (json::Value{{"name", "Pixel"}, {"platform", "android"}, {"t", "auth"}}));
  EXPECT_EQ(phone.send_counter(), 1u);
  EXPECT_EQ(phone.recv_counter(), 1u);
  EXPECT_EQ(pc.send_counter(), 1u);
  EXPECT_EQ(pc.recv_counter(), 1u);
  EXPECT_EQ(phone.client_nonce(), pc.client_nonce());
  EXPECT_EQ(phone.server_nonce(), pc.server_nonce());
  EXPECT_EQ(pc.peer_hello()["id"], phone.identity().id);
  EXPECT_EQ(phone.peer_hello()["id"], pc.identity().id);

  // Both directions carry messages after the handshake.
  phone.send(clip_text_message("from phone", "id1"));
  WireMessage got = pc.expect("clip.text");
  EXPECT_EQ(std::string(got.payload.begin(), got.payload.end()), "from phone");
  EXPECT_EQ(got.header["hash"], crypto::sha256_hex(crypto::as_bytes("from phone")));
  // A header with a binary payload; the three bytes must come through unchanged.
  pc.send(json::Value{{"t", "notif"}, {"title", "x"}}, crypto::Bytes{1, 2, 3});
  got = phone.expect("notif");
  EXPECT_EQ(got.payload, (crypto::Bytes{1, 2, 3}));
}

TEST_F(PeerPairTest, TheClientSealsWithTheFirstHalfOfTheSessionKeys) {
  join();
  // The PC does the server steps by hand on another thread while the phone runs the normal client
  // handshake, since each side blocks waiting on the other.
  auto server = std::async(std::launch::async, [&] {
    pc.read_hello();
    pc.answer_hello();
    pc.start_sealed(Role::Server);
    pc.send_auth();
    // The client's auth, opened by hand: bytes 0-31 of the session keys, nonce of counter 0.
    std::uint8_t len[4];
    // Reads the 4-byte big-endian length, then exactly that many bytes of sealed record.
    proto::blocking::read_exact(pc.fd(), len, 4, DEFAULT_LIMIT, false);
    crypto::Bytes record(proto::read_be32(len));
    proto::blocking::read_exact(pc.fd(), record.data(), record.size(), DEFAULT_LIMIT, true);
    // The keys are derived from the PSK and both nonces. Opening with GcmNonce{} as counter 0
    // succeeds only if the client sealed its auth with that key and counter.
    auto keys = crypto::session_keys(pc.identity().psk_bytes(), pc.client_nonce(), pc.server_nonce());
    crypto::AesGcm cipher(keys.client_to_server());
    cipher.open_in_place(crypto::GcmNonce{}, record);
    return proto::decode_message(record);
  });
  phone.client_handshake();
  EXPECT_EQ(message_kind(server.get()), "auth");
}

TEST_F(PeerPairTest, WrongPskFailsToDecryptOnBothSides) {
  HandshakePlan wrong;
  wrong.psk = crypto::base64_encode(crypto::random_bytes(32));
  join();
  // The server runs on its own thread. The phone throws DecryptError on the PC's auth, and closing
  // the phone then ends the server's wait with an Error.
  auto server = std::async(std::launch::async, [&] { return pc.server_handshake(); });
  EXPECT_THROW(phone.client_handshake(wrong), crypto::DecryptError);
  phone.close();
  EXPECT_THROW(server.get(), Error);
}

TEST_F(PeerPairTest, ServerSideRefusesAShortNonce) {
  join();
  // A hello with a 31-byte nonce; the server refuses it when reading the hello.
  phone.send_hello(31);
  EXPECT_EQ(error_text([&] { pc.read_hello(); }), "bad nonce");
}

TEST_F(PeerPairTest, ARefusedHelloIsReportedWithTheFrame) {
  join();
  phone.send_hello();
  pc.read_hello();
  pc.send_plain(json::Value{{"code", "unknown_device"}, {"t", "error"}});
  pc.close();
  EXPECT_EQ(error_text([&] { phone.read_hello_answer(); }),
            R"(session refused: {"code":"unknown_device","t":"error"})");
}

TEST_F(PeerPairTest, AnotherKindInPlaceOfAuthIsRefused) {
  HandshakePlan odd;
  odd.auth_kind = "ping";
  join();
  auto server = std::async(std::launch::async, [&] { return pc.server_handshake(); });
  // The phone completes its side, but its auth carries the kind "ping"; the server's error quotes
  // the whole header it got.
  phone.client_handshake(odd);
  EXPECT_EQ(error_text([&] { server.get(); }), R"(expected auth, got {"name":"Pixel","platform":"android","t":"ping"})");
}

TEST_F(PeerPairTest, SkippedAuthLeavesTheOtherSideWaiting) {
  HandshakePlan silent;
  silent.send_auth = false;
  HandshakePlan quick;
  quick.limit = SHORT;
  join();
  // With SHORT as its limit, the server's wait for the auth that never comes ends in TimedOut
  // quickly.
  auto server = std::async(std::launch::async, [&] { return pc.server_handshake(quick); });
  phone.client_handshake(silent);
  EXPECT_THROW(server.get(), proto::blocking::TimedOut);
}

TEST_F(PeerPairTest, EditHooksChangeTheHelloAndItsAnswer) {
  HandshakePlan phone_plan;
  // edit_hello changes each hello before it is sent; the receiving side's peer_hello shows the
  // change.
  phone_plan.edit_hello = [](json::Value& h) { h["extra"] = "x"; };
  HandshakePlan pc_plan;
  pc_plan.edit_hello = [](json::Value& h) { h["v"] = 2; };
  handshake(phone_plan, pc_plan);
  EXPECT_EQ(pc.peer_hello()["extra"], "x");
  EXPECT_EQ(phone.peer_hello()["v"], 2);
}

// --- closing and silence ---------------------------------------------------

TEST_F(PeerPairTest, ExpectClosedPassesOnlyWhenNothingArrivesBeforeTheEnd) {
  join();
  pc.close();
  EXPECT_NO_THROW(phone.expect_closed(SHORT));

  join();
  pc.send_plain(json::Value{{"t", "error"}});
  pc.close();
  // Before the handshake the frame is plain, so it is counted in bytes: the 13-byte {"t":"error"}
  // plus its 4-byte length gives 17.
  EXPECT_EQ(error_text([&] { phone.expect_closed(SHORT); }), "expected the connection to close, got 17 bytes");

  join();
  // Nobody closes, so the wait runs out; the message shows SHORT as 300 ms.
  EXPECT_EQ(error_text([&] { phone.expect_closed(SHORT); }), "connection still open after 300 ms");
}

TEST_F(PeerPairTest, ExpectSilenceFailsOnDataAndOnClose) {
  join();
  EXPECT_NO_THROW(phone.expect_silence(SHORT));
  // A single raw byte is enough to break the silence.
  pc.send_raw(crypto::as_bytes("x"));
  EXPECT_EQ(error_text([&] { phone.expect_silence(SHORT); }), "expected silence, got data");

  join();
  // A close also breaks a silence, not only data.
  pc.close();
  EXPECT_EQ(error_text([&] { phone.expect_silence(SHORT); }), "connection closed during a silence");
}

TEST_F(PeerPairTest, AutoPongAnswersPingsWhileWaitingForTheClose) {
  handshake();
  phone.set_auto_pong(true);
  pc.send(json::Value{{"t", "ping"}});
  // The PC reads the pong before it closes. The phone must answer the ping during expect_closed,
  // and must still see the close afterwards.
  auto closer = std::async(std::launch::async, [&] {
    WireMessage pong = pc.recv();
    pc.close();
    return pong;
  });
  EXPECT_NO_THROW(phone.expect_closed(DEFAULT_LIMIT));
  EXPECT_EQ(closer.get().header, (json::Value{{"t", "pong"}}));
}

TEST_F(PeerPairTest, ExpectClosedReportsASealedMessage) {
  handshake();
  phone.set_auto_pong(true);
  pc.send(json::Value{{"t", "clip.text"}});
  pc.close();
  // After the handshake, a message that arrives before the close is opened and shown by its header
  // instead of a byte count.
  EXPECT_EQ(error_text([&] { phone.expect_closed(SHORT); }), R"(expected the connection to close, got {"t":"clip.text"})");
}

// --- sealed messages -------------------------------------------------------

TEST_F(PeerPairTest, ExpectSkipsPingsOnlyWithAutoPong) {
  handshake();
  pc.send(json::Value{{"t", "ping"}});
  pc.send(json::Value{{"t", "notif"}});
  // Without auto-pong the ping is simply the next message, and expect fails on it; the notif
  // behind it stays queued.
  EXPECT_EQ(error_text([&] { phone.expect("notif"); }), R"(expected notif, got {"t":"ping"})");

  phone.set_auto_pong(true);
  pc.send(json::Value{{"t", "ping"}});
  pc.send(json::Value{{"t", "notif"}});
  EXPECT_EQ(message_kind(phone.expect("notif")), "notif");  // the one left over from above
  EXPECT_EQ(message_kind(phone.expect("notif")), "notif");
  // Only the second ping got a pong; the first was consumed by the failed expect above.
  EXPECT_EQ(pc.recv().header, (json::Value{{"t", "pong"}}));
  // An expected ping is returned, not answered.
  pc.send(json::Value{{"t", "ping"}});
  EXPECT_EQ(message_kind(phone.expect("ping")), "ping");
  EXPECT_NO_THROW(pc.expect_silence(SHORT));
}

TEST_F(PeerPairTest, WaitForSkipsOtherKindsAndRecordsEverything) {
  handshake();
  pc.send(json::Value{{"t", "notif"}});
  pc.send(json::Value{{"t", "sms.new"}});
  pc.send(json::Value{{"t", "open.url"}, {"url", "https://a"}});
  EXPECT_EQ(phone.wait_for("open.url").header["url"], "https://a");
  ASSERT_EQ(phone.received().size(), 4u);  // the auth first
  EXPECT_EQ(message_kind(phone.received()[0]), "auth");
  EXPECT_EQ(message_kind(phone.received()[1]), "notif");
  EXPECT_EQ(message_kind(phone.received()[2]), "sms.new");
  EXPECT_EQ(error_text([&] { phone.wait_for("clip.text", SHORT); }), "timed out waiting for clip.text");
}

TEST_F(PeerPairTest, LargestRecordTravels) {
  handshake();
  // The header {"t":"chunk"} is 13 bytes; the record is then exactly at the limit.
  crypto::Bytes payload(proto::MAX_SEALED_RECORD - proto::TAG_LEN - 4 - 13, 0x5a);
  // The receiver starts first, so the large send is not stalled by a full socket buffer with
  // nobody reading.
  auto receiver = std::async(std::launch::async, [&] { return phone.recv(); });
  pc.send(json::Value{{"t", "chunk"}}, payload);
  WireMessage got = receiver.get();
  EXPECT_EQ(got.payload.size(), payload.size());
}

TEST(ScriptedPeerTest, MisuseIsReported) {
  ScriptedPeer p(PeerIdentity::fresh());
  // Misuse is reported in order: sending before any connection, accepting before listen, and
  // accepting after listen with no client, which times out after the given 50 ms.
  EXPECT_EQ(error_text([&] { p.send_plain(json::Value{{"t", "x"}}); }), "not connected");
  EXPECT_EQ(error_text([&] { p.accept(); }), "accept without listen");
  std::uint16_t port = p.listen();
  EXPECT_NE(port, 0);
  EXPECT_EQ(error_text([&] { p.accept(Millis{50}); }), "no connection within 50 ms");
}

}  // namespace
}  // namespace zelto::test
