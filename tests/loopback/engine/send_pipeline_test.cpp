// Files streamed to a peer from buffers read ahead of the stream: the chunk
// headers written straight into those buffers, and the buffers going round
// many times over one file.
#include <gtest/gtest.h>

#include "core/engine/receive.hpp"
#include "core/engine/transfer.hpp"
#include "tests/loopback/engine/transfer_fixture.hpp"

using namespace zelto;
using namespace zelto::test;

namespace {

class SendPipelineTest : public TransferTest {
 protected:
  SendPipelineTest() : phone(connect()) { allow_browse(); }

  // The phone pulls a file under `rid` and collects the chunks and end that
  // carry it, checking each header as a whole.
  crypto::Bytes pull(const std::string& rid, const std::string& path, std::string& sha256) {
    phone.send(json::Value{{"t", "fs"}, {"rid", rid}, {"op", "pull"}, {"path", path}});
    WireMessage res = phone.wait_for(
        [&](const WireMessage& m) { return proto::message_kind(m) == "fs.res" && m.header["rid"] == rid; }, "fs.res");
    EXPECT_EQ(res.header["ok"], true) << describe(res);
    crypto::Bytes content;
    for (std::uint64_t seq = 0;; ++seq) {
      WireMessage m = phone.wait_for(
          [&](const WireMessage& x) { return proto::message_kind(x) == "chunk" || proto::message_kind(x) == "end"; },
          "chunk or end");
      if (proto::message_kind(m) == "end") {
        sha256 = m.header.value("sha256", "");
        EXPECT_EQ(m.header["id"], rid);
        return content;
      }
      EXPECT_EQ(m.header, (json::Value{{"id", rid}, {"seq", seq}, {"t", "chunk"}}));
      EXPECT_LE(m.payload.size(), CHUNK_SIZE);
      content.insert(content.end(), m.payload.begin(), m.payload.end());
    }
  }

  ScriptedPeer& phone;
};

}  // namespace

// A pull answers under the phone's own rid, which may hold anything a JSON
// text can: every chunk header still reads back as that rid.
TEST_F(SendPipelineTest, ChunkHeadersCarryAnyTransferId) {
  std::string content(3 * CHUNK_SIZE + 1234, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13 + i / 977);
  write_file(drive.path() / "f.bin", content);
  const std::string rids[] = {"plain", "q\"uote\\back/slash", "tab\tnewline\ncontrol\x01", "中文 ✓ id", ""};
  for (const auto& rid : rids) {
    std::string sha256;
    crypto::Bytes got = pull(rid, "D:\\f.bin", sha256);
    EXPECT_EQ(got, crypto::Bytes(content.begin(), content.end())) << rid;
    EXPECT_EQ(sha256, crypto::sha256_hex(crypto::as_bytes(content))) << rid;
    EXPECT_EQ(h.wait_event<ev::FileDone>().id, rid);
  }
}

// A file of many more chunks than are read ahead, with the last one short:
// every buffer is reused many times and nothing is sent twice or skipped.
TEST_F(SendPipelineTest, LongFileGoesRoundTheBuffersInOrder) {
  const std::size_t size = 40 * CHUNK_SIZE + 17;
  std::string content(size, '\0');
  for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i / CHUNK_SIZE) * 37 + i % 251);
  write_file(files.path() / "long.bin", content);
  auto id = h.run(zelto::send_file(h.engine, phone.identity().id, (files.path() / "long.bin").string(), std::nullopt,
                            std::nullopt));
  ReceivedFile r = receive_file(phone, Millis(20000));
  EXPECT_EQ(r.offer.id, id);
  EXPECT_EQ(r.chunks, 41u);
  EXPECT_EQ(r.content, crypto::Bytes(content.begin(), content.end()));
  EXPECT_EQ(h.wait_event<ev::FileDone>(Millis(20000)).id, id);
}
