/*
 * Exchanges snippet lists with paired PCs through the relay's envelope endpoints. An upload
 * serialises the snippet list once and seals it separately for each peer, using that peer's
 * 32-byte key and associated data naming recipient, then sender. It posts one envelope per peer.
 * The inbox fetch reverses this with this PC as recipient and hands each opened record to the
 * service's merge hook. Both return quietly unless a client can be built and the relay is switched
 * on. The spawn functions route runs through one flight per direction on the options' pool.
 */
#include "core/cloud/envelopes.hpp"

#include "core/crypto/aead.hpp"
#include "core/crypto/base64.hpp"
#include "core/json/writer.hpp"
#include "core/util/error.hpp"
#include "core/util/percent.hpp"
#include "core/util/text.hpp"

namespace zelto::cloud {

namespace {

// The pair's 32-byte key; none for a psk that is not that in base64.
std::optional<crypto::Bytes> psk_bytes(const std::string& psk) {
  try {
    // A decode Error or any length other than 32 yields none, and the caller skips that peer.
    crypto::Bytes key = crypto::base64_decode(psk);
    if (key.size() == 32) return key;
  } catch (const Error&) {
  }
  return std::nullopt;
}

// The client of a bound PC whose relay is on; none otherwise (the runs then
// end without a word).
std::optional<CloudClient> client_if_on(CloudService& cloud) {
  std::optional<CloudClient> client;
  try {
    // The client is built before the switch is read. A client that cannot be built and a relay
    // that is switched off both end the run.
    client.emplace(cloud.client());
  } catch (const Error&) {
    return std::nullopt;
  }
  if (!cloud.config().with([](Config& c) { return c.settings.cloud_enabled; })) return std::nullopt;
  return client;
}

std::string text_member(const json::Value& item, const char* key) {
  // A non-object item, a missing key or a non-string value all give "", which the callers treat as
  // absent.
  if (!item.is_object()) return {};
  auto it = item.find(key);
  return it != item.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string envelope_aad(std::string_view recipient, std::string_view sender) {
  // Example: recipient "B" and sender "A" give the label followed by "B/A". The upload passes
  // (peer, self) and the fetch passes (self, sender), so both ends build the same text.
  std::string out(ENVELOPE_AAD_LABEL);
  out.append(recipient).append("/").append(sender);
  return out;
}

std::string snapshot_plaintext(const std::vector<Snippet>& snippets) {
  json::Ordered list = json::Ordered::array();
  for (const Snippet& s : snippets) list.push_back(snippet_to_record(s));
  return json::to_compact(list);
}

void upload_snippet_snapshot(CloudService& cloud) {
  std::optional<CloudClient> client = client_if_on(cloud);
  if (!client) return;
  std::string plaintext;
  try {
    // A missing hook gives an empty list, which still serialises to a non-empty array and is
    // uploaded.
    std::vector<Snippet> snippets = cloud.hooks().list_snippets ? cloud.hooks().list_snippets() : std::vector<Snippet>{};
    plaintext = snapshot_plaintext(snippets);
  } catch (const std::exception&) {
    // Any failure of the hook or the serialisation leaves the text empty, so the size check below
    // logs and stops.
    plaintext.clear();
  }
  if (plaintext.empty() || plaintext.size() > SNAPSHOT_MAX_BYTES) {
    cloud.log("[snippet-cloud] snapshot too large or invalid");
    return;
  }
  // The id and the peer list are copied in one call, so the loop runs without holding the config.
  auto [own_id, peers] = cloud.config().with([](Config& c) { return std::make_pair(c.device_id, c.peers); });
  for (const Peer& peer : peers) {
    // Only peers whose platform is "windows" get an envelope.
    if (peer.platform != "windows") continue;
    std::optional<crypto::Bytes> key = psk_bytes(peer.psk);
    if (!key) continue;
    crypto::Bytes blob = crypto::seal(*key, crypto::as_bytes(envelope_aad(peer.id, own_id)),
                                      crypto::as_bytes(plaintext));
    // The sealed blob begins with its nonce. Its first GCM_NONCE_LEN bytes are encoded on their
    // own, and the whole blob is sent as the ciphertext.
    std::string nonce = crypto::base64_encode(crypto::ByteView(blob.data(), crypto::GCM_NONCE_LEN));
    try {
      post_snippet_envelope(*client, peer.id, own_id, nonce, crypto::base64_encode(blob));
    } catch (const Error& e) {
      cloud.log("[snippet-cloud] upload to " + text::escape_controls(peer.id) + " failed: " + e.full_text());
      // The first failed post ends the run, so the peers after it wait for the next upload.
      return;
    }
  }
}

void fetch_snippet_inbox(CloudService& cloud) {
  std::optional<CloudClient> client = client_if_on(cloud);
  if (!client) return;
  const std::string own_id = cloud.config().with([](Config& c) { return c.device_id; });
  json::Value data;
  try {
    // The own id is percent-encoded into the query, and the reply is capped at the inbox limit.
    data = cloud_request(*client, "GET", "/v1/snippet-envelopes?recipient=" + percent_encode(own_id), std::nullopt,
                         client->timings().max_inbox_reply_bytes);
  } catch (const Error& e) {
    cloud.log("[snippet-cloud] fetch failed: " + e.full_text());
    return;
  }
  const std::vector<Peer> peers = cloud.config().with([](Config& c) { return c.peers; });
  bool changed = false;
  const json::Value* items = nullptr;
  // A reply that is not an object, or has no "items" array, processes nothing and emits nothing.
  if (data.is_object()) {
    auto it = data.find("items");
    if (it != data.end() && it->is_array()) items = &*it;
  }
  if (items) {
    for (const json::Value& item : *items) {
      const std::string sender = text_member(item, "senderPeer");
      const Peer* peer = nullptr;
      for (const Peer& p : peers) {
        // The sender must be a stored "windows" peer, whose key is then used.
        if (p.id == sender && p.platform == "windows") {
          peer = &p;
          break;
        }
      }
      if (!peer) continue;
      std::optional<crypto::Bytes> key = psk_bytes(peer->psk);
      if (!key) continue;
      crypto::Bytes blob;
      try {
        blob = crypto::base64_decode(text_member(item, "ciphertext"));
      } catch (const Error&) {
        continue;
      }
      crypto::Bytes plaintext;
      try {
        // The associated data names this PC as recipient, so an envelope sealed for another
        // recipient or by another sender fails to open.
        plaintext = crypto::open_sealed(*key, crypto::as_bytes(envelope_aad(own_id, sender)), blob);
      } catch (const Error&) {
        cloud.log("[snippet-cloud] decrypt from " + text::escape_controls(sender) + " failed");
        continue;
      }
      std::vector<Snippet> snippets;
      try {
        snippets = parse_snippet_list(
            std::string_view(reinterpret_cast<const char*>(plaintext.data()), plaintext.size()));
      } catch (const Error&) {
        continue;
      }
      for (const Snippet& s : snippets) {
        try {
          // The hook reports whether the store changed; a missing hook merges nothing.
          if (cloud.hooks().merge_remote_snippet && cloud.hooks().merge_remote_snippet(s)) changed = true;
        } catch (const std::exception&) {
          // A failed save of one record does not stop the others.
        }
      }
    }
  }
  // Both events are emitted only when at least one merge changed the store.
  if (changed) {
    cloud.emit("snippetsChanged", json::Value::object());
    cloud.emit("clipHistory", json::Value::object());
  }
}

void spawn_snippet_upload(std::shared_ptr<CloudService> cloud) {
  CloudService& c = *cloud;
  // The lambda owns the shared pointer, so the service stays alive until the queued run ends.
  c.upload_flight().request(c.options().pool, [cloud = std::move(cloud)] { upload_snippet_snapshot(*cloud); });
}

void spawn_snippet_inbox(std::shared_ptr<CloudService> cloud) {
  CloudService& c = *cloud;
  c.inbox_flight().request(c.options().pool, [cloud = std::move(cloud)] { fetch_snippet_inbox(*cloud); });
}

}  // namespace zelto::cloud
