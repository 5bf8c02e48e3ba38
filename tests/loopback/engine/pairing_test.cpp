// Pairing: the known exchange replayed against fixed keys, QR tokens (expiry,
// reuse, several live ones), code mode answers and time limit, bad requests,
// the stored peer, and a save that fails.
#include <filesystem>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "core/engine/pairing.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/engine_harness.hpp"
#include "tests/support/known_answers.hpp"
#include "tests/support/peer/peer_pairing.hpp"
#include "tests/support/peer/scripted_peer.hpp"

using namespace zelto;
using namespace zelto::test;
using namespace std::chrono_literals;

namespace {

// Every known value these tests use comes from the "pairing" entry of the known answers;
// nlohmann's at throws if that entry is missing, so a broken answer file fails loudly rather than
// comparing against null.
const nlohmann::json& exchange() { return known_answers().at("pairing"); }
// get<std::string> throws when the field is not a string, so a mistyped known answer stops the
// test instead of being compared as something else.
std::string text(const nlohmann::json& field) { return field.get<std::string>(); }

// The PC's key pair and nonce of the known exchange.
void use_known_ephemeral(EngineOptions& o) {
  // The PC public key is derived from the fixed secret rather than read from the answers, so the
  // pc_public value the engine sends can only match the known one if the secret and the derivation
  // agree.
  PairingEphemeral fixed;
  fixed.keys.secret = hex_field32(exchange()["pc_private_hex"]);
  fixed.keys.public_key = crypto::p256_public_key(fixed.keys.secret);
  fixed.nonce = hex_field32(exchange()["server_nonce_hex"]);
  // The lambda holds its own copy of fixed, so each pairing the engine starts gets the same keys
  // and nonce and its answers stay comparable byte for byte.
  o.pairing_ephemeral = [fixed] { return fixed; };
}

// The requester's half of the known exchange.
json::Value known_request(const PeerIdentity& me, const std::string& mode) {
  return json::Value{{"id", me.id},
                     {"mode", mode},
                     {"name", me.name},
                     {"nonce", text(exchange()["requester_nonce_base64"])},
                     {"platform", me.platform},
                     {"port", 40000},
                     {"pub", text(exchange()["requester_public_base64"])},
                     {"t", "pair"},
                     {"v", 1}};
}

// The answer expected from the PC: its own id and name, and the fixed nonce and public key; it
// only matches when the harness was built with use_known_ephemeral.
json::Value known_pc_answer(EngineHarness& h) {
  return json::Value{{"id", get_device_id(*h.engine)},
                     {"name", get_device_name(*h.engine)},
                     {"nonce", text(exchange()["server_nonce_base64"])},
                     {"platform", "windows"},
                     {"pub", text(exchange()["pc_public_base64"])},
                     {"t", "pair"},
                     {"v", 1}};
}

// The record is copied out of peers, a local vector, so it outlives that list; nullopt means the
// id is not stored.
std::optional<Peer> stored(EngineHarness& h, const std::string& id) {
  auto peers = list_peers(*h.engine);
  const Peer* p = find_peer(peers, id);
  return p ? std::optional<Peer>(*p) : std::nullopt;
}

// issue_pair_token hands out base64url text, as it would appear in a QR URI; the raw bytes are
// what pair_by_qr and the requester work with.
crypto::Bytes issue(EngineHarness& h, std::uint64_t lifetime_seconds) {
  return crypto::base64url_decode(issue_pair_token(*h.engine, lifetime_seconds));
}

// Counts the entries the engine currently holds, used to check that a token was consumed, removed
// or kept.
std::size_t live_tokens(EngineHarness& h) {
  return h.engine->pair_tokens.with([](std::vector<PairToken>& t) { return t.size(); });
}

// A copy of the whole list, so a later state can be compared with this one, expiry included.
std::vector<PairToken> tokens(EngineHarness& h) {
  return h.engine->pair_tokens.with([](std::vector<PairToken>& t) { return t; });
}

// ASSERT_EQ returns from this function on a size mismatch, so the loop below never indexes past
// either vector.
void expect_same_tokens(const std::vector<PairToken>& got, const std::vector<PairToken>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].token, want[i].token) << i;
    EXPECT_EQ(got[i].expiry, want[i].expiry) << i;
  }
}

// The start of the line with which the PC ends this connection.
std::string end_line_of(const ScriptedPeer& p) {
  sockaddr_in local{};
  socklen_t size = sizeof local;
  if (::getsockname(p.fd(), reinterpret_cast<sockaddr*>(&local), &size) != 0) throw Error("getsockname failed");
  return "[engine] 127.0.0.1:" + std::to_string(ntohs(local.sin_port)) + ": ";
}

// Ends the connection with a reset, as a requester that gives up does: the
// PC's next write on it fails.
void reset(ScriptedPeer& p) {
  // l_onoff 1 with l_linger 0 makes close discard unsent data and send a reset instead of an
  // orderly shutdown.
  linger hard{1, 0};
  if (::setsockopt(p.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard) != 0) throw Error("SO_LINGER failed");
  p.close();
}

// One QR pairing on a new connection; true for pair_ok (whose PC proof the
// requester checks), false for pair_rejected.
bool pair_by_qr(EngineHarness& h, ScriptedPeer& p, crypto::ByteView token, const PairPlan& plan = {}) {
  // Each call opens a new connection. The engine must close it after either outcome; expect_closed
  // fails the test if it stays open.
  p.connect(h.port());
  PairingRequester requester(p);
  bool ok = requester.pair_qr(token, plan);
  p.expect_closed();
  return ok;
}

// The requester is told the session works: a full handshake with the stored key.
void expect_session_with(EngineHarness& h, const PeerIdentity& me) {
  // The handshake uses me.psk, so it only succeeds with the key the engine stored. Waiting for the
  // disconnect keeps this session's events from leaking into the caller's next expectations.
  ScriptedPeer p(me);
  p.connect(h.port());
  p.client_handshake();
  EXPECT_EQ(h.wait_event<ev::PeerConnected>().id, me.id);
  p.close();
  h.wait_event<ev::PeerDisconnected>();
}

}  // namespace

TEST(Pairing, TranscriptAndProofsMatchTheKnownValues) {
  const auto& v = exchange();
  // The argument order is requester public key, PC public key, requester nonce, PC nonce; swapping
  // any two gives a different transcript.
  crypto::Digest transcript =
      pairing_transcript(hex_field(v["requester_public_hex"]), hex_field(v["pc_public_hex"]),
                         hex_field(v["requester_nonce_hex"]), hex_field(v["server_nonce_hex"]));
  EXPECT_EQ(crypto::hex_encode(transcript), text(v["transcript_hex"]));
  crypto::Bytes token = hex_field(v["token_hex"]);
  // The two proofs use the same token and transcript and differ only by the "client" or "server"
  // label, so one side's proof cannot be replayed as the other's.
  EXPECT_EQ(crypto::hex_encode(pairing_proof(token, "client", transcript)), text(v["client_proof_hex"]));
  EXPECT_EQ(crypto::hex_encode(pairing_proof(token, "server", transcript)), text(v["server_proof_hex"]));
}

TEST(Pairing, QrExchangeGivesTheKnownProofAndKeyThenASession) {
  EngineHarness h(use_known_ephemeral);
  const auto& v = exchange();
  // The known token is planted directly, with a 300 s expiry on the engine's own steady clock,
  // because issue_pair_token would make a random one.
  h.engine->pair_tokens.with([&](std::vector<PairToken>& t) {
    t.push_back(PairToken{hex_field32(v["token_hex"]), h.engine->options.clocks.steady->now() + 300s});
  });
  PeerIdentity me = PeerIdentity::fresh("Pixel", "android");
  ScriptedPeer phone(me);
  phone.connect(h.port());
  phone.send_plain(known_request(me, "qr"));
  // The whole answer must be equal, so any extra or changed field fails here.
  EXPECT_EQ(phone.recv_plain(), known_pc_answer(h));
  phone.send_plain(json::Value{{"mac", text(v["client_proof_base64"])}, {"t", "pair_proof"}});
  // pair_ok carries the PC's proof, which the known server proof must equal.
  EXPECT_EQ(phone.recv_plain(), (json::Value{{"mac", text(v["server_proof_base64"])}, {"t", "pair_ok"}}));
  phone.expect_closed();

  auto paired = h.expect_event<ev::Paired>();
  EXPECT_EQ(paired.id, me.id);
  EXPECT_EQ(paired.name, "Pixel");
  // The successful pairing used the token up.
  EXPECT_EQ(live_tokens(h), 0u);
  auto peer = stored(h, me.id);
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->psk, text(v["psk_qr_base64"]));
  EXPECT_EQ(peer->name, "Pixel");
  EXPECT_EQ(peer->platform, "android");
  // last_addr joins the connection's host with the port field of the request (40000), not with the
  // connecting socket's port.
  EXPECT_EQ(peer->last_addr, "127.0.0.1:40000");
  EXPECT_FALSE(peer->alias);
  EXPECT_FALSE(peer->app);
  // Read back from disk to show the pairing was saved as well as held in memory.
  Config on_disk = decode_config(read_file(h.data_dir() / "data" / "config.json"));
  ASSERT_TRUE(find_peer(on_disk.peers, me.id));
  EXPECT_EQ(find_peer(on_disk.peers, me.id)->psk, text(v["psk_qr_base64"]));

  // The phone's identity takes the derived key so the session below is opened with it.
  me.psk = text(v["psk_qr_base64"]);
  expect_session_with(h, me);
}

TEST(Pairing, CodeExchangeShowsTheKnownCodeAndStoresTheKnownKey) {
  EngineHarness h(use_known_ephemeral);
  const auto& v = exchange();
  PeerIdentity me = PeerIdentity::fresh("Laptop", "windows");
  // Read before the request arrives: the request is expected to get exactly this number.
  const std::uint64_t next = h.engine->next_id.load();
  ScriptedPeer pc(me);
  pc.connect(h.port());
  pc.send_plain(known_request(me, "code"));
  EXPECT_EQ(pc.recv_plain(), known_pc_answer(h));

  auto request = h.expect_event<ev::PairRequest>();
  EXPECT_EQ(request.req, next);
  // With both keys and nonces fixed, the code shown to the user is fixed too.
  EXPECT_EQ(request.code, text(v["code"]));
  EXPECT_EQ(request.name, "Laptop");
  EXPECT_EQ(request.platform, "windows");
  answer_pair_request(*h.engine, request.req, true);
  EXPECT_EQ(pc.recv_plain(), (json::Value{{"t", "pair_ok"}}));
  pc.expect_closed();
  EXPECT_EQ(h.expect_event<ev::Paired>().id, me.id);
  EXPECT_EQ(stored(h, me.id)->psk, text(v["psk_code_base64"]));
  EXPECT_EQ(stored(h, me.id)->last_addr, "127.0.0.1:40000");
  // Answering removed the waiter, so no code request is left open.
  EXPECT_TRUE(h.engine->pair_waiters.with([](auto& w) { return w.empty(); }));
}

TEST(Pairing, QrWithAnIssuedTokenInEveryKeyForm) {
  EngineHarness h;
  for (PubForm form : {PubForm::Uncompressed, PubForm::Compressed, PubForm::Compact}) {
    // A fresh URI is parsed each round, and its token is used for that round's pairing.
    PairingUri uri = parse_pairing_uri(pairing_uri(*h.engine));
    EXPECT_EQ(uri.port, h.port());
    EXPECT_EQ(uri.pc_id, get_device_id(*h.engine));
    PeerIdentity me = PeerIdentity::fresh("Pixel", "android");
    // Clearing the key means the only key this identity has afterwards is the one the requester
    // derived during pairing, which the check below depends on.
    me.psk.clear();
    ScriptedPeer phone(me);
    PairPlan plan;
    plan.pub_form = form;
    ASSERT_TRUE(pair_by_qr(h, phone, uri.token, plan));
    EXPECT_EQ(h.expect_event<ev::Paired>().id, me.id);
    // The key both sides derived on their own is the stored one.
    ASSERT_FALSE(phone.identity().psk.empty());
    EXPECT_EQ(stored(h, me.id)->psk, phone.identity().psk);
    expect_session_with(h, phone.identity());
  }
}

TEST(Pairing, IndependentPythonRequesterPairsByQrThenHasASession) {
  constexpr const char* python = "/usr/bin/python3";
  constexpr const char* script = ZELTO_SOURCE_DIR "/tests/interop/peer.py";
  // The test is skipped, not failed, when the interpreter is absent or the cryptography AEAD
  // module cannot be imported within 30 s.
  if (!std::filesystem::exists(python) ||
      run_child({python, "-c", "import cryptography.hazmat.primitives.ciphers.aead"}, 30000ms).exit_code != 0)
    GTEST_SKIP() << "python3-cryptography is not installed";
  EngineHarness h;
  const std::string identity = (h.dir / "py.json").string();
  const std::string port = std::to_string(h.port());
  // The child pairs from the URI alone and writes its resulting identity, key included, to py.json
  // in the test directory.
  ChildResult paired = run_child({python, script, "pair", "--uri", pairing_uri(*h.engine), "--identity", identity,
                                  "--name", "Py Phone", "--host", "127.0.0.1", "--port", port},
                                 30000ms);
  ASSERT_EQ(paired.exit_code, 0) << paired.out << paired.err;
  EXPECT_EQ(h.expect_event<ev::Paired>().name, "Py Phone");

  // The python side checked the PC's proof; both derived the same key.
  IdentityFile file = load_identity(identity);
  auto peer = stored(h, file.me.id);
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->psk, file.me.psk);
  // A session from the child using that key; the engine reporting PeerConnected for its id shows
  // the key works.
  ChildResult session = run_child({python, script, "session", "--identity", identity, "--host", "127.0.0.1", "--port",
                                   port, "--ping", "--timeout", "20"},
                                  30000ms);
  EXPECT_EQ(session.exit_code, 0) << session.out << session.err;
  EXPECT_EQ(h.wait_event<ev::PeerConnected>().id, file.me.id);
}

TEST(Pairing, TokensExpireByTime) {
  // The fake clock lets each case move time forward without sleeping; the engine reads the same
  // clock for token expiry.
  auto steady = std::make_shared<rt::FakeSteadyClock>();
  EngineHarness h([&](EngineOptions& o) { o.clocks.steady = steady; });
  struct Case {
    std::uint64_t lifetime;
    std::chrono::seconds later;
    bool accepted;
  } cases[] = {{0, 0s, false}, {300, 301s, false}, {300, 300s, false}, {300, 299s, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.lifetime) + " s token used " + std::to_string(c.later.count()) + " s later");
    crypto::Bytes token = issue(h, c.lifetime);
    // The clock only moves forward across cases, but each token is issued at the current fake
    // time, so only c.later decides the outcome.
    steady->advance(c.later);
    ScriptedPeer phone(PeerIdentity::fresh());
    EXPECT_EQ(pair_by_qr(h, phone, token), c.accepted);
    if (c.accepted) {
      h.expect_event<ev::Paired>();
    } else {
      EXPECT_EQ(h.expect_event<ev::PairFailed>().reason, "二维码无效或已过期");
      EXPECT_TRUE(h.wait_diagnostic(": bad pairing token"));
      EXPECT_FALSE(stored(h, phone.identity().id));
    }
    // The expired token is gone; a used one is consumed.
    EXPECT_EQ(live_tokens(h), 0u);
  }
}

TEST(Pairing, TokenIsConsumedByItsPairingOnly) {
  EngineHarness h;
  crypto::Bytes first = issue(h, 300);
  crypto::Bytes second = issue(h, 300);
  const crypto::Bytes wrong = crypto::random_bytes(32);

  ScriptedPeer stranger(PeerIdentity::fresh("Stranger"));
  // A wrong token fails the pairing without touching the two live ones.
  EXPECT_FALSE(pair_by_qr(h, stranger, wrong));
  EXPECT_EQ(h.expect_event<ev::PairFailed>().reason, "二维码无效或已过期");
  EXPECT_EQ(live_tokens(h), 2u);

  ScriptedPeer a(PeerIdentity::fresh("A"));
  EXPECT_TRUE(pair_by_qr(h, a, second));
  h.expect_event<ev::Paired>();
  auto left = h.engine->pair_tokens.with([](std::vector<PairToken>& t) { return t; });
  ASSERT_EQ(left.size(), 1u);
  // Compared element by element because the stored token and the issued bytes are not necessarily
  // the same type.
  EXPECT_TRUE(std::equal(left[0].token.begin(), left[0].token.end(), first.begin(), first.end()));

  ScriptedPeer b(PeerIdentity::fresh("B"));
  // Second was consumed by A's pairing, so B's use of it is refused and nothing is stored for B.
  EXPECT_FALSE(pair_by_qr(h, b, second));  // used already
  EXPECT_EQ(h.expect_event<ev::PairFailed>().reason, "二维码无效或已过期");
  EXPECT_FALSE(stored(h, b.identity().id));

  ScriptedPeer c(PeerIdentity::fresh("C"));
  // First is untouched by the other pairings and still works.
  EXPECT_TRUE(pair_by_qr(h, c, first));
  h.expect_event<ev::Paired>();
  EXPECT_EQ(live_tokens(h), 0u);
}

TEST(Pairing, CodeModeRejectionAndTimeLimit) {
  // A short answer limit makes the unanswered request below end quickly.
  EngineHarness h([](EngineOptions& o) { o.timings.pair_answer = 300ms; });
  {  // The user says no.
    PeerIdentity me = PeerIdentity::fresh("Laptop", "windows");
    ScriptedPeer pc(me);
    pc.connect(h.port());
    PairingRequester requester(pc);
    // The requester computes the code on its side; the engine must show the same one.
    std::string code = requester.start(PairMode::Code);
    auto request = h.expect_event<ev::PairRequest>();
    EXPECT_EQ(request.code, code);
    answer_pair_request(*h.engine, request.req, false);
    EXPECT_FALSE(requester.finish());
    pc.expect_closed();
    EXPECT_TRUE(h.wait_diagnostic(": pairing rejected"));
    EXPECT_FALSE(stored(h, me.id));
  }
  {  // Nobody answers; a late answer changes nothing.
    PeerIdentity me = PeerIdentity::fresh("Laptop 2", "windows");
    ScriptedPeer pc(me);
    pc.connect(h.port());
    PairingRequester requester(pc);
    requester.start(PairMode::Code);
    auto request = h.expect_event<ev::PairRequest>();
    auto asked = std::chrono::steady_clock::now();
    // finish may wait up to 3000 ms, but the engine must end the wait itself after its 300 ms
    // limit; 200 ms leaves room for timer slack.
    EXPECT_FALSE(requester.finish(3000ms));
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 200ms);
    pc.expect_closed();
    // The end is reported with the request's number, so its prompt goes.
    const ev::PairFailed failed = h.expect_event<ev::PairFailed>();
    EXPECT_EQ(failed.reason, "配对请求超时，已自动拒绝");
    // Carrying the request's number lets the prompt for it be removed.
    EXPECT_EQ(failed.req, std::optional<std::uint64_t>(request.req));
    EXPECT_TRUE(h.engine->pair_waiters.with([](auto& w) { return w.empty(); }));
    // An answer after the timeout finds no waiter: nothing is stored, and the check at the end
    // shows no event is raised.
    answer_pair_request(*h.engine, request.req, true);
    EXPECT_FALSE(stored(h, me.id));
  }
  // Covers both blocks: the user's own refusal and the late answer raise no event.
  h.expect_no_event(200ms);  // the user's own refusal emits nothing
}

// A code request that ends otherwise than by the user's refusal is reported
// with its number: accepted, or the requester gone while waiting (the other
// ends are checked where their causes are made).
TEST(Pairing, EveryEndOfACodeRequestCarriesItsNumber) {
  EngineHarness h;
  {  // Accepted.
    ScriptedPeer pc(PeerIdentity::fresh("Accepted", "windows"));
    pc.connect(h.port());
    PairingRequester requester(pc);
    requester.start(PairMode::Code);
    auto request = h.expect_event<ev::PairRequest>();
    answer_pair_request(*h.engine, request.req, true);
    EXPECT_TRUE(requester.finish());
    const ev::Paired paired = h.expect_event<ev::Paired>();
    EXPECT_EQ(paired.id, pc.identity().id);
    EXPECT_EQ(paired.req, std::optional<std::uint64_t>(request.req));
  }
  {  // The requester leaves while the user decides.
    ScriptedPeer pc(PeerIdentity::fresh("Leaves", "windows"));
    pc.connect(h.port());
    PairingRequester requester(pc);
    requester.start(PairMode::Code);
    auto request = h.expect_event<ev::PairRequest>();
    // Closing while the user decides ends the wait at once with a failure that names the request.
    pc.close();
    const ev::PairFailed failed = h.expect_event<ev::PairFailed>();
    EXPECT_EQ(failed.reason, "对方已取消配对");
    EXPECT_EQ(failed.req, std::optional<std::uint64_t>(request.req));
  }
  {  // QR pairings carry no number: no prompt was shown for them.
    ScriptedPeer phone(PeerIdentity::fresh());
    EXPECT_TRUE(pair_by_qr(h, phone, issue(h, 300)));
    // QR pairings have no request number.
    EXPECT_EQ(h.expect_event<ev::Paired>().req, std::nullopt);
  }
  h.expect_no_event(200ms);
}

TEST(Pairing, BadRequestsEndTheConnection) {
  EngineHarness h;
  crypto::Bytes off_curve = hex_field(exchange()["requester_public_hex"]);
  // Flipping the last bit of the known public key gives a point the engine must refuse as a bad
  // public key.
  off_curve.back() ^= 1;
  struct Case {
    std::string what;
    std::function<void(json::Value&)> edit;
    std::string error;
  } cases[] = {
      {"no id", [](json::Value& r) { r.erase("id"); }, ": missing id"},
      {"id not a string", [](json::Value& r) { r["id"] = 7; }, ": missing id"},
      {"pub not base64", [](json::Value& r) { r["pub"] = "BAD key"; }, ": Invalid symbol 32, offset 3."},
      {"nonce not base64", [](json::Value& r) { r["nonce"] = "AAAAA"; }, ": Invalid input length."},
      {"31-byte nonce", [](json::Value& r) { r["nonce"] = crypto::base64_encode(crypto::Bytes(31, 1)); }, ": bad nonce"},
      {"pub off the curve", [&](json::Value& r) { r["pub"] = crypto::base64_encode(off_curve); }, ": bad public key"},
      {"no pub", [](json::Value& r) { r.erase("pub"); }, ": bad public key"},
      // A request that could never finish costs no key agreement.
      {"unknown mode", [](json::Value& r) { r["mode"] = "pin"; }, ": unknown pairing mode pin"},
      {"no mode", [](json::Value& r) { r.erase("mode"); }, ": unknown pairing mode "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedPeer p(PeerIdentity::fresh());
    p.connect(h.port());
    // No token is issued, yet each case fails on its own fault, so these checks run before the
    // token is looked at.
    json::Value request = known_request(p.identity(), "qr");
    c.edit(request);
    p.send_plain(request);
    p.expect_closed();  // nothing is sent first
    EXPECT_TRUE(h.wait_diagnostic(c.error)) << c.error;
    EXPECT_FALSE(stored(h, p.identity().id));
  }
  // Bad requests raise no event for the user.
  h.expect_no_event(200ms);
}

TEST(Pairing, StoredPeerTakesDefaultsAndOnlyAUsablePort) {
  EngineHarness h;
  struct Case {
    std::string what;
    std::function<void(json::Value&)> edit;
    std::string name, platform;
    std::optional<std::string> last_addr;
    std::optional<std::string> app;
  } cases[] = {
      {"no name, no platform", [](json::Value& r) { r.erase("name"); r.erase("platform"); }, "Phone", "android",
       std::nullopt, std::nullopt},
      {"port 53317", [](json::Value& r) { r["port"] = 53317; }, "Desk", "windows", "127.0.0.1:53317", std::nullopt},
      {"port 65535", [](json::Value& r) { r["port"] = 65535; }, "Desk", "windows", "127.0.0.1:65535", std::nullopt},
      {"port 1", [](json::Value& r) { r["port"] = 1; }, "Desk", "windows", "127.0.0.1:1", std::nullopt},
      {"port 0", [](json::Value& r) { r["port"] = 0; }, "Desk", "windows", std::nullopt, std::nullopt},
      {"port 70000", [](json::Value& r) { r["port"] = 70000; }, "Desk", "windows", std::nullopt, std::nullopt},
      {"port as text", [](json::Value& r) { r["port"] = "53317"; }, "Desk", "windows", std::nullopt, std::nullopt},
      {"negative port", [](json::Value& r) { r["port"] = -1; }, "Desk", "windows", std::nullopt, std::nullopt},
      {"empty app", [](json::Value& r) { r["app"] = ""; }, "Desk", "windows", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PeerIdentity me = PeerIdentity::fresh("Desk", "windows");
    ScriptedPeer p(me);
    PairPlan plan;
    plan.edit = c.edit;
    // Each case issues its own token because every successful pairing consumes the one it used.
    ASSERT_TRUE(pair_by_qr(h, p, issue(h, 300), plan));
    EXPECT_EQ(h.expect_event<ev::Paired>().name, c.name);
    auto peer = stored(h, me.id);
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->name, c.name);
    EXPECT_EQ(peer->platform, c.platform);
    EXPECT_EQ(peer->last_addr, c.last_addr);
    EXPECT_EQ(peer->app, c.app);
  }
}

TEST(Pairing, PairingAgainReplacesTheKeyKeepsTheAliasAndClearsTheMismatch) {
  EngineHarness h;
  PeerIdentity me = PeerIdentity::fresh("Pixel", "android");
  PeerIdentity other = PeerIdentity::fresh("Other", "android");
  // Set up directly in the config: this phone first, with a user alias, and another peer after it.
  h.engine->config.with([&](Config& c) {
    Peer p = me.peer_record();
    p.alias = "Desk";
    c.peers.push_back(p);
    c.peers.push_back(other.peer_record());
  });
  // The phone is marked as having a key mismatch, which pairing again must clear.
  h.engine->key_mismatch.with([&](std::set<std::string>& k) { k.insert(me.id); });
  const std::string old_psk = me.psk;

  ScriptedPeer phone(me);
  ASSERT_TRUE(pair_by_qr(h, phone, issue(h, 300)));
  h.expect_event<ev::Paired>();
  auto peers = list_peers(*h.engine);
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0].id, other.id);
  // Re-pairing removes the old record and appends the new one, so its position changes from first
  // to last.
  EXPECT_EQ(peers[1].id, me.id);  // moved to the end
  EXPECT_EQ(peers[1].alias, "Desk");
  EXPECT_NE(peers[1].psk, old_psk);
  EXPECT_EQ(peers[1].psk, phone.identity().psk);
  EXPECT_EQ(h.engine->key_mismatch.with([&](std::set<std::string>& k) { return k.count(me.id); }), 0u);

  {  // The old key no longer opens the PC's auth.
    ScriptedPeer stale(me);
    stale.connect(h.port());
    stale.send_hello();
    stale.read_hello_answer();
    stale.start_sealed(Role::Client, old_psk);
    // The engine now seals with the new key, so reading its auth with the old key fails to
    // decrypt.
    EXPECT_THROW(stale.read_auth(), crypto::DecryptError);
  }
  expect_session_with(h, phone.identity());
}

TEST(Pairing, FailedSaveRejectsAndPairsNothing) {
  EngineHarness h;
  // A directory at the temporary file's path makes the write fail, so each save fails with an
  // error naming that path.
  const auto blocker = h.data_dir() / "data" / "config.json.tmp";
  std::filesystem::create_directory(blocker);  // the temporary file cannot be written

  const crypto::Bytes token = issue(h, 300);
  // Snapshot of the issued token, expiry included, to show a failed pairing leaves it exactly as
  // it was.
  const std::vector<PairToken> issued = tokens(h);
  {  // QR mode.
    PeerIdentity me = PeerIdentity::fresh("Pixel");
    ScriptedPeer phone(me);
    EXPECT_FALSE(pair_by_qr(h, phone, token));
    auto failed = h.expect_event<ev::PairFailed>();
    // The reason passes the save error on, so it names the temporary file.
    EXPECT_NE(failed.reason.find("config.json.tmp"), std::string::npos) << failed.reason;
    EXPECT_FALSE(stored(h, me.id));
    // Only a pairing that succeeds uses the token up: it is back, expiry and all.
    expect_same_tokens(tokens(h), issued);
  }
  {  // Code mode.
    PeerIdentity me = PeerIdentity::fresh("Laptop", "windows");
    ScriptedPeer pc(me);
    pc.connect(h.port());
    PairingRequester requester(pc);
    requester.start(PairMode::Code);
    const std::uint64_t req = h.expect_event<ev::PairRequest>().req;
    answer_pair_request(*h.engine, req, true);
    EXPECT_FALSE(requester.finish());
    pc.expect_closed();
    const ev::PairFailed failed = h.expect_event<ev::PairFailed>();
    EXPECT_NE(failed.reason.find("config.json.tmp"), std::string::npos);
    EXPECT_EQ(failed.req, std::optional<std::uint64_t>(req));  // its prompt goes too
    EXPECT_FALSE(stored(h, me.id));
  }
  h.expect_no_event(200ms);  // nothing reported as paired
  EXPECT_TRUE(h.wait_diagnostic("config.json.tmp"));
  EXPECT_TRUE(h.wait_diagnostic("config.json.tmp"));  // one line for each pairing

  // Once the file can be written again, the same token pairs.
  std::filesystem::remove(blocker);
  PeerIdentity me = PeerIdentity::fresh("Pixel 2");
  ScriptedPeer phone(me);
  EXPECT_TRUE(pair_by_qr(h, phone, token));
  h.expect_event<ev::Paired>();
  Config on_disk = decode_config(read_file(h.data_dir() / "data" / "config.json"));
  EXPECT_TRUE(find_peer(on_disk.peers, me.id));
  // Only now, after a successful save, is the token consumed.
  EXPECT_EQ(live_tokens(h), 0u);
}

TEST(Pairing, PairOkThatCannotBeWrittenLeavesNothingPaired) {
  EngineHarness h;
  // An earlier pairing of the same PC, renamed by the user, whose key stopped
  // matching; and another peer after it.
  PeerIdentity laptop = PeerIdentity::fresh("Laptop", "windows");
  PeerIdentity other = PeerIdentity::fresh("Other");
  // Saved so the file on disk matches memory before the attempt; the comparison with the disk file
  // below depends on it.
  h.engine->config.with([&](Config& c) {
    Peer p = laptop.peer_record("127.0.0.1:40000");
    p.alias = "Desk";
    c.peers.push_back(p);
    c.peers.push_back(other.peer_record());
    save_config(c);
  });
  h.engine->key_mismatch.with([&](std::set<std::string>& k) { k.insert(laptop.id); });
  // Taken after the setup so it includes the alias and the order.
  const std::vector<Peer> before = list_peers(*h.engine);

  std::uint64_t asked = 0;
  // The one event, if any, seen while waiting for the pairing connection to end.
  std::optional<Event> ended;
  {  // Code mode: the requester resets the connection as the user accepts.
    ScriptedPeer pc(laptop);
    pc.connect(h.port());
    // Taken before the reset, since getsockname needs the socket still open.
    const std::string end_line = end_line_of(pc);
    PairingRequester requester(pc);
    requester.start(PairMode::Code);
    auto request = h.expect_event<ev::PairRequest>();
    asked = request.req;
    // Resetting just before accepting races the engine: it either sees the requester leave or
    // fails to write pair_ok.
    reset(pc);
    answer_pair_request(*h.engine, request.req, true);
    // Its end: the refusal of a requester that left (which writes no line),
    // or the line of an answer that could not be written.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    bool line = false;
    // Polls for either end for up to 5 s: an event with a 50 ms wait, then a diagnostic check that
    // does not wait.
    while (!line && !ended && std::chrono::steady_clock::now() < deadline) {
      ended = h.next_event(50ms);
      line = h.wait_diagnostic(end_line, 0ms);
    }
    ASSERT_TRUE(line || ended) << "the pairing connection never ended: " << end_line;
  }
  // The peers are as they were, in memory and on disk (the replaced record
  // back in its place, its key and alias with it); the mismatch stands.
  EXPECT_EQ(list_peers(*h.engine), before);
  EXPECT_EQ(decode_config(read_file(h.data_dir() / "data" / "config.json")).peers, before);
  EXPECT_EQ(h.engine->key_mismatch.with([&](std::set<std::string>& k) { return k.count(laptop.id); }), 1u);
  // Nothing paired. Whether the reset or the answer was seen first, the only
  // event after the pairRequest may be the refusal of a requester that left.
  if (!ended) ended = h.next_event(200ms);
  if (auto& e = ended) {
    ASSERT_TRUE(std::holds_alternative<ev::PairFailed>(*e)) << event_type(*e);
    EXPECT_EQ(std::get<ev::PairFailed>(*e).reason, "对方已取消配对");
    EXPECT_EQ(std::get<ev::PairFailed>(*e).req, std::optional<std::uint64_t>(asked));
  }
  h.expect_no_event(200ms);
}

TEST(Pairing, QrProofMustArriveWithinTheFirstFrameLimit) {
  // first_frame bounds how long the engine waits for the QR proof after answering the request.
  EngineHarness h([](EngineOptions& o) { o.timings.first_frame = 300ms; });
  issue(h, 300);
  ScriptedPeer phone(PeerIdentity::fresh());
  phone.connect(h.port());
  PairingRequester requester(phone);
  requester.start(PairMode::Qr);  // and then no proof
  auto start = std::chrono::steady_clock::now();
  phone.expect_closed(3000ms);
  // 250 ms rather than 300 ms leaves room for timer slack.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  EXPECT_TRUE(h.wait_diagnostic(": timed out waiting for the pairing proof"));
  // A pairing that times out leaves its token for a later attempt.
  EXPECT_EQ(live_tokens(h), 1u);
  // The timeout raises no event for the user.
  h.expect_no_event(100ms);
}
