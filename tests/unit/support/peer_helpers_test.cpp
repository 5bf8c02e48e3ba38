// The scripted peer's pure helpers: pairing values and the wake MAC against the
// committed known answers, pairing links, one-shot messages, identity files.
#include <fstream>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/json/writer.hpp"
#include "core/util/error.hpp"
#include "tests/support/peer/peer_messages.hpp"
#include "tests/support/peer/peer_pairing.hpp"
#include "tests/support/temp_dir.hpp"

namespace zelto::test {
namespace {

// Parses the fixture once, on the first call, through a function-local static built by a lambda,
// and hands every later call the same value. A missing file throws inside the first test that asks
// for it, and that test fails with the reason. ZELTO_SOURCE_DIR is joined to the literal at
// compile time, so it must expand to a string literal.
const json::Value& vectors() {
  static const json::Value v = [] {
    std::ifstream in(ZELTO_SOURCE_DIR "/tests/fixtures/crypto_vectors.json");
    if (!in) throw std::runtime_error("cannot open crypto_vectors.json");
    return json::Value::parse(in);
  }();
  return v;
}

// Reads a JSON text of hex digits as bytes. The value() call throws when decoding fails, so a
// damaged fixture field stops the test instead of feeding empty bytes into the helpers.
crypto::Bytes hex(const json::Value& field) { return crypto::hex_decode(field.get<std::string>()).value(); }

// The same five inputs go in twice: once with the token (the QR path) and once without. Both runs
// are checked against one "code" field but against separate PSK fields, so the token changes the
// PSK and the proofs but not the code.
TEST(PairingValuesTest, MatchTheKnownAnswers) {
  const json::Value& p = vectors().at("pairing");
  crypto::Bytes token = hex(p["token_hex"]);
  PairingValues qr = pairing_values(hex(p["requester_public_hex"]), hex(p["pc_public_hex"]),
                                    hex(p["requester_nonce_hex"]), hex(p["server_nonce_hex"]), hex(p["shared_hex"]),
                                    crypto::ByteView(token));
  EXPECT_EQ(crypto::hex_encode(qr.transcript), p["transcript_hex"]);
  EXPECT_EQ(qr.code, p["code"]);
  // Asserted before the dereferences below, so a missing proof ends the test instead of reading an
  // empty optional.
  ASSERT_TRUE(qr.client_proof && qr.server_proof);
  EXPECT_EQ(crypto::hex_encode(*qr.client_proof), p["client_proof_hex"]);
  EXPECT_EQ(crypto::hex_encode(*qr.server_proof), p["server_proof_hex"]);
  EXPECT_EQ(crypto::base64_encode(qr.psk), p["psk_qr_base64"]);

  // Without a token no client proof is made. The PSK must equal psk_code_base64, which differs
  // from the QR path's value.
  PairingValues code = pairing_values(hex(p["requester_public_hex"]), hex(p["pc_public_hex"]),
                                      hex(p["requester_nonce_hex"]), hex(p["server_nonce_hex"]),
                                      hex(p["shared_hex"]), std::nullopt);
  EXPECT_EQ(code.code, p["code"]);
  EXPECT_FALSE(code.client_proof);
  EXPECT_EQ(crypto::base64_encode(code.psk), p["psk_code_base64"]);
}

TEST(PairingValuesTest, TheTranscriptTakesTheRequesterKeyAsSent) {
  const json::Value& p = vectors().at("pairing");
  PairingValues full = pairing_values(hex(p["requester_public_hex"]), hex(p["pc_public_hex"]),
                                      hex(p["requester_nonce_hex"]), hex(p["server_nonce_hex"]),
                                      hex(p["shared_hex"]), std::nullopt);
  PairingValues compressed = pairing_values(hex(p["requester_public_compressed_hex"]), hex(p["pc_public_hex"]),
                                            hex(p["requester_nonce_hex"]), hex(p["server_nonce_hex"]),
                                            hex(p["shared_hex"]), std::nullopt);
  // Only the form of the requester key differs between the two calls, so this shows the transcript
  // hashes the key bytes as received rather than a normalized form. A peer that re-encodes the key
  // would get a different transcript.
  EXPECT_NE(full.transcript, compressed.transcript);
}

TEST(WakeMacTest, MatchesTheKnownAnswers) {
  for (const auto& c : vectors().at("wake_mac").at("cases")) {
    crypto::Digest mac = wake_mac(hex(c["psk_hex"]), c["port"].get<std::uint64_t>(), c["ts"].get<std::uint64_t>());
    // On a mismatch, the fixture's mac_input is printed to show what the MAC covered.
    EXPECT_EQ(crypto::hex_encode(mac), c["mac_hex"]) << c["mac_input"];
  }
}

// Gives a fresh identity the first case's PSK in base64, so the message's mac must equal that
// case's known answer. Comparing the whole object also fixes the exact key set: id, mac, port, t
// and ts.
TEST(OneShotMessagesTest, AdbWakeCarriesTheMacOfItsFields) {
  const auto& c = vectors().at("wake_mac").at("cases")[0];
  PeerIdentity me = PeerIdentity::fresh();
  me.psk = c["psk_base64"];
  json::Value m = adb_wake_message(me, c["port"].get<std::uint64_t>(), c["ts"].get<std::uint64_t>());
  EXPECT_EQ(m, (json::Value{{"id", me.id}, {"mac", c["mac_base64"]}, {"port", c["port"]}, {"t", "adb_wake"}, {"ts", c["ts"]}}));

  // Without a port the key is absent and the MAC covers "0".
  json::Value no_port = adb_wake_message(me, std::nullopt, 1700000300);
  EXPECT_FALSE(no_port.contains("port"));
  EXPECT_EQ(no_port["mac"], crypto::base64_encode(wake_mac(me.psk_bytes(), 0, 1700000300)));
}

// The compact texts are compared byte for byte. In each expected text the keys appear in
// alphabetical order, so key order is part of what is checked.
TEST(OneShotMessagesTest, ExactWireTexts) {
  EXPECT_EQ(json::to_compact(probe_greeting()),
            R"({"id":"probe","nonce":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","t":"hello","v":1})");
  EXPECT_EQ(json::to_compact(adb_pair_message("adb-x", 37123)), R"({"name":"adb-x","pair_port":37123,"t":"adb_pair"})");
  // connect_port appears only when the third argument is given; the two-argument call above leaves
  // the key out.
  EXPECT_EQ(json::to_compact(adb_pair_message("adb-x", 37123, 40000)),
            R"({"connect_port":40000,"name":"adb-x","pair_port":37123,"t":"adb_pair"})");
  // The clip message splits into a JSON header, holding a hash and the given id, and a payload
  // that is the text's raw bytes.
  auto clip = clip_text_message("hi", "0123456789abcdef");
  EXPECT_EQ(json::to_compact(clip.header),
            R"({"hash":"8f434346648f6b96df89dda901c5176b10a6d83961dd3c1ac88b59b2dc327aa4","id":"0123456789abcdef","t":"clip.text"})");
  EXPECT_EQ(clip.payload, (crypto::Bytes{'h', 'i'}));
}

// Hosts are split on commas. The name is percent-decoded, so "%C3%BC" becomes the two bytes C3 BC
// and "%20" a space. The token is base64url and decodes to the 32 bytes of value 7 it was built
// from.
TEST(PairingUriTest, ParsesAWellFormedLink) {
  std::string token = crypto::base64url_encode(crypto::Bytes(32, 7));
  PairingUri u = parse_pairing_uri("kelvornad://pair?v=1&h=192.168.1.20,172.20.0.1&p=53317&id=00aa11bb22cc33dd&n=B%C3%BCro%20PC&t=" + token);
  EXPECT_EQ(u.hosts, (std::vector<std::string>{"192.168.1.20", "172.20.0.1"}));
  EXPECT_EQ(u.port, 53317);
  EXPECT_EQ(u.pc_id, "00aa11bb22cc33dd");
  EXPECT_EQ(u.pc_name, "B\xC3\xBCro PC");
  EXPECT_EQ(u.token, crypto::Bytes(32, 7));

  // An empty h yields an empty host list, not one empty host.
  PairingUri empty_hosts = parse_pairing_uri("kelvornad://pair?v=1&h=&p=1&id=x&n=PC&t=" + token);
  EXPECT_TRUE(empty_hosts.hosts.empty());
}

// Each case breaks exactly one thing, and the message must match in full. A port of 65536 is one
// past the 16-bit range. A 31-byte token fails the length check. Standard base64 of 0xfb bytes
// uses characters outside the base64url alphabet, so it fails while decoding and the message has
// no length suffix. "%4" is an escape cut short.
TEST(PairingUriTest, RefusesBrokenLinks) {
  std::string token = crypto::base64url_encode(crypto::Bytes(32, 7));
  struct Case {
    std::string uri;
    std::string error;
  } cases[] = {
      {"http://pair?p=1&id=x&t=" + token, "not a pairing link (kelvornad://pair?...)"},
      {"kelvornad://pair?v=1&h=&id=x&t=" + token, "pairing link without p"},
      {"kelvornad://pair?v=1&p=1&t=" + token, "pairing link without id"},
      {"kelvornad://pair?v=1&p=1&id=x", "pairing link without t"},
      {"kelvornad://pair?p=65536&id=x&t=" + token, "bad port in pairing link: 65536"},
      {"kelvornad://pair?p=1&id=x&t=" + crypto::base64url_encode(crypto::Bytes(31, 7)),
       "bad token in pairing link: not 32 bytes"},
      {"kelvornad://pair?p=1&id=x&t=" + crypto::base64_encode(crypto::Bytes(32, 0xfb)), "bad token in pairing link"},
      {"kelvornad://pair?p=1&id=x&n=%4&t=" + token, "bad percent escape in pairing link"},
  };
  for (const Case& c : cases) {
    try {
      parse_pairing_uri(c.uri);
      ADD_FAILURE() << "accepted " << c.uri;
    } catch (const Error& e) {
      // e.what() is compared with a std::string, so this is an exact text match, not a prefix
      // match.
      EXPECT_EQ(e.what(), c.error) << c.uri;
    }
  }
}

// Two fresh identities must differ in both id and PSK. The id is 16 lowercase hex digits, and the
// PSK decodes to 32 bytes.
TEST(PeerIdentityTest, FreshIdentityAndItsConfigRecord) {
  PeerIdentity a = PeerIdentity::fresh("Pixel", "android");
  PeerIdentity b = PeerIdentity::fresh("Pixel", "android");
  EXPECT_EQ(a.id.size(), 16u);
  EXPECT_EQ(a.id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.psk_bytes().size(), 32u);
  EXPECT_NE(a.psk, b.psk);
  a.app = "quillfen";
  // The record takes the address given here and the app set just above.
  Peer p = a.peer_record("127.0.0.1:4000");
  EXPECT_EQ(p, (Peer{a.id, "Pixel", "android", a.psk, "127.0.0.1:4000", std::nullopt, "quillfen"}));

  // A PSK that decodes to 31 bytes makes psk_bytes() throw, so the length is checked when the
  // bytes are read, not only when an identity is made.
  a.psk = crypto::base64_encode(crypto::Bytes(31, 1));
  EXPECT_THROW(a.psk_bytes(), Error);
}

TEST(PeerIdentityTest, FileRoundTripsAndKeepsItsSecretPrivate) {
  TempDir dir;
  IdentityFile f{PeerIdentity::fresh("Laptop", "windows"), PcContact{"00aa11bb22cc33dd", "Desk", "127.0.0.1", 4000}};
  save_identity(dir / "me.json", f);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "me.json").c_str(), &st), 0);
  // The saved file must be readable and writable by its owner alone, since it holds the PSK.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  IdentityFile back = load_identity(dir / "me.json");
  // The identity is compared through peer_record() with no address, so the round trip covers the
  // identity fields and the PC contact separately.
  EXPECT_EQ(back.me.peer_record(), f.me.peer_record());
  ASSERT_TRUE(back.pc);
  EXPECT_EQ(back.pc->id, "00aa11bb22cc33dd");
  EXPECT_EQ(back.pc->host, "127.0.0.1");
  EXPECT_EQ(back.pc->port, 4000);

  write_file(dir / "bad.json", R"({"id":"x","name":"n"})");
  try {
    load_identity(dir / "bad.json");
    ADD_FAILURE();
  } catch (const Error& e) {
    // full_text() puts the file path before the cause, so the message names both the file and the
    // missing field.
    EXPECT_EQ(e.full_text(), "identity file " + (dir / "bad.json").string() + ": missing field platform");
  }
  // A file that does not exist also throws Error instead of returning an empty identity.
  EXPECT_THROW(load_identity(dir / "none.json"), Error);
}

}  // namespace
}  // namespace zelto::test
