/*
 * Plays the peer's side of file transfers on a ScriptedPeer. When receiving, it waits for a
 * file.offer, answers with accept (optionally giving the length of a prefix it already holds) or
 * reject, then collects seq-numbered chunks until an end message whose sha256 must match. When
 * sending, it offers the file, waits for the answer and streams chunks from a read callback,
 * skipping the prefix the receiver says it has. Both directions hash that prefix too.
 */
#include "tests/support/peer/peer_files.hpp"

#include <algorithm>

#include "core/util/error.hpp"

namespace zelto::test {

namespace {

// Matches only a message of the given kind whose id header equals `id`; a message with no id never
// matches.
bool is_for(const WireMessage& m, const std::string& kind, const std::string& id) {
  return proto::message_kind(m) == kind && proto::header_str(m, "id") == id;
}

}  // namespace

FileOffer expect_offer(ScriptedPeer& peer, Millis limit) {
  FileOffer o;
  o.message = peer.wait_for("file.offer", limit);
  o.id = proto::header_str(o.message, "id").value_or("");
  o.name = proto::header_str(o.message, "name").value_or("");
  auto size = proto::header_u64(o.message, "size");
  if (!size) throw Error("file.offer without a size: " + describe(o.message));
  o.size = *size;
  o.dir = proto::header_str(o.message, "dir");
  o.album = proto::header_str(o.message, "album");
  o.resume = proto::header_str(o.message, "resume");
  if (o.id.empty()) throw Error("file.offer without an id: " + describe(o.message));
  return o;
}

void reject_offer(ScriptedPeer& peer, const FileOffer& offer, const std::optional<std::string>& error) {
  json::Value h{{"id", offer.id}, {"t", "file.reject"}};
  if (error) h["error"] = *error;
  peer.send(std::move(h));
}

StreamedFile accept_offer_into(ScriptedPeer& peer, const FileOffer& offer, const ChunkSink& sink,
                               std::optional<crypto::ByteView> prefix, Millis limit) {
  json::Value accept{{"id", offer.id}, {"t", "file.accept"}};
  if (prefix) accept["have"] = prefix->size();
  peer.send(std::move(accept));

  StreamedFile r;
  r.offer = offer;
  crypto::Sha256 hash;
  // The sender resumes after our prefix only when it is not longer than the file.
  if (prefix && prefix->size() <= offer.size) hash.update(*prefix);
  const std::string& id = offer.id;
  auto match = [&](const WireMessage& m) { return is_for(m, "chunk", id) || is_for(m, "end", id); };
  while (true) {
    WireMessage m = peer.wait_for(match, "chunk or end of " + id, limit);
    if (proto::message_kind(m) == "end") {
      r.sha256 = proto::header_str(m, "sha256").value_or("");
      std::string actual = hash.finish_hex();
      if (r.sha256 != actual) throw Error("end of " + id + " carries sha256 " + r.sha256 + ", the data has " + actual);
      return r;
    }
    auto seq = proto::header_u64(m, "seq");
    // A chunk without a seq header gives an empty optional, which never equals the count, so it
    // fails as out of order.
    if (seq != r.chunks)
      throw Error("chunk of " + id + " out of order: expected seq " + std::to_string(r.chunks) + ", got " + describe(m));
    if (m.payload.empty() || m.payload.size() > MAX_CHUNK)
      throw Error("chunk of " + id + " with " + std::to_string(m.payload.size()) + " bytes");
    hash.update(m.payload);
    // The sink only receives chunks that passed the order and size checks. The digest in the end
    // message is checked only after every chunk has reached the sink.
    sink(m.payload);
    r.bytes += m.payload.size();
    ++r.chunks;
  }
}

ReceivedFile accept_offer(ScriptedPeer& peer, const FileOffer& offer, const std::optional<crypto::Bytes>& prefix,
                          Millis limit) {
  ReceivedFile r;
  // The sender resumes after our prefix only when it is not longer than the file.
  if (prefix && prefix->size() <= offer.size) r.content = *prefix;
  std::optional<crypto::ByteView> have;
  if (prefix) have = crypto::ByteView(*prefix);
  StreamedFile s = accept_offer_into(
      peer, offer, [&](crypto::ByteView chunk) { r.content.insert(r.content.end(), chunk.begin(), chunk.end()); },
      have, limit);
  r.offer = std::move(s.offer);
  r.chunks = s.chunks;
  r.sha256 = std::move(s.sha256);
  return r;
}

ReceivedFile receive_file(ScriptedPeer& peer, Millis limit) {
  FileOffer offer = expect_offer(peer, limit);
  return accept_offer(peer, offer, std::nullopt, limit);
}

SendResult send_file(ScriptedPeer& peer, const std::string& name, crypto::ByteView content, const SendPlan& plan,
                     Millis limit) {
  return send_file_from(
      peer, name, content.size(),
      [content](std::uint64_t offset, std::uint8_t* dst, std::size_t n) {
        // Returns fewer bytes than asked near the end of the content. At the very end it returns
        // 0, which send_file_from reports as content that ended early.
        const std::size_t k = std::min<std::size_t>(n, content.size() - static_cast<std::size_t>(offset));
        std::copy_n(content.begin() + static_cast<std::ptrdiff_t>(offset), k, dst);
        return k;
      },
      plan, limit);
}

SendResult send_file_from(ScriptedPeer& peer, const std::string& name, std::uint64_t size, const ChunkSource& read,
                          const SendPlan& plan, Millis limit) {
  if (plan.chunk_size == 0) throw Error("chunk size 0");
  SendResult r;
  r.id = plan.id ? *plan.id : crypto::random_hex_id();
  // The resume value is the SHA-256 of the name, a NUL byte and the decimal size; for example,
  // "a.txt", NUL, "5".
  std::string resume = crypto::sha256_hex(crypto::as_bytes(name + '\0' + std::to_string(size)));
  json::Value offer{{"id", r.id}, {"name", name}, {"resume", resume}, {"size", size}, {"t", "file.offer"}};
  if (plan.dir) offer["dir"] = *plan.dir;
  if (plan.album) offer["album"] = *plan.album;
  if (plan.mtime) offer["mtime"] = *plan.mtime;
  peer.send(std::move(offer));

  auto answered = [&](const WireMessage& m) { return is_for(m, "file.accept", r.id) || is_for(m, "file.reject", r.id); };
  r.answer = peer.wait_for(answered, "the answer to offer " + r.id, limit);
  if (proto::message_kind(r.answer) == "file.reject") return r;
  r.accepted = true;
  r.have = proto::header_u64(r.answer, "have").value_or(0);

  // One message whose payload is read into, chunk after chunk.
  WireMessage chunk;
  // One buffer serves both loops below. It holds chunk_size bytes, or fewer for a smaller file,
  // but at least one byte so that an empty file still gets a buffer.
  chunk.payload.resize(static_cast<std::size_t>(std::min<std::uint64_t>(plan.chunk_size, std::max<std::uint64_t>(size, 1))));
  crypto::Sha256 hash;
  // Calls read until n bytes are in the buffer, because the callback may return short counts, then
  // hashes exactly those n bytes.
  auto fill = [&](std::uint64_t pos, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
      const std::size_t k = read(pos + got, chunk.payload.data() + got, n - got);
      if (k == 0)
        throw Error("the content of " + name + " ended after " + std::to_string(pos + got) + " of " +
                    std::to_string(size) + " bytes");
      got += k;
    }
    hash.update(crypto::ByteView(chunk.payload.data(), n));
  };
  // A `have` larger than the size is ignored and the whole file is sent. This matches the
  // receiver, which then hashes no prefix.
  const std::uint64_t from = r.have <= size ? r.have : 0;
  for (std::uint64_t pos = 0; pos < from;) {  // the receiver's prefix: hashed, not sent
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.payload.size(), from - pos));
    fill(pos, n);
    pos += n;
  }
  std::uint64_t seq = 0;
  for (std::uint64_t pos = from; pos < size;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(plan.chunk_size, size - pos));
    // The resize only ever shrinks the buffer. For example, 2500 bytes with a chunk size of 1000
    // are sent as 1000, 1000 and 500 bytes, with seq 0, 1 and 2.
    chunk.payload.resize(n);
    fill(pos, n);
    // seq starts at 0 with the first chunk actually sent, even after a skipped prefix, which is
    // what the receiver checks for.
    chunk.header = json::Value{{"id", r.id}, {"seq", seq++}, {"t", "chunk"}};
    peer.send(chunk);
    pos += n;
  }
  std::string digest = hash.finish_hex();
  // With corrupt_digest the end message carries the digest of other bytes, so the receiver's check
  // fails.
  if (plan.corrupt_digest) digest = crypto::sha256_hex(crypto::as_bytes("not the content"));
  peer.send(json::Value{{"id", r.id}, {"sha256", digest}, {"t", "end"}});
  return r;
}

}  // namespace zelto::test
