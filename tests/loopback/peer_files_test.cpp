// File transfer between two scripted peers: offers, chunking, resumption from
// "have", digests, rejection and the checks the receiver makes.
#include <future>

#include <gtest/gtest.h>

#include "core/util/error.hpp"
#include "tests/loopback/peer_fixture.hpp"
#include "tests/support/peer/peer_files.hpp"

namespace zelto::test {
namespace {

// Bytes that depend on position. The i / 251 term shifts the 256-byte cycle of i * 31, so a chunk
// delivered at the wrong offset does not happen to match.
crypto::Bytes pattern(std::size_t n) {
  crypto::Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + i / 251);
  return b;
}

class FilesTest : public PeerPairTest {
 protected:
  // Every test starts from a finished handshake, so file messages travel over an authenticated
  // session.
  void SetUp() override { handshake(); }

  // The pc sends, the phone receives.
  std::pair<SendResult, ReceivedFile> transfer(const crypto::Bytes& content, const SendPlan& plan = {},
                                               const std::optional<crypto::Bytes>& prefix = {}) {
    // The sender needs its own thread because send_file waits for the phone's answers while this
    // thread plays the phone. The references it captures stay valid because sender.get() runs
    // before the function returns.
    auto sender = std::async(std::launch::async, [&] { return send_file(pc, "report.pdf", content, plan); });
    FileOffer offer = expect_offer(phone);
    // A prefix stands for bytes the phone already holds. The resume tests use it to make the
    // sender skip ahead.
    ReceivedFile got = accept_offer(phone, offer, prefix);
    return {sender.get(), got};
  }
};

TEST_F(FilesTest, ContentArrivesInChunksOfAtMost256KiB) {
  struct Case {
    std::size_t size;
    std::uint64_t chunks;
  } cases[] = {{0, 0}, {1, 1}, {MAX_CHUNK, 1}, {MAX_CHUNK + 1, 2}, {600000, 3}};
  for (const Case& c : cases) {
    crypto::Bytes content = pattern(c.size);
    auto [sent, got] = transfer(content);
    EXPECT_TRUE(sent.accepted);
    EXPECT_EQ(got.offer.id, sent.id);
    EXPECT_EQ(got.offer.name, "report.pdf");
    EXPECT_EQ(got.offer.size, c.size);
    EXPECT_EQ(got.chunks, c.chunks) << c.size;
    EXPECT_EQ(got.content, content) << c.size;
    EXPECT_EQ(got.sha256, crypto::sha256_hex(content));
  }
}

// Content that exists only as a function of the offset, read by a source
// that records what it was asked for.
struct CountingSource {
  std::uint64_t size;
  // Every read is checked against this. A read at any other offset sets out_of_order.
  std::uint64_t next = 0;        // where the next read must start: reads run in file order
  // Lets a test prove the sender never asked for more than one chunk at a time.
  std::size_t largest = 0;       // the most bytes asked for at once
  bool out_of_order = false;
  std::size_t operator()(std::uint64_t offset, std::uint8_t* dst, std::size_t n) {
    if (offset != next) out_of_order = true;
    largest = std::max(largest, n);
    // The read is clamped to what remains. A source smaller than its announced size therefore
    // returns 0 once it runs out, and reading past the end is harmless.
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, size - std::min(offset, size)));
    for (std::size_t i = 0; i < k; ++i) dst[i] = byte_at(offset + i);
    // Advances by the bytes actually returned, so a short read moves the next expected offset only
    // that far.
    next = offset + k;
    return k;
  }
  // Same formula as pattern, so a streamed source and an in-memory buffer of equal size hold the
  // same bytes.
  static std::uint8_t byte_at(std::uint64_t i) { return static_cast<std::uint8_t>(i * 31 + i / 251); }
  // Builds the expected sha256 in 64 KiB pieces, so even the 3 MiB case never holds the whole
  // content.
  std::string digest() const {
    crypto::Sha256 h;
    crypto::Bytes piece(65536);
    for (std::uint64_t at = 0; at < size; at += piece.size()) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size - at));
      for (std::size_t i = 0; i < n; ++i) piece[i] = byte_at(at + i);
      h.update(crypto::ByteView(piece.data(), n));
    }
    return h.finish_hex();
  }
};

TEST_F(FilesTest, StreamedTransfersHoldOneChunkAtATime) {
  struct Case {
    std::uint64_t size;
    std::size_t chunk_size;
    std::uint64_t chunks;
  } cases[] = {{0, MAX_CHUNK, 0}, {5 * MAX_CHUNK + 17, MAX_CHUNK, 6}, {3 * 1048576, 65536, 48}, {1000, 7, 143}};
  for (const Case& c : cases) {
    CountingSource source{c.size};
    SendPlan plan;
    plan.chunk_size = c.chunk_size;
    auto sender = std::async(std::launch::async, [&] {
      // std::ref makes the sender update this very source, whose counters are checked after the
      // transfer.
      return send_file_from(pc, "big.bin", c.size, std::ref(source), plan);
    });
    FileOffer offer = expect_offer(phone);
    EXPECT_EQ(offer.size, c.size);
    std::uint64_t at = 0;
    bool same = true;
    std::size_t largest_chunk = 0;
    // Recording of received messages is off only while the large stream arrives, and is switched
    // back on right after.
    phone.set_recording(false);
    StreamedFile got = accept_offer_into(phone, offer, [&](crypto::ByteView chunk) {
      // Each byte is compared with the value derived from its offset. This checks content and
      // order without keeping a copy of the file.
      for (std::size_t i = 0; i < chunk.size(); ++i) same = same && chunk[i] == CountingSource::byte_at(at + i);
      at += chunk.size();
      largest_chunk = std::max(largest_chunk, chunk.size());
    });
    phone.set_recording(true);
    EXPECT_TRUE(sender.get().accepted);
    EXPECT_EQ(got.bytes, c.size);
    EXPECT_EQ(at, c.size);
    EXPECT_TRUE(same) << c.size;
    EXPECT_EQ(got.chunks, c.chunks) << c.size;
    EXPECT_EQ(got.sha256, source.digest()) << c.size;
    EXPECT_LE(largest_chunk, c.chunk_size);
    // The receiver's chunk limit and the source's largest request are checked separately. A sender
    // could send small chunks yet still read a whole file at once.
    EXPECT_LE(source.largest, c.chunk_size) << "the sender read more than a chunk at once";
    EXPECT_FALSE(source.out_of_order);
    // next equal to size means the source was read once, in order, up to its last byte.
    EXPECT_EQ(source.next, c.size);
  }
}

TEST_F(FilesTest, AStreamedSenderHashesThePrefixItDoesNotSend) {
  // 2 * 262,144 + 300 = 524,588 bytes.
  const std::uint64_t size = 2 * MAX_CHUNK + 300;
  CountingSource source{size};
  auto sender = std::async(std::launch::async, [&] { return send_file_from(pc, "big.bin", size, std::ref(source)); });
  FileOffer offer = expect_offer(phone);
  crypto::Bytes prefix(MAX_CHUNK + 301);  // read back in two pieces; one chunk short of a byte is left
  for (std::size_t i = 0; i < prefix.size(); ++i) prefix[i] = CountingSource::byte_at(i);
  std::uint64_t rest = 0;
  StreamedFile got = accept_offer_into(phone, offer, [&](crypto::ByteView chunk) { rest += chunk.size(); },
                                       crypto::ByteView(prefix));
  EXPECT_EQ(sender.get().have, prefix.size());
  EXPECT_EQ(rest, size - prefix.size());
  // 524,588 − 262,445 prefix bytes leaves 262,143, one byte under MAX_CHUNK, so a single chunk
  // carries the rest.
  EXPECT_EQ(got.chunks, 1u);
  EXPECT_EQ(got.sha256, source.digest());  // checked against the prefix and the rest together
  // The prefix bytes also came from the source in order before streaming resumed: the digest
  // covers them, and no read jumped ahead.
  EXPECT_FALSE(source.out_of_order);
}

TEST_F(FilesTest, AStreamedSenderStopsWhenItsContentEndsEarly) {
  // The source holds fewer bytes than the offer announces (a file that shrank).
  CountingSource source{MAX_CHUNK + 10};
  auto sender = std::async(std::launch::async, [&] {
    return send_file_from(pc, "shrunk.bin", 3 * MAX_CHUNK, std::ref(source));
  });
  FileOffer offer = expect_offer(phone);
  // The phone accepts by hand with a bare file.accept and reads nothing afterwards, so only the
  // sender's own failure is observed.
  phone.send(json::Value{{"id", offer.id}, {"t", "file.accept"}});
  try {
    sender.get();
    ADD_FAILURE() << "a short source was sent as if whole";
  } catch (const Error& e) {
    // The numbers in the message are MAX_CHUNK + 10 = 262,154 bytes read out of the 3 × 262,144 =
    // 786,432 announced.
    EXPECT_NE(std::string(e.what()).find("ended after 262154 of 786432 bytes"), std::string::npos) << e.what();
  }
}

TEST_F(FilesTest, AStreamingReceiverRefusesAWrongDigestAfterPassingTheChunksOn) {
  SendPlan bad;
  bad.corrupt_digest = true;
  // The chunks are correct and only the final digest is wrong. The receiver can therefore detect
  // it only after passing all the data on.
  auto sender = std::async(std::launch::async, [&] { return send_file(pc, "a.bin", pattern(MAX_CHUNK + 3), bad); });
  FileOffer offer = expect_offer(phone);
  std::uint64_t passed = 0;
  try {
    accept_offer_into(phone, offer, [&](crypto::ByteView chunk) { passed += chunk.size(); });
    ADD_FAILURE() << "a wrong digest was accepted";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("carries sha256"), std::string::npos) << e.what();
  }
  EXPECT_EQ(passed, MAX_CHUNK + 3u);  // the caller learns of the failure after the data: it must drop what it kept
  // Joining the sender lets its thread finish before the fixture's peers are destroyed.
  sender.get();
}

TEST_F(FilesTest, OfferCarriesOptionalFields) {
  SendPlan plan;
  plan.dir = "C:\\Users\\me";
  plan.album = "Camera";
  // A time in milliseconds. It arrives as a raw header field and not as a parsed member of the
  // offer.
  plan.mtime = 1700000000000;
  auto [sent, got] = transfer(pattern(10), plan);
  EXPECT_EQ(got.offer.dir, "C:\\Users\\me");
  EXPECT_EQ(got.offer.album, "Camera");
  EXPECT_EQ(got.offer.message.header["mtime"], 1700000000000);
  // resume is present as a 64-character value although the plan set none.
  EXPECT_EQ(got.offer.resume->size(), 64u);

  auto [plain, got_plain] = transfer(pattern(10));
  EXPECT_FALSE(got_plain.offer.dir);
  EXPECT_FALSE(got_plain.offer.album);
  EXPECT_FALSE(got_plain.offer.message.header.contains("mtime"));
}

TEST_F(FilesTest, ResumesAfterThePrefixTheReceiverHolds) {
  crypto::Bytes content = pattern(MAX_CHUNK + 100);
  crypto::Bytes prefix(content.begin(), content.begin() + 100);
  auto [sent, got] = transfer(content, {}, prefix);
  // have echoes the length of the prefix the receiver announced.
  EXPECT_EQ(sent.have, 100u);
  EXPECT_EQ(got.chunks, 1u);  // exactly 262,144 bytes are left; the whole file would take two
  EXPECT_EQ(got.content, content);
}

// 101 bytes are held but the file has only 100, yet the content arrives whole. The sender
// therefore restarted from offset 0 instead of trusting have.
TEST_F(FilesTest, APrefixLongerThanTheFileRestartsFromZero) {
  crypto::Bytes content = pattern(100);
  auto [sent, got] = transfer(content, {}, pattern(101));
  EXPECT_EQ(sent.have, 101u);
  EXPECT_EQ(got.content, content);
}

TEST_F(FilesTest, TheReceiverRefusesAWrongDigestOrAnOversizedChunk) {
  SendPlan bad_digest;
  bad_digest.corrupt_digest = true;
  SendPlan big_chunk;
  // A file of MAX_CHUNK + 1 bytes sent in one chunk gives a single chunk of 262,145 bytes. The
  // receiver refuses it by its size alone.
  big_chunk.chunk_size = MAX_CHUNK + 1;
  struct Case {
    SendPlan plan;
    std::size_t size;
    std::string error_part;
  } cases[] = {{bad_digest, 10, "carries sha256"}, {big_chunk, MAX_CHUNK + 1, "with 262145 bytes"}};
  for (const Case& c : cases) {
    auto sender = std::async(std::launch::async, [&] { return send_file(pc, "a.txt", pattern(c.size), c.plan); });
    try {
      // receive_file waits for the offer, accepts it and reads the transfer in one call.
      receive_file(phone);
      ADD_FAILURE() << "accepted a transfer that should fail with " << c.error_part;
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.error_part), std::string::npos) << e.what();
    }
    // Joining the sender here keeps one case's thread from overlapping the next case on the same
    // peers.
    sender.get();
  }
}

TEST_F(FilesTest, TheReceiverRefusesChunksOutOfOrder) {
  // The protocol is written by hand: an offer of 2 bytes, then a first chunk numbered 1 where the
  // receiver requires seq 0.
  auto sender = std::async(std::launch::async, [&] {
    pc.send(json::Value{{"id", "t1"}, {"name", "a"}, {"size", 2}, {"t", "file.offer"}});
    pc.wait_for("file.accept");
    pc.send(json::Value{{"id", "t1"}, {"seq", 1}, {"t", "chunk"}}, crypto::Bytes{1});
  });
  try {
    receive_file(phone);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("out of order: expected seq 0"), std::string::npos) << e.what();
  }
  sender.get();
}

TEST_F(FilesTest, ARejectedOfferSendsNothingMore) {
  auto sender = std::async(std::launch::async, [&] { return send_file(pc, "a.txt", pattern(10)); });
  FileOffer offer = expect_offer(phone);
  reject_offer(phone, offer, "no room");
  SendResult r = sender.get();
  EXPECT_FALSE(r.accepted);
  EXPECT_EQ(r.answer.header, (json::Value{{"error", "no room"}, {"id", offer.id}, {"t", "file.reject"}}));
  // After a rejection the pc sends nothing more within SHORT, 300 ms.
  EXPECT_NO_THROW(phone.expect_silence(SHORT));
}

TEST_F(FilesTest, OtherTrafficDuringATransferIsSkippedAndRecorded) {
  crypto::Bytes content = pattern(MAX_CHUNK * 2);
  auto sender = std::async(std::launch::async, [&] {
    // An unrelated message goes out just before the offer, so it reaches the phone while the phone
    // is waiting for file traffic.
    pc.send(json::Value{{"t", "notif"}});
    SendResult r = send_file(pc, "a.txt", content);
    return r;
  });
  // Any ping that arrives during the transfer is answered without the test's help.
  phone.set_auto_pong(true);
  ReceivedFile got = receive_file(phone);
  sender.get();
  EXPECT_EQ(got.content, content);
  // The notif is kept in the received log at index 1, so the receiver skipped it without dropping
  // it.
  EXPECT_EQ(proto::message_kind(phone.received()[1]), "notif");
}

}  // namespace
}  // namespace zelto::test
