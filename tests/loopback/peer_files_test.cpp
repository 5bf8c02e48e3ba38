// File transfer between two scripted peers: offers, chunking, resumption from
// "have", digests, rejection and the checks the receiver makes.
#include <future>

#include <gtest/gtest.h>

#include "core/util/error.hpp"
#include "tests/loopback/peer_fixture.hpp"
#include "tests/support/peer/peer_files.hpp"

namespace zelto::test {
namespace {

crypto::Bytes pattern(std::size_t n) {
  crypto::Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + i / 251);
  return b;
}

class FilesTest : public PeerPairTest {
 protected:
  void SetUp() override { handshake(); }

  // The pc sends, the phone receives.
  std::pair<SendResult, ReceivedFile> transfer(const crypto::Bytes& content, const SendPlan& plan = {},
                                               const std::optional<crypto::Bytes>& prefix = {}) {
    auto sender = std::async(std::launch::async, [&] { return send_file(pc, "report.pdf", content, plan); });
    FileOffer offer = expect_offer(phone);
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

TEST_F(FilesTest, OfferCarriesOptionalFields) {
  SendPlan plan;
  plan.dir = "C:\\Users\\me";
  plan.album = "Camera";
  plan.mtime = 1700000000000;
  auto [sent, got] = transfer(pattern(10), plan);
  EXPECT_EQ(got.offer.dir, "C:\\Users\\me");
  EXPECT_EQ(got.offer.album, "Camera");
  EXPECT_EQ(got.offer.message.header["mtime"], 1700000000000);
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
  EXPECT_EQ(sent.have, 100u);
  EXPECT_EQ(got.chunks, 1u);  // exactly 262,144 bytes are left; the whole file would take two
  EXPECT_EQ(got.content, content);
}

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
  big_chunk.chunk_size = MAX_CHUNK + 1;
  struct Case {
    SendPlan plan;
    std::size_t size;
    std::string error_part;
  } cases[] = {{bad_digest, 10, "carries sha256"}, {big_chunk, MAX_CHUNK + 1, "with 262145 bytes"}};
  for (const Case& c : cases) {
    auto sender = std::async(std::launch::async, [&] { return send_file(pc, "a.txt", pattern(c.size), c.plan); });
    try {
      receive_file(phone);
      ADD_FAILURE() << "accepted a transfer that should fail with " << c.error_part;
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.error_part), std::string::npos) << e.what();
    }
    sender.get();
  }
}

TEST_F(FilesTest, TheReceiverRefusesChunksOutOfOrder) {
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
  EXPECT_NO_THROW(phone.expect_silence(SHORT));
}

TEST_F(FilesTest, OtherTrafficDuringATransferIsSkippedAndRecorded) {
  crypto::Bytes content = pattern(MAX_CHUNK * 2);
  auto sender = std::async(std::launch::async, [&] {
    pc.send(json::Value{{"t", "notif"}});
    SendResult r = send_file(pc, "a.txt", content);
    return r;
  });
  phone.set_auto_pong(true);
  ReceivedFile got = receive_file(phone);
  sender.get();
  EXPECT_EQ(got.content, content);
  EXPECT_EQ(proto::message_kind(phone.received()[1]), "notif");
}

}  // namespace
}  // namespace zelto::test
