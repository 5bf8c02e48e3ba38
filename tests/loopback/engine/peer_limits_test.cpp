// What one paired peer may keep open on its session: unfinished incoming
// files (each holds a descriptor) and clip images being received (each may
// grow to 20 MiB in memory).
#include <gtest/gtest.h>

#include "core/engine/receive.hpp"
#include "tests/loopback/engine/transfer_fixture.hpp"

using namespace zelto;
using namespace zelto::test;
namespace fs = std::filesystem;

namespace {

class PeerLimitsTest : public TransferTest {
 protected:
  PeerLimitsTest()
      : TransferTest([](EngineOptions& o) {
          o.limits.unfinished_files_per_session = 8;
          o.limits.open_clip_images_per_session = 2;
        }),
        phone(connect()) {}

  // Offers a file and returns the answer to it.
  WireMessage offer(const std::string& id, const std::string& name, std::optional<std::string> dir = {}) {
    json::Value h{{"t", "file.offer"}, {"id", id}, {"name", name}, {"size", 4}};
    if (dir) h["dir"] = *dir;
    phone.send(std::move(h));
    return phone.wait_for(
        [&](const WireMessage& m) {
          const std::string kind = proto::message_kind(m);
          return (kind == "file.accept" || kind == "file.reject") && m.header["id"] == id;
        },
        "the answer to " + id);
  }

  ScriptedPeer& phone;
};

}  // namespace

TEST_F(PeerLimitsTest, UnfinishedIncomingFilesAreBounded) {
  for (int i = 0; i < 8; ++i) {
    const std::string id = "f" + std::to_string(i);
    ASSERT_EQ(proto::message_kind(offer(id, id + ".bin")), "file.accept") << id;
  }
  // The ninth is refused as a file that cannot be created, and creates
  // nothing; this PC's user learns of each as a received file that failed.
  auto not_stored = [&](const std::string& id) {
    ev::FileFailed failed = h.wait_event<ev::FileFailed>();
    EXPECT_EQ(failed.id, id);
    EXPECT_EQ(failed.reason, "Too many open files (os error 24)");
    EXPECT_TRUE(failed.incoming);
  };
  EXPECT_EQ(offer("f8", "f8.bin").header, (json::Value{{"t", "file.reject"}, {"id", "f8"}}));
  EXPECT_FALSE(fs::exists(inbox() / "f8.bin"));
  not_stored("f8");
  allow_browse();
  EXPECT_EQ(offer("up", "up.bin", "D:\\").header,
            (json::Value{{"t", "file.reject"}, {"id", "up"}, {"error", "Too many open files (os error 24)"}}));
  EXPECT_FALSE(fs::exists(drive.path() / "up.bin"));
  not_stored("up");
  // A replaced offer takes the place of the one it replaces.
  EXPECT_EQ(proto::message_kind(offer("f7", "f7-again.bin")), "file.accept");
  EXPECT_EQ(h.wait_event<ev::FileFailed>().id, "f7");

  // A file that ends frees its place.
  const crypto::Bytes data{'d', 'a', 't', 'a'};
  phone.send(json::Value{{"t", "chunk"}, {"id", "f0"}, {"seq", 0}}, data);
  phone.send(json::Value{{"t", "end"}, {"id", "f0"}, {"sha256", crypto::sha256_hex(data)}});
  EXPECT_EQ(h.wait_event<ev::FileDone>().id, "f0");
  EXPECT_EQ(proto::message_kind(offer("f9", "f9.bin")), "file.accept");

  // The session's end deletes every unfinished one, as always.
  phone.close();
  std::set<std::string> failed;
  while (auto e = h.next_event(Millis(2000))) {
    if (auto* f = std::get_if<ev::FileFailed>(&*e)) {
      EXPECT_EQ(f->reason, "连接断开");
      failed.insert(f->id);
    }
    if (std::holds_alternative<ev::PeerDisconnected>(*e)) break;
  }
  EXPECT_EQ(failed, (std::set<std::string>{"f1", "f2", "f3", "f4", "f5", "f6", "f7", "f9"}));
  for (const char* name : {"f1.bin", "f2.bin", "f3.bin", "f4.bin", "f5.bin", "f6.bin", "f7-again.bin", "f9.bin"})
    EXPECT_TRUE(gone_within(inbox() / name)) << name;
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(inbox())) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"f0.bin"}));
}

// A third image opened while two are unfinished drops the oldest; the other
// two complete with their own bytes.
TEST_F(PeerLimitsTest, ThirdOpenClipImageDropsTheOldest) {
  constexpr std::size_t SIZE = 300000;  // two chunks each
  std::map<std::string, crypto::Bytes> png;
  for (const std::string id : {"i1", "i2", "i3"}) {
    crypto::Bytes b(SIZE);
    for (std::size_t k = 0; k < SIZE; ++k) b[k] = static_cast<std::uint8_t>(k * id[1] + k / 999);
    png[id] = std::move(b);
  }
  auto announce = [&](const std::string& id) {
    phone.send(json::Value{{"t", "clip.image"}, {"id", id}, {"hash", crypto::sha256_hex(png[id])},
                           {"mime", "image/png"}, {"size", SIZE}});
  };
  auto piece = [&](const std::string& id, std::uint64_t seq) {
    const std::size_t from = seq * CHUNK_SIZE, n = std::min(CHUNK_SIZE, SIZE - from);
    phone.send(json::Value{{"t", "chunk"}, {"id", id}, {"seq", seq}},
               crypto::Bytes(png[id].begin() + static_cast<std::ptrdiff_t>(from),
                             png[id].begin() + static_cast<std::ptrdiff_t>(from + n)));
  };
  auto end = [&](const std::string& id) {
    phone.send(json::Value{{"t", "end"}, {"id", id}, {"sha256", crypto::sha256_hex(png[id])}});
  };

  announce("i1");
  piece("i1", 0);
  announce("i2");
  piece("i2", 0);
  announce("i3");  // i1 goes
  piece("i3", 0);
  piece("i1", 1);
  piece("i2", 1);
  piece("i3", 1);
  end("i1");
  end("i2");
  end("i3");
  sync(phone);
  auto first = h.expect_event<ev::Clip>();
  auto second = h.expect_event<ev::Clip>();
  EXPECT_EQ(first.content, ClipContent::from_png(png["i2"]));
  EXPECT_EQ(second.content, ClipContent::from_png(png["i3"]));
  h.expect_no_event(Millis(200));
}
