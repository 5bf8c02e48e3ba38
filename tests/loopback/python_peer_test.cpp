// The independent Python peer (tests/interop/peer.py) against the scripted
// peer acting as the PC: pairing, the client handshake, pings, clip texts and
// files offered by the PC. The two share no code, so these runs catch
// mistakes a symmetric C++ peer would make on both ends.
#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "core/json/writer.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/peer/peer_files.hpp"
#include "tests/support/peer/peer_messages.hpp"
#include "tests/support/python_peer.hpp"
#include "tests/support/pair_responder.hpp"
#include "tests/support/temp_dir.hpp"

namespace zelto::test {
namespace {

namespace fs = std::filesystem;

// The limit, 30 seconds, for the child's whole run and for the PC's accept and close waits. It
// leaves room for the interpreter to start and for the peer's key work and transfers on a slow
// machine.
constexpr Millis CHILD_LIMIT{30000};

// The JSON lines the peer printed.
std::vector<json::Value> events_of(const ChildResult& r) {
  // Splits the child's stdout at each newline and parses every non-empty piece as one JSON value.
  // For "a\n\nb", the empty piece between the two newlines is skipped (nl == start), and "b" still
  // counts although no newline ends it.
  std::vector<json::Value> out;
  std::size_t start = 0;
  while (start < r.out.size()) {
    std::size_t nl = r.out.find('\n', start);
    // With no newline left, the rest of the output is the last line; start then becomes size() + 1
    // and the loop ends.
    if (nl == std::string::npos) nl = r.out.size();
    if (nl > start) out.push_back(json::parse(std::string_view(r.out).substr(start, nl - start)));
    start = nl + 1;
  }
  return out;
}

// Keeps the events whose "event" field equals name, in the order printed. Tests read them with
// .at(0), so a missing event throws std::out_of_range instead of reading past the end.
std::vector<json::Value> events_named(const ChildResult& r, const std::string& name) {
  std::vector<json::Value> out;
  for (json::Value& e : events_of(r))
    if (e["event"] == name) out.push_back(e);
  return out;
}

// Each test gets its own temp dir, a fresh phone identity and a scripted PC listening on a
// loopback port. The phone's identity file is written only when a session starts, so a test body
// can change phone first.
class PythonPeerTest : public ::testing::Test {
 protected:
  PythonPeerTest() : phone(PeerIdentity::fresh("Py Phone", "android")), pc(PeerIdentity::fresh("Desk PC", "windows")) {
    // With the same PSK on both sides a normal handshake succeeds; the wrong-PSK test changes
    // phone.psk afterwards to break it.
    pc.identity().psk = phone.psk;
  }

  void SetUp() override {
    // Skips instead of failing when the interpreter or its crypto module is missing; listen runs
    // only after this check, so a skipped test opens no port.
    if (!python_peer_ready()) GTEST_SKIP() << PYTHON << " with the cryptography module is not installed";
    port = pc.listen();
    identity_file = (dir / "phone.json").string();
    fs::create_directory(dir / "inbox");
  }

  // Writes the phone with no PC entry. start_session calls this just before launching, so the
  // child reads whatever the test body set on phone.
  void save_phone() { save_identity(identity_file, IdentityFile{phone, std::nullopt}); }

  std::unique_ptr<ChildProcess> start(std::vector<std::string> args) {
    // Puts the interpreter and script first, so callers pass only the subcommand and its flags.
    args.insert(args.begin(), {PYTHON, PEER_SCRIPT});
    return std::make_unique<ChildProcess>(std::move(args));
  }

  std::unique_ptr<ChildProcess> start_session(std::vector<std::string> extra) {
    save_phone();
    // A session is pointed at the listening PC through --port; after pairing, the stored identity
    // supplies host and port instead.
    std::vector<std::string> args{"session", "--identity", identity_file, "--port", std::to_string(port)};
    args.insert(args.end(), extra.begin(), extra.end());
    return start(std::move(args));
  }

  std::string inbox() const { return (dir / "inbox").string(); }

  TempDir dir;
  PeerIdentity phone;
  ScriptedPeer pc;
  std::uint16_t port = 0;
  std::string identity_file;
};

TEST_F(PythonPeerTest, ItsConstructionsMatchTheKnownAnswers) {
  // selftest checks the Python constructions against the shared vector fixture and prints one
  // "selftest" event; both a zero exit code and ok == true must hold.
  ChildResult r = run_child({PYTHON, PEER_SCRIPT, "selftest", "--vectors", ZELTO_SOURCE_DIR "/tests/fixtures/crypto_vectors.json"},
                            CHILD_LIMIT);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(events_named(r, "selftest").at(0)["ok"], true);
}

TEST_F(PythonPeerTest, SessionCarriesPingsTextsAndFilesBothWays) {
  // The text has two- and three-byte UTF-8 characters, so the hash check below covers the encoded
  // bytes and not a character count.
  const std::string text = "h\xC3\xA9llo \xE4\xB8\x96\xE7\x95\x8C";  // héllo 世界
  auto child = start_session({"--ping", "--send-text", text, "--expect-text", "back", "--receive-files", inbox(),
                              "--files", "2", "--timeout", "20"});
  // The child connects on its own once started; accept must come before server_handshake, which
  // reads the child's hello.
  pc.accept(CHILD_LIMIT);
  WireMessage auth = pc.server_handshake();
  EXPECT_EQ(auth.header, (json::Value{{"name", "Py Phone"}, {"platform", "android"}, {"t", "auth"}}));
  pc.set_auto_pong(true);  // the peer's ping comes first and must be answered

  // wait_for skips messages of other kinds, so the clip is found even if the peer's ping or other
  // traffic arrives first.
  WireMessage clip = pc.wait_for("clip.text");
  EXPECT_EQ(std::string(clip.payload.begin(), clip.payload.end()), text);
  EXPECT_EQ(clip.header["hash"], crypto::sha256_hex(crypto::as_bytes(text)));
  // The peer's clip id must be 16 characters long.
  EXPECT_EQ(clip.header["id"].get<std::string>().size(), 16u);

  // The PC's own ping checks the opposite direction: the peer has to answer with a bare pong.
  pc.send(json::Value{{"t", "ping"}});
  EXPECT_EQ(pc.wait_for("pong").header, (json::Value{{"t", "pong"}}));
  // "back" is the text the child's --expect-text is waiting for.
  pc.send(clip_text_message("back"));

  crypto::Bytes photo(300000);
  // A varying pattern instead of one repeated byte, so misordered or dropped chunks change the
  // content compared at the end.
  for (std::size_t i = 0; i < photo.size(); ++i) photo[i] = static_cast<std::uint8_t>(i % 253);
  SendPlan album;
  album.album = "Camera";
  EXPECT_TRUE(send_file(pc, "photo.jpg", photo, album).accepted);
  // A name with both backslash and slash traversal and an empty body; the offer is still accepted,
  // and the checks below show where it lands.
  EXPECT_TRUE(send_file(pc, "..\\..\\evil/empty.txt", {}).accepted);
  // With --files 2 the child ends the session after the second file, so the PC just waits for the
  // close.
  pc.expect_closed(CHILD_LIMIT);

  ChildResult r = child->wait(CHILD_LIMIT);
  // ASSERT stops the event checks when the child failed; its stdout and stderr are printed to
  // explain why.
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto connected = events_named(r, "connected");
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(connected[0]["pc_id"], pc.identity().id);
  EXPECT_EQ(connected[0]["pc_name"], "Desk PC");
  EXPECT_EQ(connected[0]["pc_platform"], "windows");
  auto texts = events_named(r, "text");
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0]["text"], "back");
  auto files = events_named(r, "file");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0]["album"], "Camera");
  EXPECT_EQ(files[0]["size"], photo.size());
  // The second send had no album in its plan, so its event carries null.
  EXPECT_TRUE(files[1]["album"].is_null());
  // Files land in the folder under their last name component, nothing outside it.
  EXPECT_EQ(read_file(dir / "inbox" / "photo.jpg"), std::string(photo.begin(), photo.end()));
  EXPECT_TRUE(fs::exists(dir / "inbox" / "empty.txt"));
  EXPECT_EQ(fs::file_size(dir / "inbox" / "empty.txt"), 0u);
  // Exactly two entries in the inbox means the traversal name created nothing else there.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "inbox"), fs::directory_iterator()), 2);
}

TEST_F(PythonPeerTest, AWrongPskFailsTheHandshake) {
  // Changed before start_session saves the identity, so the child holds a key the PC does not. The
  // PC's handshake throws, and the child exits 1 reporting the failed decryption.
  phone.psk = crypto::base64_encode(crypto::random_bytes(32));
  auto child = start_session({"--timeout", "10"});
  pc.accept(CHILD_LIMIT);
  EXPECT_ANY_THROW(pc.server_handshake());
  ChildResult r = child->wait(CHILD_LIMIT);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(events_named(r, "error").at(0)["error"], "decryption failed");
}

TEST_F(PythonPeerTest, ARefusedHelloEndsWithTheRefusal) {
  auto child = start_session({"--timeout", "10"});
  pc.accept(CHILD_LIMIT);
  pc.read_hello();
  // The refusal is sent in plain form before any keys exist; the child quotes the frame in its
  // error text.
  pc.send_plain(json::Value{{"code", "unknown_device"}, {"t", "error"}});
  pc.close();
  ChildResult r = child->wait(CHILD_LIMIT);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(events_named(r, "error").at(0)["error"], R"(session refused: {"code":"unknown_device","t":"error"})");
}

TEST_F(PythonPeerTest, ExitsNonZeroWhenAnExpectedTextNeverComes) {
  // With --timeout 1 the wait for "never" gives up after about a second; auto-pong keeps pings
  // answered until the child closes.
  auto child = start_session({"--expect-text", "never", "--timeout", "1"});
  pc.accept(CHILD_LIMIT);
  pc.server_handshake();
  pc.set_auto_pong(true);
  pc.expect_closed(CHILD_LIMIT);
  ChildResult r = child->wait(CHILD_LIMIT);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(events_named(r, "error").at(0)["error"], "timed out waiting for text 'never'");
}

TEST_F(PythonPeerTest, AFileWithAWrongDigestIsDeletedAndFails) {
  auto child = start_session({"--receive-files", inbox(), "--timeout", "10"});
  pc.accept(CHILD_LIMIT);
  pc.server_handshake();
  SendPlan corrupt;
  // The sent digest does not match the content. The offer is still accepted, but the child emits
  // file_failed, exits 1 and leaves no file in the inbox.
  corrupt.corrupt_digest = true;
  EXPECT_TRUE(send_file(pc, "a.txt", crypto::as_bytes("content"), corrupt).accepted);
  ChildResult r = child->wait(CHILD_LIMIT);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(events_named(r, "file_failed").size(), 1u);
  EXPECT_TRUE(fs::is_empty(dir / "inbox"));
}

TEST_F(PythonPeerTest, ScriptStepsRunInOrder) {
  // Each line is one step, run in order: send, wait for a text, send, close.
  std::ofstream(dir / "steps.jsonl") << R"({"op":"send_text","text":"one"})" "\n"
                                     << R"({"op":"expect_text","text":"two"})" "\n"
                                     << R"({"op":"send_text","text":"three"})" "\n"
                                     << R"({"op":"close"})" "\n";
  auto child = start_session({"--script", (dir / "steps.jsonl").string()});
  pc.accept(CHILD_LIMIT);
  pc.server_handshake();
  WireMessage one = pc.expect("clip.text");
  EXPECT_EQ(std::string(one.payload.begin(), one.payload.end()), "one");
  EXPECT_NO_THROW(pc.expect_silence(Millis{200}));  // waits for "two" before it sends "three"
  pc.send(clip_text_message("two"));
  WireMessage three = pc.expect("clip.text");
  EXPECT_EQ(std::string(three.payload.begin(), three.payload.end()), "three");
  // The close step ends the connection, and a script that finished all its steps exits 0.
  pc.expect_closed(CHILD_LIMIT);
  EXPECT_EQ(child->wait(CHILD_LIMIT).exit_code, 0);
}

class PythonPairingTest : public PythonPeerTest {
 protected:
  std::string link(const crypto::Bytes& token) {
    // Builds a loopback link carrying the fixture's port, the PC id, the URL-encoded name and the
    // token in base64url, so the pairing child dials the listening PC.
    return "kelvornad://pair?v=1&h=127.0.0.1&p=" + std::to_string(port) + "&id=" + pc.identity().id +
           "&n=Desk%20PC&t=" + crypto::base64url_encode(token);
  }
};

TEST_F(PythonPairingTest, QrPairingStoresThePskThePcDerivedAndASessionFollows) {
  crypto::Bytes token = crypto::random_bytes(32);
  // No --port and no saved identity: the child finds the PC through the link and writes the
  // identity file itself.
  auto child = start({"pair", "--uri", link(token), "--identity", identity_file, "--name", "Py Phone"});
  pc.accept(CHILD_LIMIT);
  // respond_to_pairing accepts only tokens in its list; here that list holds the token from the
  // link.
  PairResponse resp = respond_to_pairing(pc, {.tokens = {token}});
  ChildResult r = child->wait(CHILD_LIMIT);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  ASSERT_TRUE(resp.accepted);
  // Both sides must arrive at the same pairing code.
  EXPECT_EQ(events_named(r, "paired").at(0)["code"], resp.code);

  IdentityFile stored = load_identity(identity_file);
  EXPECT_EQ(stored.me.psk, resp.psk);
  EXPECT_EQ(stored.me.id, resp.request["id"]);
  EXPECT_EQ(stored.me.name, "Py Phone");
  ASSERT_TRUE(stored.pc);
  EXPECT_EQ(stored.pc->id, pc.identity().id);
  EXPECT_EQ(stored.pc->name, "Desk PC");
  EXPECT_EQ(stored.pc->host, "127.0.0.1");
  EXPECT_EQ(stored.pc->port, port);

  // The stored identity is enough for a session: host and port come from it.
  pc.identity().psk = resp.psk;
  auto session = start({"session", "--identity", identity_file, "--ping"});
  pc.accept(CHILD_LIMIT);
  EXPECT_EQ(pc.server_handshake().header["name"], "Py Phone");
  pc.set_auto_pong(true);
  pc.expect_closed(CHILD_LIMIT);
  EXPECT_EQ(session->wait(CHILD_LIMIT).exit_code, 0);
}

TEST_F(PythonPairingTest, AnUnknownTokenIsRejected) {
  auto child = start({"pair", "--uri", link(crypto::random_bytes(32)), "--identity", identity_file});
  pc.accept(CHILD_LIMIT);
  // The PC knows a different random token, so it refuses the request. The child exits 1 with a
  // "rejected" event and writes no identity file.
  PairResponse resp = respond_to_pairing(pc, {.tokens = {crypto::random_bytes(32)}});
  ChildResult r = child->wait(CHILD_LIMIT);
  EXPECT_FALSE(resp.accepted);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(events_named(r, "rejected").size(), 1u);
  EXPECT_FALSE(fs::exists(identity_file));
}

TEST_F(PythonPairingTest, AForgedPcProofIsRefused) {
  crypto::Bytes token = crypto::random_bytes(32);
  auto child = start({"pair", "--uri", link(token), "--identity", identity_file});
  pc.accept(CHILD_LIMIT);
  // With the PC's proof corrupted, the child refuses the pairing and stores nothing.
  respond_to_pairing(pc, {.tokens = {token}, .corrupt_proof = true});
  ChildResult r = child->wait(CHILD_LIMIT);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(events_named(r, "error").at(0)["error"], "bad PC proof");
  EXPECT_FALSE(fs::exists(identity_file));
}

}  // namespace
}  // namespace zelto::test
