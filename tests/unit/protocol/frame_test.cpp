#include "core/protocol/frame.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <gtest/gtest.h>

#include "core/protocol/blocking_io.hpp"
#include "core/protocol/stream_io.hpp"

using namespace zelto;
using namespace zelto::proto;
using namespace std::chrono_literals;

namespace {

struct SocketPair {
  int a = -1, b = -1;
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    a = fds[0];
    b = fds[1];
  }
  ~SocketPair() {
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
  }
  void send_raw(const Bytes& bytes) const { blocking::write_all(a, bytes.data(), bytes.size(), 1000ms); }
};

Bytes be32(std::uint32_t n) {
  Bytes b(4);
  put_be32(b.data(), n);
  return b;
}

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

const Bytes kKey(32, 0x42);

}  // namespace

TEST(PlainFrames, LengthLimitIsCheckedBeforeTheBody) {
  SocketPair s;
  // Exactly the limit is read.
  std::string text = "\"" + std::string(65534, 'a') + "\"";
  Bytes frame = be32(65536);
  frame.insert(frame.end(), text.begin(), text.end());
  s.send_raw(frame);
  EXPECT_EQ(blocking::read_plain_frame(s.b, 2000ms).get<std::string>().size(), 65534u);

  // One byte over fails at once: no body is ever sent, and the reader does not wait for one.
  s.send_raw(be32(65537));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of([&] { blocking::read_plain_frame(s.b, 5000ms); }), "plain frame too large: 65537");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(PlainFrames, AnyJsonValueAndStreamEnds) {
  SocketPair s;
  blocking::write_plain_frame(s.a, json::Value::array({1, 2}), 1000ms);
  EXPECT_TRUE(blocking::read_plain_frame(s.b, 1000ms).is_array());
  blocking::write_plain_frame(s.a, json::Value("str"), 1000ms);
  EXPECT_TRUE(blocking::read_plain_frame(s.b, 1000ms).is_string());

  Bytes frame = encode_plain_frame(json::Value{{"t", "hello"}, {"v", 1}});
  EXPECT_EQ(std::string(frame.begin() + 4, frame.end()), R"({"t":"hello","v":1})");
  EXPECT_EQ(read_be32(frame.data()), frame.size() - 4);

  // Not JSON: the reader's error with its position.
  Bytes bad = be32(3);
  bad.insert(bad.end(), {'{', 'x', '}'});
  s.send_raw(bad);
  EXPECT_EQ(error_of([&] { blocking::read_plain_frame(s.b, 1000ms); }), "key must be a string at line 1 column 2");

  // The stream ends inside the length, then inside a body.
  s.send_raw(Bytes{0, 0});
  ::shutdown(s.a, SHUT_WR);
  EXPECT_EQ(error_of([&] { blocking::read_plain_frame(s.b, 1000ms); }), "unexpected end of file");
  SocketPair t;
  Bytes partial = be32(10);
  partial.push_back('{');
  t.send_raw(partial);
  ::shutdown(t.a, SHUT_WR);
  EXPECT_EQ(error_of([&] { blocking::read_plain_frame(t.b, 1000ms); }), "early eof");
}

TEST(SealedFrames, CountersNoncesAndTampering) {
  SealedDirection tx(kKey), rx(kKey);
  EXPECT_EQ(SealedDirection::nonce_for(0), (std::array<std::uint8_t, 12>{}));
  EXPECT_EQ(SealedDirection::nonce_for(0x0102030405060708ull),
            (std::array<std::uint8_t, 12>{0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}));

  WireMessage m0(json::Value{{"t", "auth"}});
  WireMessage m1(json::Value{{"t", "clip.text"}, {"id", "x"}}, Bytes{'h', 'i'});
  Bytes f0 = tx.frame_for(m0);
  Bytes f1 = tx.frame_for(m1);
  EXPECT_EQ(tx.counter(), 2u);
  EXPECT_EQ(read_be32(f0.data()), f0.size() - 4);

  Bytes r0(f0.begin() + 4, f0.end());
  r0[3] ^= 0x01;  // tampered
  EXPECT_THROW(rx.open_record(r0), crypto::DecryptError);
  EXPECT_EQ(error_of([&] {
              Bytes again(f0.begin() + 4, f0.end());
              SealedDirection other(Bytes(32, 0x43));
              other.open_record(again);
            }),
            "decryption failed");
  // The failed frame used counter 0; the next frame opens with counter 1.
  Bytes r1(f1.begin() + 4, f1.end());
  WireMessage got = rx.open_message(r1);
  EXPECT_EQ(message_kind(got), "clip.text");
  EXPECT_EQ(got.payload, (Bytes{'h', 'i'}));

  // A record shorter than the tag is a decryption failure too.
  SealedDirection fresh(kKey);
  Bytes tiny(10, 0);
  EXPECT_THROW(fresh.open_record(tiny), crypto::DecryptError);
  EXPECT_EQ(fresh.counter(), 1u);
}

TEST(SealedFrames, MessageLayoutErrors) {
  EXPECT_EQ(error_of([] { decode_message(Bytes{0, 0, 1}); }), "short message");
  EXPECT_EQ(error_of([] { decode_message(Bytes{0, 0, 0, 0}); }), "EOF while parsing a value at line 1 column 0");
  Bytes big = be32(1000);
  big.resize(500, ' ');
  EXPECT_EQ(error_of([&] { decode_message(big); }), "bad header length");
  Bytes overflow = be32(0xFFFFFFFF);
  EXPECT_EQ(error_of([&] { decode_message(overflow); }), "bad header length");

  WireMessage m(json::Value{{"t", "x"}, {"a", 1}}, Bytes{1, 2, 3});
  Bytes plain = encode_message(m);
  EXPECT_EQ(read_be32(plain.data()), 15u);
  EXPECT_EQ(std::string(plain.begin() + 4, plain.begin() + 19), R"({"a":1,"t":"x"})");
  WireMessage back = decode_message(plain);
  EXPECT_EQ(back.header, m.header);
  EXPECT_EQ(back.payload, m.payload);
  // A valid header that is not an object is returned as it is.
  WireMessage arr = decode_message(encode_message(WireMessage(json::Value::array())));
  EXPECT_TRUE(arr.header.is_array());
  EXPECT_EQ(message_kind(arr), "");
}

TEST(SealedFrames, RecordLimitOverAsyncStream) {
  namespace net = boost::asio;
  net::io_context io;
  net::local::stream_protocol::socket a(io), b(io);
  net::local::connect_pair(a, b);
  SealedDirection tx(kKey), rx(kKey);

  // A message whose sealed record is exactly 1,052,688 bytes.
  std::string header = R"({"t":"chunk"})";
  WireMessage big(json::parse(header), Bytes(MAX_SEALED_RECORD - 16 - 4 - header.size(), 7));
  std::string result;
  // The writer runs on its own: a megabyte does not fit into the socket buffer.
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        co_await write_frame(a, tx, big);
        Bytes over = be32(MAX_SEALED_RECORD + 1);
        co_await write_all(a, over);
        // No body follows: a reader that waited for one would see the end of the stream instead.
        a.close();
      },
      net::detached);
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        WireMessage got = co_await read_frame(b, rx);
        result = std::to_string(got.payload.size());
        try {
          co_await read_frame(b, rx);
        } catch (const Error& e) {
          result += std::string(" ") + e.what();
        }
      },
      net::detached);
  io.run();
  EXPECT_EQ(result, std::to_string(big.payload.size()) + " record too large: 1052689");
}

TEST(HeaderAccessors, DefaultsAndLimits) {
  std::string chinese;
  for (int i = 0; i < 3000; ++i) chinese += "\xE4\xB8\xAD";
  WireMessage m(json::parse(R"({"t":5,"s":"x","e":"","neg":-1,"f":5.0,"str":"5","max":18446744073709551615,"ok":5})"));
  m.header["long"] = chinese;
  EXPECT_EQ(message_kind(m), "");
  EXPECT_EQ(header_str(m, "s"), "x");
  EXPECT_EQ(header_str(m, "t"), std::nullopt);
  EXPECT_EQ(header_text(m, "missing"), "");
  EXPECT_EQ(header_text(m, "long").size(), 6000u);
  EXPECT_EQ(header_opt_text(m, "e"), std::nullopt);
  EXPECT_EQ(header_opt_text(m, "long")->size(), 9000u);  // under the 4,000 limit
  EXPECT_EQ(header_u64(m, "neg"), std::nullopt);
  EXPECT_EQ(header_u64(m, "f"), std::nullopt);
  EXPECT_EQ(header_u64(m, "str"), std::nullopt);
  EXPECT_EQ(header_u64(m, "max"), UINT64_MAX);
  EXPECT_EQ(header_u64(m, "ok"), 5u);
  WireMessage not_object(json::Value("hello"));
  EXPECT_EQ(header_str(not_object, "t"), std::nullopt);
  EXPECT_EQ(header_u64(not_object, "t"), std::nullopt);
}

TEST(SeenIds, RemembersTheLast128) {
  SeenIds seen;
  EXPECT_TRUE(seen.remember("a"));
  EXPECT_FALSE(seen.remember("a"));
  for (int i = 0; i < 128; ++i) EXPECT_TRUE(seen.remember("id" + std::to_string(i)));
  EXPECT_EQ(seen.size(), 128u);
  EXPECT_TRUE(seen.remember("a"));  // "a" was dropped as the oldest
  EXPECT_FALSE(seen.remember("id127"));
  EXPECT_TRUE(seen.remember("id0"));  // dropped when "a" came back
}

// Frames computed independently (tests/interop/gen_vectors.py): sealing and
// opening must agree byte for byte with another implementation.
TEST(SealedFrames, KnownAnswerFrames) {
  std::ifstream in(std::string(ZELTO_SOURCE_DIR) + "/tests/fixtures/crypto_vectors.json");
  auto doc = nlohmann::json::parse(in);
  const auto& fv = doc["frame"];
  auto key = *crypto::hex_decode(fv["key_hex"].get<std::string>());
  SealedDirection tx(key), rx(key);
  for (const auto& f : fv["frames"]) {
    WireMessage m(json::parse(f["header_json"].get<std::string>()),
                  *crypto::hex_decode(f["payload_hex"].get<std::string>()));
    EXPECT_EQ(crypto::hex_encode(encode_message(m)), f["plaintext_hex"].get<std::string>());
    Bytes frame = tx.frame_for(m);
    EXPECT_EQ(crypto::hex_encode(frame), f["frame_hex"].get<std::string>());
    Bytes record = *crypto::hex_decode(f["record_hex"].get<std::string>());
    WireMessage back = rx.open_message(record);
    EXPECT_EQ(back.header, m.header);
    EXPECT_EQ(back.payload, m.payload);
  }
  EXPECT_EQ(tx.counter(), 2u);
}

namespace {

// Counts what a lender gets back, slot by slot.
struct CountingLender final : PlaintextLender {
  std::vector<std::size_t> returned;
  void give_back(std::size_t slot) noexcept override { returned.push_back(slot); }
};

}  // namespace

// A message that borrows its encoded form seals to the very frame of the
// message it encodes, and its buffer goes back exactly once, when the last
// holder of the loan is gone; a copy owns its bytes.
TEST(SealedFrames, BorrowedPlaintextSealsAsTheMessageItEncodes) {
  const Bytes key(32, 0x42);
  WireMessage owned(json::Value{{"id", "a\"b"}, {"seq", 3}, {"t", "chunk"}}, Bytes(70000, 0x5c));
  const Bytes plain = encode_message(owned);
  auto lender = std::make_shared<CountingLender>();
  {
    WireMessage borrowed(BorrowedPlaintext(lender, 5, plain));
    EXPECT_EQ(encode_message(borrowed), plain);

    SealedDirection one(key), other(key);
    Bytes kept(8, 0xee);  // a reused buffer, larger frames grow it
    for (int i = 0; i < 2; ++i) {
      const Bytes expected = one.frame_for(owned);
      const std::size_t n = other.frame_into(borrowed, kept);
      EXPECT_EQ(Bytes(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(n)), expected);
    }

    WireMessage copy = borrowed;
    EXPECT_FALSE(copy.borrowed);
    EXPECT_EQ(copy.header, owned.header);
    EXPECT_EQ(copy.payload, owned.payload);

    WireMessage moved = std::move(borrowed);
    EXPECT_TRUE(moved.borrowed);
    EXPECT_TRUE(lender->returned.empty());
  }
  EXPECT_EQ(lender->returned, (std::vector<std::size_t>{5}));
}

// Opening in place parses the header and leaves the payload where it lies in
// the record: the record's storage is kept, nothing moves.
TEST(SealedFrames, InPlaceDecoding) {
  auto plain = [](const std::string& header, std::size_t payload) {
    Bytes b = be32(static_cast<std::uint32_t>(header.size()));
    b.insert(b.end(), header.begin(), header.end());
    for (std::size_t i = 0; i < payload; ++i) b.push_back(static_cast<std::uint8_t>(i * 7 + 1));
    return b;
  };
  struct Case {
    std::string what;
    Bytes bytes;
    std::string error;       // empty: decodes
    std::size_t payload_at;  // when it decodes
  } cases[] = {
      {"chunk", plain(R"({"id":"a","seq":0,"t":"chunk"})", 262144), "", 4 + 30},
      {"no payload", plain(R"({"t":"ping"})", 0), "", 4 + 12},
      {"header of one value", plain("1", 5), "", 5},
      {"empty header", plain("", 3), "EOF while parsing a value at line 1 column 0", 0},
      {"shorter than a length", Bytes{0, 0, 1}, "short message", 0},
      {"header longer than the record", [] { Bytes b = be32(40); b.resize(30, ' '); return b; }(), "bad header length", 0},
      {"header length past 4 GiB", be32(0xFFFFFFFF), "bad header length", 0},
      {"header cut short", plain("{\"t\":", 10), "EOF while parsing", 0},
  };
  for (Case& c : cases) {
    const Bytes original = c.bytes;
    const std::uint8_t* storage = c.bytes.data();
    if (!c.error.empty()) {
      EXPECT_NE(error_of([&] { decode_in_place(std::move(c.bytes)); }).find(c.error), std::string::npos) << c.what;
      continue;
    }
    OpenedMessage m = decode_in_place(std::move(c.bytes));
    EXPECT_EQ(m.record.data(), storage) << c.what << ": the record was copied";
    EXPECT_EQ(m.record, original) << c.what;
    EXPECT_EQ(m.payload_at, c.payload_at) << c.what;
    EXPECT_EQ(m.payload_size(), original.size() - c.payload_at) << c.what;
    EXPECT_TRUE(std::equal(m.payload().begin(), m.payload().end(), original.begin() + c.payload_at)) << c.what;
    // Taken as a message, it is what the copying decoder makes of the same bytes.
    WireMessage copied = decode_message(std::span<const std::uint8_t>(original));
    WireMessage taken = std::move(m).take();
    EXPECT_EQ(taken.header, copied.header) << c.what;
    EXPECT_EQ(taken.payload, copied.payload) << c.what;
  }
}

TEST(SealedFrames, OpeningInPlaceUsesTheCounterAndChecksTheTag) {
  SealedDirection tx(kKey), rx(kKey);
  Bytes payload(100000);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i / 3);
  WireMessage chunk(json::Value{{"id", "f"}, {"seq", 4}, {"t", "chunk"}}, payload);
  Bytes f0 = tx.frame_for(chunk);
  Bytes f1 = tx.frame_for(chunk);
  Bytes f2 = tx.frame_for(WireMessage(json::Value{{"t", "ping"}}));

  OpenedMessage m0 = rx.open_in_place(Bytes(f0.begin() + 4, f0.end()));
  EXPECT_EQ(m0.header, chunk.header);
  EXPECT_TRUE(std::equal(m0.payload().begin(), m0.payload().end(), payload.begin(), payload.end()));
  // A changed byte fails the tag; its counter value is used up all the same.
  Bytes bad(f1.begin() + 4, f1.end());
  bad[bad.size() / 2] ^= 1;
  EXPECT_THROW(rx.open_in_place(std::move(bad)), crypto::DecryptError);
  OpenedMessage m2 = rx.open_in_place(Bytes(f2.begin() + 4, f2.end()));
  EXPECT_EQ(header_str(m2.header, "t"), "ping");
  EXPECT_EQ(m2.payload_size(), 0u);
  EXPECT_EQ(rx.counter(), 3u);
}
