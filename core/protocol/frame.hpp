#pragma once
// The LAN frame layer: plain frames (length + compact JSON) before a session has
// keys, sealed frames (length + AES-256-GCM record of one wire message) after.
//
// This header holds the byte formats, limits and header accessors; the stream
// readers and writers are in stream_io.hpp (async) and blocking_io.hpp (file
// descriptors with time limits, for tools and tests).
#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/crypto/crypto.hpp"
#include "core/json/reader.hpp"

namespace zelto::proto {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t MAX_PLAIN_FRAME = 65536;
constexpr std::uint32_t MAX_SEALED_RECORD = 1052688;  // 1 MiB + 4 KiB + 16
constexpr std::size_t TAG_LEN = 16;

// Whoever lends a buffer to a message (a file stream's read-ahead slot) and
// wants it back once the message is gone.
class PlaintextLender {
 public:
  // Called once per loan, on whichever thread destroys the message.
  virtual void give_back(std::size_t slot) noexcept = 0;

 protected:
  ~PlaintextLender() = default;
};

// The encoded plaintext of a message (header length, header, payload) in a
// buffer that the message borrows: the writer seals straight from it, and the
// lender gets the buffer back when the message is destroyed.
class BorrowedPlaintext {
 public:
  BorrowedPlaintext() = default;
  BorrowedPlaintext(std::shared_ptr<PlaintextLender> lender, std::size_t slot, std::span<const std::uint8_t> bytes)
      : lender_(std::move(lender)), slot_(slot), bytes_(bytes) {}
  BorrowedPlaintext(BorrowedPlaintext&& o) noexcept
      : lender_(std::move(o.lender_)), slot_(o.slot_), bytes_(std::exchange(o.bytes_, {})) {}
  BorrowedPlaintext& operator=(BorrowedPlaintext&& o) noexcept {
    if (this != &o) {
      give_back();
      lender_ = std::move(o.lender_);
      slot_ = o.slot_;
      bytes_ = std::exchange(o.bytes_, {});
    }
    return *this;
  }
  BorrowedPlaintext(const BorrowedPlaintext&) = delete;
  BorrowedPlaintext& operator=(const BorrowedPlaintext&) = delete;
  ~BorrowedPlaintext() { give_back(); }

  explicit operator bool() const { return lender_ != nullptr; }
  std::span<const std::uint8_t> bytes() const { return bytes_; }

 private:
  void give_back() noexcept {
    if (auto lender = std::move(lender_)) lender->give_back(slot_);
    bytes_ = {};
  }

  std::shared_ptr<PlaintextLender> lender_;
  std::size_t slot_ = 0;
  std::span<const std::uint8_t> bytes_;
};

// One message of a sealed session: a JSON header whose "t" names the kind, and
// raw payload bytes. An outgoing message may instead carry its encoded form in
// a borrowed buffer (file chunks, so that they are never copied on their way
// to the cipher); a copy of such a message owns its header and payload.
struct WireMessage {
  json::Value header;
  Bytes payload;
  BorrowedPlaintext borrowed;

  WireMessage() = default;
  explicit WireMessage(json::Value h, Bytes p = {}) : header(std::move(h)), payload(std::move(p)) {}
  explicit WireMessage(BorrowedPlaintext encoded) : borrowed(std::move(encoded)) {}
  WireMessage(WireMessage&&) noexcept = default;
  WireMessage& operator=(WireMessage&&) noexcept = default;
  WireMessage(const WireMessage& o);
  WireMessage& operator=(const WireMessage& o);
  ~WireMessage() = default;
};

std::uint32_t read_be32(const std::uint8_t* p);
void put_be32(std::uint8_t* p, std::uint32_t v);

// Plain frames.
Bytes encode_plain_frame(const json::Value& v);
// Throws "plain frame too large: <n>" when n exceeds the limit.
void check_plain_length(std::uint32_t n, std::uint32_t limit = MAX_PLAIN_FRAME);
json::Value decode_plain_body(std::span<const std::uint8_t> body);

// Wire messages.
Bytes encode_message(const WireMessage& m);
// Throws "short message", "bad header length" or the JSON reader's error.
WireMessage decode_message(std::span<const std::uint8_t> plaintext);
// The same, keeping the plaintext's storage as the payload (no copy of it).
WireMessage decode_message(Bytes&& plaintext);

// A received message whose payload is left where it lies in the opened
// record: the header is parsed, the payload is record[payload_at, end). A
// file chunk goes on to the disk this way without its bytes being moved.
struct OpenedMessage {
  json::Value header;
  Bytes record;
  std::size_t payload_at = 0;

  std::span<const std::uint8_t> payload() const {
    return std::span<const std::uint8_t>(record).subspan(payload_at);
  }
  std::size_t payload_size() const { return record.size() - payload_at; }
  // The message with a payload of its own: the header's bytes are cut off
  // the front of the record (a move of the payload; meant for small ones).
  WireMessage take() &&;
};

// Parses the header of a plaintext and leaves the payload in place. Throws
// as decode_message does.
OpenedMessage decode_in_place(Bytes&& plaintext);

// Throws "record too large: <n>" when n exceeds the sealed limit.
void check_sealed_length(std::uint32_t n);

// One direction of a session: its key and frame counter. The nonce of frame c
// is four zero bytes followed by c as a big-endian 64-bit number.
class SealedDirection {
 public:
  explicit SealedDirection(crypto::ByteView key32);
  SealedDirection(SealedDirection&&) noexcept = default;
  SealedDirection& operator=(SealedDirection&&) noexcept = default;

  // Seals a plaintext with the next counter value; returns ciphertext||tag.
  Bytes seal_frame(std::span<const std::uint8_t> plaintext);
  // The complete frame (length prefix + sealed record) of a message.
  Bytes frame_for(const WireMessage& m);
  // Writes the complete frame of `m` to the start of `buf` and returns its
  // length. `buf` grows when it is too small and is never shrunk, so a writer
  // that keeps it allocates nothing per frame once it has grown.
  std::size_t frame_into(const WireMessage& m, Bytes& buf);
  // Opens a sealed record in place with the next counter value; the counter is
  // used up even when the record fails (crypto::DecryptError).
  void open_record(Bytes& record);
  // Opens a record and decodes the message inside.
  WireMessage open_message(Bytes& record);
  // Opens a record and parses its header, the payload left in the record.
  OpenedMessage open_in_place(Bytes&& record);

  std::uint64_t counter() const { return counter_; }
  static std::array<std::uint8_t, 12> nonce_for(std::uint64_t counter);

 private:
  crypto::AesGcm cipher_;
  std::uint64_t counter_ = 0;
};

// Header accessors. None of them fails on a malformed header.
std::optional<std::string> header_str(const WireMessage& m, std::string_view key);
std::optional<std::string> header_str(const json::Value& header, std::string_view key);
std::string message_kind(const WireMessage& m);
std::string header_text(const WireMessage& m, std::string_view key);                  // first 2,000 chars
std::optional<std::string> header_opt_text(const WireMessage& m, std::string_view key);  // first 4,000; none for ""
std::optional<std::uint64_t> header_u64(const WireMessage& m, std::string_view key);

// The last 128 message ids of a session, so a repeated clip is applied once.
class SeenIds {
 public:
  static constexpr std::size_t CAPACITY = 128;
  // True when the id is new (it is then remembered), false for a repeat.
  bool remember(std::string_view id);
  std::size_t size() const { return ids_.size(); }

 private:
  std::deque<std::string> ids_;
};

}  // namespace zelto::proto
