/*
 * Encodes and decodes the LAN frame formats: plain frames are a four-byte big-endian length and
 * compact JSON; a wire message is a four-byte header length, the JSON header and the payload; a
 * sealed frame carries such a message sealed under a per-direction counter nonce. Received
 * messages are decoded by copy, by taking over the record's storage, or in place with the payload
 * left in the record.
 */
#include "core/protocol/frame.hpp"

#include <algorithm>

#include "core/json/writer.hpp"
#include "core/util/error.hpp"
#include "core/util/text.hpp"

namespace zelto::proto {

std::uint32_t read_be32(const std::uint8_t* p) {
  // Byte 0 is the most significant: 00 00 01 02 reads as 258.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

void put_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

Bytes encode_plain_frame(const json::Value& v) {
  std::string text = json::to_compact(v);
  Bytes out(4 + text.size());
  // The prefix counts only the JSON bytes: {} gives 00 00 00 02 followed by {}.
  put_be32(out.data(), static_cast<std::uint32_t>(text.size()));
  std::copy(text.begin(), text.end(), out.begin() + 4);
  return out;
}

void check_plain_length(std::uint32_t n, std::uint32_t limit) {
  if (n > limit) throw Error("plain frame too large: " + std::to_string(n));
}

json::Value decode_plain_body(std::span<const std::uint8_t> body) { return json::parse(body); }

WireMessage::WireMessage(const WireMessage& o) : header(o.header), payload(o.payload) {
  // A borrowed message has no header or payload of its own, so the copy decodes the borrowed bytes
  // into a fresh owning message instead of sharing the loan.
  if (o.borrowed) *this = decode_message(o.borrowed.bytes());
}

WireMessage& WireMessage::operator=(const WireMessage& o) {
  // Copies into a temporary and move-assigns it, so any loan held before is given back by the move
  // assignment.
  if (this != &o) *this = WireMessage(o);
  return *this;
}

Bytes encode_message(const WireMessage& m) {
  if (m.borrowed) return Bytes(m.borrowed.bytes().begin(), m.borrowed.bytes().end());
  std::string header = json::to_compact(m.header);
  Bytes out(4 + header.size() + m.payload.size());
  put_be32(out.data(), static_cast<std::uint32_t>(header.size()));
  std::copy(header.begin(), header.end(), out.begin() + 4);
  std::copy(m.payload.begin(), m.payload.end(), out.begin() + 4 + static_cast<std::ptrdiff_t>(header.size()));
  return out;
}

WireMessage decode_message(std::span<const std::uint8_t> plaintext) {
  if (plaintext.size() < 4) throw Error("short message");
  // Held in 64 bits so 4 + h cannot wrap: a 10-byte plaintext with h = 3 has header bytes 4 to 6
  // and payload 7 to 9, while h = 7 would need 11 bytes and is rejected.
  std::uint64_t h = read_be32(plaintext.data());
  if (4 + h > plaintext.size()) throw Error("bad header length");
  WireMessage m;
  m.header = json::parse(plaintext.subspan(4, h));
  m.payload.assign(plaintext.begin() + 4 + static_cast<std::ptrdiff_t>(h), plaintext.end());
  return m;
}

WireMessage decode_message(Bytes&& plaintext) { return decode_in_place(std::move(plaintext)).take(); }

OpenedMessage decode_in_place(Bytes&& plaintext) {
  if (plaintext.size() < 4) throw Error("short message");
  std::uint64_t h = read_be32(plaintext.data());
  if (4 + h > plaintext.size()) throw Error("bad header length");
  OpenedMessage m;
  m.header = json::parse(std::span<const std::uint8_t>(plaintext).subspan(4, h));
  // The header is parsed from plaintext before plaintext is moved into the record; only the
  // payload's offset is kept.
  m.payload_at = static_cast<std::size_t>(4 + h);
  m.record = std::move(plaintext);
  return m;
}

WireMessage OpenedMessage::take() && {
  WireMessage m;
  m.header = std::move(header);
  // Erasing the first payload_at bytes shifts the whole payload down, a cost that grows with its
  // size.
  record.erase(record.begin(), record.begin() + static_cast<std::ptrdiff_t>(payload_at));
  m.payload = std::move(record);
  payload_at = 0;
  return m;
}

void check_sealed_length(std::uint32_t n) {
  if (n > MAX_SEALED_RECORD) throw Error("record too large: " + std::to_string(n));
}

SealedDirection::SealedDirection(crypto::ByteView key32) : cipher_(key32) {}

std::array<std::uint8_t, 12> SealedDirection::nonce_for(std::uint64_t counter) {
  std::array<std::uint8_t, 12> nonce{};
  // Bytes 0 to 3 stay zero and bytes 4 to 11 hold the counter big-endian: counter 258 ends in 01
  // 02.
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
  return nonce;
}

Bytes SealedDirection::seal_frame(std::span<const std::uint8_t> plaintext) {
  auto nonce = nonce_for(counter_++);
  Bytes out;
  out.reserve(plaintext.size() + TAG_LEN);
  cipher_.seal(nonce, plaintext, out);
  return out;
}

Bytes SealedDirection::frame_for(const WireMessage& m) {
  Bytes out;
  out.resize(frame_into(m, out));
  return out;
}

std::size_t SealedDirection::frame_into(const WireMessage& m, Bytes& buf) {
  // The plaintext is sealed piece by piece: header length, header, payload.
  std::array<std::uint8_t, 4> header_len{};
  std::string header;
  std::array<crypto::ByteView, 3> parts;
  std::size_t count = 0;
  if (m.borrowed) {
    // A borrowed buffer already holds header length, header and payload, so it is sealed as one
    // piece.
    parts[count++] = m.borrowed.bytes();
  } else {
    header = json::to_compact(m.header);
    put_be32(header_len.data(), static_cast<std::uint32_t>(header.size()));
    parts[count++] = header_len;
    parts[count++] = crypto::as_bytes(header);
    parts[count++] = m.payload;
  }
  std::size_t plain = 0;
  for (std::size_t i = 0; i < count; ++i) plain += parts[i].size();
  // A 10-byte header and 100-byte payload give plain = 114, a 130-byte record with the tag, and
  // total = 134 with the prefix.
  const std::size_t total = 4 + plain + TAG_LEN;
  if (buf.size() < total) buf.resize(total);
  auto nonce = nonce_for(counter_++);
  cipher_.seal_to(nonce, std::span<const crypto::ByteView>(parts.data(), count), buf.data() + 4);
  // The prefix is written after sealing and counts the record only, not itself.
  put_be32(buf.data(), static_cast<std::uint32_t>(plain + TAG_LEN));
  return total;
}

void SealedDirection::open_record(Bytes& record) {
  auto nonce = nonce_for(counter_++);
  cipher_.open_in_place(nonce, record);
}

WireMessage SealedDirection::open_message(Bytes& record) {
  open_record(record);
  return decode_message(std::move(record));
}

OpenedMessage SealedDirection::open_in_place(Bytes&& record) {
  open_record(record);
  return decode_in_place(std::move(record));
}

// ---------------------------------------------------------------- accessors

namespace {
const json::Value* header_value(const json::Value& header, std::string_view key) {
  if (!header.is_object()) return nullptr;
  auto it = header.find(key);
  // A non-object header or missing key yields null instead of throwing, so the accessors below
  // never fail on a malformed header.
  return it == header.end() ? nullptr : &*it;
}
const json::Value* header_value(const WireMessage& m, std::string_view key) { return header_value(m.header, key); }
}  // namespace

std::optional<std::string> header_str(const json::Value& header, std::string_view key) {
  const json::Value* v = header_value(header, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::string> header_str(const WireMessage& m, std::string_view key) { return header_str(m.header, key); }

// A message without a string "t" has the empty kind.
std::string message_kind(const WireMessage& m) { return header_str(m, "t").value_or(""); }

std::string header_text(const WireMessage& m, std::string_view key) {
  auto s = header_str(m, key);
  return s ? text::truncate_scalars(*s, 2000) : std::string();
}

std::optional<std::string> header_opt_text(const WireMessage& m, std::string_view key) {
  auto s = header_str(m, key);
  if (!s || s->empty()) return std::nullopt;
  return text::truncate_scalars(*s, 4000);
}

std::optional<std::uint64_t> header_u64(const WireMessage& m, std::string_view key) {
  const json::Value* v = header_value(m, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  // Values built in this program may be stored signed; non-negative ones count.
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  // Negative integers, fractions and other types give none.
  return std::nullopt;
}

bool SeenIds::remember(std::string_view id) {
  // The search is linear over at most 128 ids; a repeat is not moved to the back, so it still
  // expires in the order it first arrived.
  if (std::find(ids_.begin(), ids_.end(), id) != ids_.end()) return false;
  ids_.emplace_back(id);
  // Adding the 129th id drops the oldest, keeping the size at CAPACITY.
  if (ids_.size() > CAPACITY) ids_.pop_front();
  return true;
}

}  // namespace zelto::proto
