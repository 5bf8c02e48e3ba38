#pragma once
// File transfer as a peer does it: receiving a file the PC offers (accept,
// chunks, end with its digest) and sending one to the PC (offer, answer,
// chunks, end).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "tests/support/peer/scripted_peer.hpp"

namespace zelto::test {

inline constexpr std::size_t MAX_CHUNK = 262144;

struct FileOffer {
  std::string id;
  std::string name;
  std::uint64_t size = 0;
  std::optional<std::string> dir;
  std::optional<std::string> album;
  std::optional<std::string> resume;
  WireMessage message;
};

// Waits for a "file.offer" (other messages are skipped and recorded).
FileOffer expect_offer(ScriptedPeer& peer, Millis limit = DEFAULT_LIMIT);
// Sends "file.reject" {id, error?}.
void reject_offer(ScriptedPeer& peer, const FileOffer& offer, const std::optional<std::string>& error = {});

struct ReceivedFile {
  FileOffer offer;
  crypto::Bytes content;  // the whole file: the prefix we had (when the PC resumed) and the chunks
  std::uint64_t chunks = 0;
  std::string sha256;     // the digest the "end" carried
};

// Sends "file.accept" (with "have" = prefix size when a prefix is given) and
// collects the transfer: chunks in seq order from 0, each 1 to 262,144 bytes,
// then "end" whose sha256 must be the lower-case digest of the whole content.
// Each wait is limited by `limit`; a broken rule throws with what arrived.
ReceivedFile accept_offer(ScriptedPeer& peer, const FileOffer& offer,
                          const std::optional<crypto::Bytes>& prefix = {}, Millis limit = DEFAULT_LIMIT);
// What a receiver that streams learns of a transfer; the bytes went to its sink.
struct StreamedFile {
  FileOffer offer;
  std::uint64_t bytes = 0;   // the chunks' bytes (the prefix not counted)
  std::uint64_t chunks = 0;
  std::string sha256;        // the digest the "end" carried, checked
};

// Takes each chunk's bytes in order; it may throw to give up the transfer.
using ChunkSink = std::function<void(crypto::ByteView)>;

// accept_offer without holding the file: each chunk goes to `sink` as it
// arrives and into the running digest, which the "end" must match. `prefix`
// (the bytes the receiver holds) is announced as "have" and hashed first when
// the sender will resume after it. Nothing of the file is kept, so memory
// stays at one message whatever the size; turn recording off on the peer too.
StreamedFile accept_offer_into(ScriptedPeer& peer, const FileOffer& offer, const ChunkSink& sink,
                               std::optional<crypto::ByteView> prefix = {}, Millis limit = DEFAULT_LIMIT);
// expect_offer + accept_offer.
ReceivedFile receive_file(ScriptedPeer& peer, Millis limit = DEFAULT_LIMIT);

struct SendPlan {
  std::optional<std::string> id;      // the transfer id; random when not given
  std::optional<std::string> dir;     // a folder of the PC (folder upload)
  std::optional<std::string> album;
  std::optional<std::uint64_t> mtime;
  std::size_t chunk_size = MAX_CHUNK;
  bool corrupt_digest = false;        // "end" carries the digest of other bytes
};

struct SendResult {
  std::string id;
  bool accepted = false;
  std::uint64_t have = 0;  // what the PC said it already held
  WireMessage answer;      // the "file.accept" or "file.reject"
};

// Offers `content` under `name`, waits for the answer to this id (other
// messages skipped), and on acceptance streams the chunks from "have" (or from
// 0 when "have" exceeds the size) and the "end".
SendResult send_file(ScriptedPeer& peer, const std::string& name, crypto::ByteView content,
                     const SendPlan& plan = {}, Millis limit = DEFAULT_LIMIT);

// Fills `dst` with up to `n` bytes of the content from `offset` and returns
// how many; fewer than `n` only where the content ends.
using ChunkSource = std::function<std::size_t(std::uint64_t offset, std::uint8_t* dst, std::size_t n)>;

// send_file for content that is read piece by piece (a file on disk): one
// chunk's buffer, hashed as it is sent, so memory stays constant whatever the
// size. A resumed transfer hashes the prefix the receiver holds by reading it
// the same way. Content that ends before `size` bytes throws; nothing after
// `size` is read.
SendResult send_file_from(ScriptedPeer& peer, const std::string& name, std::uint64_t size, const ChunkSource& read,
                          const SendPlan& plan = {}, Millis limit = DEFAULT_LIMIT);

}  // namespace zelto::test
