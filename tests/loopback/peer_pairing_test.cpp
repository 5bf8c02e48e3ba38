// The pairing requester against a PC-side responder built straight on the
// crypto functions: both must arrive at the same code and the same psk.
#include <future>

#include <gtest/gtest.h>

#include "core/util/error.hpp"
#include "tests/loopback/peer_fixture.hpp"
#include "tests/support/pair_responder.hpp"
#include "tests/support/peer/peer_pairing.hpp"

namespace zelto::test {
namespace {

class PairingTest : public PeerPairTest {
 protected:
  // The psk the fixture copied is cleared so that pairing starts unpaired. token is the secret the
  // QR path is given.
  PairingTest() {
    phone.identity().psk.clear();
    token = crypto::random_bytes(32);
  }

  std::future<PairResponse> respond(ResponderPlan plan) {
    join();
    // The responder runs on its own thread. plan is captured by value because the lambda outlives
    // this call.
    return std::async(std::launch::async, [this, plan] { return respond_to_pairing(pc, plan); });
  }

  crypto::Bytes token;
};

TEST_F(PairingTest, QrPairingDerivesTheSamePskOnBothSidesForEveryKeyForm) {
  for (PubForm form : {PubForm::Uncompressed, PubForm::Compressed, PubForm::Compact}) {
    // The previous key form's pairing stored a psk, so each iteration clears it again.
    phone.identity().psk.clear();
    // The matching token is listed second, after a random one, so the responder must search its
    // tokens instead of taking the first.
    auto pc_side = respond({.tokens = {crypto::random_bytes(32), token}});
    PairingRequester req(phone);
    PairPlan plan;
    plan.pub_form = form;
    ASSERT_TRUE(req.pair_qr(token, plan));
    PairResponse r = pc_side.get();
    EXPECT_TRUE(r.accepted);
    EXPECT_EQ(req.values().code, r.code);
    EXPECT_EQ(req.psk(), r.psk);
    EXPECT_EQ(phone.identity().psk, r.psk);
    // The stored psk decodes to 32 bytes.
    EXPECT_EQ(phone.identity().psk_bytes().size(), 32u);
    EXPECT_EQ(req.pc_pair()["id"], pc.identity().id);
    EXPECT_EQ(r.request["mode"], "qr");
  }
}

TEST_F(PairingTest, TheRequestCarriesTheIdentityAndOptionalFields) {
  phone.identity().app = "quillfen";
  auto pc_side = respond({.tokens = {token}});
  PairingRequester req(phone);
  PairPlan plan;
  plan.port = 40000;
  ASSERT_TRUE(req.pair_qr(token, plan));
  json::Value r = pc_side.get().request;
  EXPECT_EQ(r["id"], phone.identity().id);
  EXPECT_EQ(r["name"], "Pixel");
  EXPECT_EQ(r["platform"], "android");
  EXPECT_EQ(r["app"], "quillfen");
  EXPECT_EQ(r["port"], 40000);
  EXPECT_EQ(r["v"], 1);
  EXPECT_EQ(crypto::base64_decode(r["nonce"].get<std::string>()).size(), 32u);
  // With no pub_form set, the public key goes out as 65 bytes.
  EXPECT_EQ(crypto::base64_decode(r["pub"].get<std::string>()).size(), 65u);
}

TEST_F(PairingTest, AWrongTokenIsRejectedAndStoresNoPsk) {
  auto pc_side = respond({.tokens = {token}});
  PairingRequester req(phone);
  // A wrong token is reported as a false result, not as an exception.
  EXPECT_FALSE(req.pair_qr(crypto::random_bytes(32)));
  EXPECT_FALSE(pc_side.get().accepted);
  EXPECT_TRUE(phone.identity().psk.empty());
}

TEST_F(PairingTest, AForgedPcProofIsRefused) {
  auto pc_side = respond({.tokens = {token}, .corrupt_proof = true});
  PairingRequester req(phone);
  try {
    // A bad proof from the PC is thrown as an error, unlike a plain rejection.
    req.pair_qr(token);
    ADD_FAILURE() << "accepted a wrong PC proof";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "bad PC proof");
  }
  pc_side.get();
  EXPECT_TRUE(phone.identity().psk.empty());
}

TEST_F(PairingTest, CodeModeShowsTheSameCodeAndDerivesWithoutAToken) {
  // Code mode uses no token. Whether the pairing is accepted depends only on accept_code.
  auto pc_side = respond({.tokens = {}, .accept_code = true});
  PairingRequester req(phone);
  std::string code = req.start(PairMode::Code);
  EXPECT_EQ(code.size(), 6u);
  // The code shown is exactly six decimal digits.
  EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos);
  ASSERT_TRUE(req.finish());
  PairResponse r = pc_side.get();
  EXPECT_EQ(code, r.code);
  EXPECT_EQ(r.request["mode"], "code");
  EXPECT_EQ(req.psk(), r.psk);
}

TEST_F(PairingTest, CodeModeRejection) {
  auto pc_side = respond({.tokens = {}, .accept_code = false});
  PairingRequester req(phone);
  req.start(PairMode::Code);
  EXPECT_FALSE(req.finish());
  EXPECT_FALSE(pc_side.get().accepted);
  EXPECT_TRUE(phone.identity().psk.empty());
}

TEST_F(PairingTest, ThePairedPeersCanHoldASession) {
  auto pc_side = respond({.tokens = {token}});
  PairingRequester req(phone);
  ASSERT_TRUE(req.pair_qr(token));
  // The pc takes the psk the responder derived. The phone's pairing connection is then closed, so
  // handshake() joins afresh with both psks in place.
  pc.identity().psk = pc_side.get().psk;
  phone.close();
  EXPECT_NO_THROW(handshake());
}

TEST_F(PairingTest, TheEditHookReachesTheWire) {
  auto pc_side = respond({.tokens = {token}});
  PairingRequester req(phone);
  PairPlan plan;
  // The edit hook changes the request after it is built and before it is sent. This test removes
  // the name field.
  plan.edit = [](json::Value& r) { r.erase("name"); };
  req.pair_qr(token, plan);
  EXPECT_FALSE(pc_side.get().request.contains("name"));
}

TEST_F(PairingTest, AnUnexpectedAnswerIsReported) {
  join();
  auto pc_side = std::async(std::launch::async, [this] {
    // The request is read and answered with an unexpected message type, which start must report
    // with the full message.
    pc.recv_plain();
    pc.send_plain(json::Value{{"t", "pair_rejected"}});
  });
  PairingRequester req(phone);
  try {
    req.start(PairMode::Qr);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), R"(expected the PC's pair message, got {"t":"pair_rejected"})");
  }
  pc_side.get();
}

}  // namespace
}  // namespace zelto::test
