// Sealed snippet envelopes between two PCs through the relay stand-in: each
// PC with its own cloud identity and snippet store, both sharing the psk of
// their LAN pairing.
#include "core/cloud/envelopes.hpp"

#include <gtest/gtest.h>

#include "core/crypto/aead.hpp"
#include "core/crypto/base64.hpp"
#include "core/snippets/store.hpp"
#include "tests/loopback/cloud/cloud_node.hpp"

using namespace zelto;
using namespace zelto::cloud;
using namespace zelto::test;
using Json = nlohmann::json;

namespace {

// LAN ids of three PCs, each 16 hex characters like the node ids in the other tests.
const std::string ID_A = "a0a0a0a0a0a0a0a0";
const std::string ID_B = "b1b1b1b1b1b1b1b1";
const std::string ID_C = "c2c2c2c2c2c2c2c2";

// A fixed 32-byte key from a label: byte i is the label's character at i mod its length, plus i,
// cut to 8 bits; for "ab", byte 0 is 'a', byte 1 is 'b'+1 and byte 2 is 'a'+2. The label must not
// be empty, or the modulo divides by zero.
std::string psk_of(const std::string& label) {
  crypto::Bytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(label[i % label.size()] + i);
  return crypto::base64_encode(key);
}
const std::string PSK_AB = psk_of("ab");
const std::string PSK_AC = psk_of("ac");

// A paired peer named "PC " plus the first two characters of its id; the tests pass "android" to
// make it a phone.
Peer pc(const std::string& id, const std::string& psk, const std::string& platform = "windows") {
  Peer p;
  p.id = id;
  p.name = "PC " + id.substr(0, 2);
  p.platform = platform;
  p.psk = psk;
  return p;
}

// One PC: its cloud side and its snippet store.
struct Pc {
  Pc(RelayStandin& relay, const std::string& lan_id, std::vector<Peer> peers, const std::string& device,
     const std::string& seed) {
    // The store is opened first so the hooks can capture it; they list and merge snippets in this
    // store, so the node works on real data.
    store = snippets::open_snippet_store(store_dir.path());
    std::shared_ptr<snippets::SnippetStore> s = store;
    CloudHooks hooks;
    hooks.list_snippets = [s] { return snippets::list_snippets(*s); };
    hooks.merge_remote_snippet = [s](const Snippet& snippet) { return snippets::merge_remote_snippet(*s, snippet); };
    Config config = node_config(lan_id, "PC");
    config.peers = std::move(peers);
    // No timing change beyond CloudNode's own; the hooks carry the snippet access.
    node = std::make_unique<CloudNode>(relay, std::move(config), nullptr, hooks);
    node->bind(relay, device, seed);
  }
  CloudService& cloud() { return *node->cloud; }
  // Names of the emitted events; each event here must carry an empty object as payload.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& [name, payload] : node->rec->events_copy()) {
      EXPECT_EQ(payload, Json::object());
      out.push_back(name);
    }
    return out;
  }

  // Declared before node, so node is destroyed first and its runtime stops before the store and
  // its folder go.
  TempDir store_dir;
  std::shared_ptr<snippets::SnippetStore> store;
  std::unique_ptr<CloudNode> node;
};

class EnvelopesTest : public CloudTest {
 public:
  // Only POSTs, which here are uploads; inbox reads are left out.
  std::vector<Json> posts() {
    std::vector<Json> out;
    for (const Json& e : relay().entries("http"))
      if (e["method"] == "POST") out.push_back(e);
    return out;
  }
  std::vector<Json> stored() { return relay().get("/state")["envelopes"]; }
};

}  // namespace

TEST_F(EnvelopesTest, SaveOnOnePcReachesTheOthersInbox) {
  Pc a(relay(), ID_A, {pc(ID_B, PSK_AB)}, "dev_a", SEED_A);
  Pc b(relay(), ID_B, {pc(ID_A, PSK_AB)}, "dev_b", SEED_B);
  Snippet saved = snippets::save_snippet(*a.store, std::nullopt, "地址", "北京市海淀区\n一号", true);

  // A has one PC peer, so one sealed envelope is posted.
  upload_snippet_snapshot(a.cloud());
  auto up = posts();
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0]["verdict"], "ok");
  Json body = Json::parse(up[0]["body"].get<std::string>());
  EXPECT_EQ(body["recipient"], ID_B);
  EXPECT_EQ(body["sender_peer"], ID_A);
  // The ciphertext begins with a 12-byte nonce, and the nonce field is their base64: 12 bytes give
  // 16 characters.
  crypto::Bytes blob = crypto::base64_decode(body["ciphertext"].get<std::string>());
  EXPECT_EQ(crypto::base64_encode(crypto::ByteView(blob.data(), 12)), body["nonce"]);
  EXPECT_EQ(body["nonce"].get<std::string>().size(), 16u);

  fetch_snippet_inbox(b.cloud());
  // The inbox is read with B's LAN id as recipient.
  EXPECT_EQ(relay().entries("http").back()["target"], "/v1/snippet-envelopes?recipient=" + ID_B);
  EXPECT_EQ(relay().entries("http").back()["verdict"], "ok");
  // B now holds exactly the snippet A saved, id and times included.
  EXPECT_EQ(snippets::list_snippets(*b.store), std::vector<Snippet>{saved});
  // A merge that changes the store emits snippetsChanged, then clipHistory.
  EXPECT_EQ(b.events(), (std::vector<std::string>{"snippetsChanged", "clipHistory"}));

  // The same envelope again changes nothing and announces nothing.
  fetch_snippet_inbox(b.cloud());
  // Still two events: the envelope read again merged no change.
  EXPECT_EQ(b.events().size(), 2u);

  // A deletion travels as its tombstone.
  ASSERT_TRUE(snippets::delete_snippet(*a.store, saved.id));
  upload_snippet_snapshot(a.cloud());
  fetch_snippet_inbox(b.cloud());
  // The tombstone hides the snippet from live_snippets, but it stays listed, marked deleted with a
  // time; two more events follow.
  EXPECT_TRUE(snippets::live_snippets(*b.store).empty());
  std::vector<Snippet> all = snippets::list_snippets(*b.store);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_TRUE(all[0].deleted);
  EXPECT_TRUE(all[0].deleted_at.has_value());
  EXPECT_EQ(b.events().size(), 4u);
}

TEST_F(EnvelopesTest, EnvelopesThatCannotBeTrustedAreSkipped) {
  // B is paired with A as a PC, with C as a phone, and with a PC whose psk is not base64.
  Pc b(relay(), ID_B,
       {pc(ID_A, PSK_AB), pc(ID_C, PSK_AC, "android"), pc("d3d3d3d3d3d3d3d3", "not base64!")}, "dev_b", SEED_B);
  Snippet s{"x1", "t", "text", false, 1, 2, 1, false, std::nullopt};
  const std::string plain = snapshot_plaintext({s});
  // Seals the snapshot with a psk and binds recipient and sender through the AAD, as an uploading
  // PC does.
  auto seal_for = [&](const std::string& psk, const std::string& recipient, const std::string& sender) {
    return crypto::base64_encode(
        crypto::seal(crypto::base64_decode(psk), crypto::as_bytes(envelope_aad(recipient, sender)), crypto::as_bytes(plain)));
  };
  std::string good = seal_for(PSK_AB, ID_B, ID_A);
  std::string tampered = good;
  // Flips one base64 character inside the sealed data, so authentication fails.
  tampered[20] = tampered[20] == 'A' ? 'B' : 'A';
  auto add = [&](const std::string& sender, const std::string& ciphertext) {
    relay().post("/envelopes/add",
                 {{"recipient", ID_B}, {"senderPeer", sender}, {"ciphertext", ciphertext}, {"nonce", "ignored"}});
  };
  add(ID_A, tampered);                                  // fails to open: logged
  add(ID_A, seal_for(PSK_AB, ID_C, ID_A));              // sealed for another recipient: logged
  add(ID_A, seal_for(PSK_AB, ID_B, ID_C));              // claims another sender: logged
  add(ID_C, seal_for(PSK_AC, ID_B, ID_C));              // from a phone: skipped
  add("d3d3d3d3d3d3d3d3", good);                        // the pair's psk is unusable: skipped
  add("e4e4e4e4e4e4e4e4", good);                        // not paired: skipped
  add(ID_A, "%%%not base64%%%");                        // skipped
  add(ID_A, seal_for(PSK_AB, ID_B, ID_A).substr(0, 8)); // too short to open: logged
  fetch_snippet_inbox(b.cloud());
  EXPECT_TRUE(snippets::list_snippets(*b.store).empty());
  EXPECT_TRUE(b.events().empty());
  auto logs = b.node->rec->logs_copy();
  // Only the four marked "logged" produce a line, each naming A; the phone, the unusable psk, the
  // unpaired sender and the invalid base64 are dropped silently.
  EXPECT_EQ(std::count(logs.begin(), logs.end(), "[snippet-cloud] decrypt from " + ID_A + " failed"), 4) ;
  EXPECT_EQ(logs.size(), 4u);

  // The good one after all of them is merged.
  add(ID_A, good);
  fetch_snippet_inbox(b.cloud());
  EXPECT_EQ(snippets::list_snippets(*b.store), std::vector<Snippet>{s});
}

TEST_F(EnvelopesTest, ListsWithoutItemsYieldNothing) {
  Pc b(relay(), ID_B, {pc(ID_A, PSK_AB)}, "dev_b", SEED_B);
  // Data that is null, not an object, lacks items, has non-array items, or has items that are not
  // usable envelopes.
  for (Json data : {Json({{"items", nullptr}}), Json::object(), Json({{"items", "x"}}), Json(nullptr), Json::array(),
                    Json({{"items", {1, "two", nullptr, {{"senderPeer", 5}}}}})}) {
    SCOPED_TRACE(data.dump());
    // Drops the previous script so each round's reply is the only one in force.
    relay().post("/script/clear");
    relay().script("/v1/snippet-envelopes", {{"body", {{"ok", true}, {"data", data}}}});
    fetch_snippet_inbox(b.cloud());
  }
  EXPECT_TRUE(b.events().empty());
  EXPECT_TRUE(b.node->rec->logs_copy().empty());
}

TEST_F(EnvelopesTest, FailedUploadStopsTheRunAndPhonesGetNothing) {
  // A's peers in stored order: a phone, a PC with an unusable psk, B, then C; only B and C receive
  // envelopes.
  Pc a(relay(), ID_A,
       {pc("f5f5f5f5f5f5f5f5", PSK_AC, "android"), pc("d3d3d3d3d3d3d3d3", "bad psk"), pc(ID_B, PSK_AB),
        pc(ID_C, PSK_AC)},
       "dev_a", SEED_A);
  snippets::save_snippet(*a.store, std::nullopt, "", "x", false);
  // Only the first envelope POST gets a 500 with an HTML body; later ones are served normally.
  relay().script("/v1/snippet-envelopes", {{"status", 500}, {"text", "<html>"}, {"times", 1}});
  upload_snippet_snapshot(a.cloud());
  auto up = posts();
  // After B's failure the run tries no further peer.
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(Json::parse(up[0]["body"].get<std::string>())["recipient"], ID_B);
  // The log names B and the status only, not the HTML body.
  EXPECT_EQ(a.node->rec->logs_copy(),
            std::vector<std::string>{"[snippet-cloud] upload to " + ID_B + " failed: 服务器返回 HTTP 500"});

  // Next run: both PCs, in stored order, and nothing else.
  upload_snippet_snapshot(a.cloud());
  up = posts();
  // Posts from both runs: one from the first, then B and C in stored order.
  ASSERT_EQ(up.size(), 3u);
  EXPECT_EQ(Json::parse(up[1]["body"].get<std::string>())["recipient"], ID_B);
  EXPECT_EQ(Json::parse(up[2]["body"].get<std::string>())["recipient"], ID_C);
  // The refused envelope was not stored, so only this run's two are.
  EXPECT_EQ(stored().size(), 2u);
}

TEST_F(EnvelopesTest, NothingHappensUnboundOrSwitchedOff) {
  Pc a(relay(), ID_A, {pc(ID_B, PSK_AB)}, "dev_a", SEED_A);
  snippets::save_snippet(*a.store, std::nullopt, "", "x", false);
  // Switched off, then on with an unusable secret, then with no secret: none of the three states
  // makes a request or logs.
  a.node->set([](Settings& s) { s.cloud_enabled = false; });
  upload_snippet_snapshot(a.cloud());
  fetch_snippet_inbox(a.cloud());
  a.node->set([](Settings& s) {
    s.cloud_enabled = true;
    s.cloud_secret = "not a key";
  });
  upload_snippet_snapshot(a.cloud());
  fetch_snippet_inbox(a.cloud());
  a.node->set([](Settings& s) { s.cloud_secret.reset(); });
  upload_snippet_snapshot(a.cloud());
  fetch_snippet_inbox(a.cloud());
  EXPECT_TRUE(relay().entries().empty());
  EXPECT_TRUE(a.node->rec->logs_copy().empty());
}

TEST_F(EnvelopesTest, OversizedSnapshotIsNotUploaded) {
  CloudHooks hooks;
  hooks.list_snippets = [] {
    // The text alone is SNAPSHOT_MAX_BYTES long, so the snapshot with its other fields is over the
    // limit.
    return std::vector<Snippet>{{"big", "t", std::string(SNAPSHOT_MAX_BYTES, 'x'), false, 1, 2, 1, false, std::nullopt}};
  };
  Config config = node_config(ID_A, "PC");
  config.peers = {pc(ID_B, PSK_AB)};
  // A bare CloudNode, so the hook returns this list instead of reading a store.
  CloudNode node(relay(), config, nullptr, hooks);
  node.bind(relay(), "dev_a", SEED_A);
  upload_snippet_snapshot(*node.cloud);
  EXPECT_TRUE(relay().entries().empty());
  EXPECT_EQ(node.rec->logs_copy(), std::vector<std::string>{"[snippet-cloud] snapshot too large or invalid"});
}

TEST_F(EnvelopesTest, AnInboxLargerThanOtherRepliesIsRead) {
  Pc a(relay(), ID_A, {pc(ID_B, PSK_AB)}, "dev_a", SEED_A);
  Pc b(relay(), ID_B, {pc(ID_A, PSK_AB)}, "dev_b", SEED_B);
  // About 1.2 MB of snippets: sealed and in base64, well over the limit of
  // the API's other replies.
  for (int i = 0; i < 60; ++i)
    snippets::save_snippet(*a.store, std::nullopt, "t" + std::to_string(i), std::string(20000, 'x'), false);
  upload_snippet_snapshot(a.cloud());
  ASSERT_EQ(stored().size(), 1u);
  // The stored ciphertext is longer than max_reply_bytes, so reading it proves the inbox read
  // takes a larger limit.
  ASSERT_GT(stored()[0]["ciphertext"].get<std::string>().size(), b.cloud().env().timings.max_reply_bytes);
  fetch_snippet_inbox(b.cloud());
  EXPECT_TRUE(b.node->rec->logs_copy().empty());
  EXPECT_EQ(snippets::live_snippets(*b.store).size(), 60u);
}

TEST_F(EnvelopesTest, FetchFailureIsLogged) {
  Pc b(relay(), ID_B, {pc(ID_A, PSK_AB)}, "dev_b", SEED_B);
  // A 503 with a service message.
  relay().script("/v1/snippet-envelopes", {{"status", 503}, {"body", {{"ok", false}, {"error", {{"message", "维护中"}}}}}});
  fetch_snippet_inbox(b.cloud());
  // The log keeps the message with the status suffix.
  EXPECT_EQ(b.node->rec->logs_copy(), std::vector<std::string>{"[snippet-cloud] fetch failed: 维护中（HTTP 503）"});
}

TEST_F(EnvelopesTest, SpawnedRunsReachTheStandIn) {
  Pc a(relay(), ID_A, {pc(ID_B, PSK_AB)}, "dev_a", SEED_A);
  Pc b(relay(), ID_B, {pc(ID_A, PSK_AB)}, "dev_b", SEED_B);
  snippets::save_snippet(*a.store, std::nullopt, "", "spawned", false);
  spawn_snippet_upload(a.node->cloud);
  ASSERT_TRUE(eventually([&] { return stored().size() == 1; }));
  spawn_snippet_inbox(b.node->cloud);
  // Two events, snippetsChanged and clipHistory, mark the merge on B.
  ASSERT_TRUE(eventually([&] { return b.events().size() == 2; }));
  EXPECT_EQ(snippets::live_snippets(*b.store).at(0).text, "spawned");
}
