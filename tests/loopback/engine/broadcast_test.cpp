// Clips and snippets going out: the sync gate, the recipients, and the frames
// each recipient gets.
#include <gtest/gtest.h>

#include "core/engine/broadcast.hpp"
#include "tests/loopback/engine/transfer_fixture.hpp"

using namespace zelto;
using namespace zelto::test;

namespace {

// A ClipPause whose answer the test sets directly, so each row can switch pausing on or off.
struct FixedPause : ClipPause {
  bool paused = false;
  bool is_paused() const override { return paused; }
};

class BroadcastTest : public TransferTest {};

// Hex SHA-256 of the bytes, the form the frames carry in their hash and sha256 fields.
std::string digest_of(crypto::ByteView b) { return crypto::sha256_hex(b); }

}  // namespace

TEST_F(BroadcastTest, SyncGate) {
  FixedPause pause;
  // Rows show several things. Text ignores size. A pause blocks both kinds. Images pass up to
  // 20971520 bytes and not one more. Each kind obeys only its own setting: in the last row text
  // sync is off and the image still passes.
  struct Case {
    bool paused, sync_text, sync_images, image;
    std::uint64_t size;
    bool expected;
  } cases[] = {
      {false, true, true, false, 5, true},
      {false, true, true, false, 50'000'000, true},  // the gate does not look at a text's size
      {false, false, true, false, 5, false},
      {true, true, true, false, 5, false},
      {false, true, true, true, 20971520, true},
      {false, true, true, true, 20971521, false},
      {false, true, false, true, 10, false},
      {true, true, true, true, 10, false},
      {false, false, true, true, 10, true},
  };
  for (const auto& c : cases) {
    pause.paused = c.paused;
    // Both settings are rewritten for every row, so no row inherits the previous row's flags.
    h.set_settings([&](Settings& s) {
      s.sync_text = c.sync_text;
      s.sync_images = c.sync_images;
    });
    EXPECT_EQ(should_sync_clip(pause, *h.engine, c.image, c.size), c.expected)
        << c.paused << c.sync_text << c.sync_images << c.image << " " << c.size;
  }
}

TEST_F(BroadcastTest, ClipsGoToEverySessionButTheCompanionApp) {
  ScriptedPeer& phone = connect("Pixel", "android");
  ScriptedPeer& pc = connect("Desk", "windows");
  // The session opened with the extra third argument is the one expected to stay silent below.
  ScriptedPeer& app = connect("Browser", "android", "quillfen");

  send_clip_to_peers(*h.engine, ClipContent::from_text("héllo"));
  WireMessage a = phone.expect("clip.text");
  WireMessage b = pc.expect("clip.text");
  for (const WireMessage* m : {&a, &b}) {
    EXPECT_EQ(std::string(m->payload.begin(), m->payload.end()), "héllo");
    EXPECT_EQ(m->header["hash"], digest_of(crypto::as_bytes("héllo")));
    // Each recipient's id is a 16-character string.
    EXPECT_EQ(m->header["id"].get<std::string>().size(), 16u);
  }
  EXPECT_NE(a.header["id"], b.header["id"]);  // each recipient its own id
  // Silence is checked after the other two already got their frames, so the wait runs past a
  // finished broadcast.
  app.expect_silence(300ms);
}

TEST_F(BroadcastTest, OversizedTextIsNotSent) {
  ScriptedPeer& phone = connect();
  // One byte over 1048576 is dropped without any frame, while exactly 1048576 goes out, so the
  // limit is inclusive.
  send_clip_to_peers(*h.engine, ClipContent::from_text(std::string(1048577, 'x')));
  phone.expect_silence(300ms);
  send_clip_to_peers(*h.engine, ClipContent::from_text(std::string(1048576, 'y')));
  EXPECT_EQ(phone.expect("clip.text").payload.size(), 1048576u);
  // The session is still alive: the engine answers pings.
  sync(phone);
}

TEST_F(BroadcastTest, ImageFramesCarryTheDigest) {
  ScriptedPeer& phone = connect();
  crypto::Bytes png(262145);
  // A varying byte pattern, so swapped or shifted chunks would not rejoin into the original.
  for (std::size_t i = 0; i < png.size(); ++i) png[i] = static_cast<std::uint8_t>(i * 7);
  send_clip_to_peers(*h.engine, ClipContent::from_png(png));

  // The head frame carries only metadata and an empty payload; the bytes follow as chunks under
  // its id.
  WireMessage head = phone.expect("clip.image");
  const std::string id = head.header["id"];
  EXPECT_EQ(head.header, (json::Value{{"t", "clip.image"}, {"id", id}, {"hash", digest_of(png)},
                                      {"mime", "image/png"}, {"size", 262145}}));
  EXPECT_TRUE(head.payload.empty());
  // 262145 bytes arrive as 262144 then 1, with seq counting from 0.
  WireMessage c0 = phone.expect("chunk");
  WireMessage c1 = phone.expect("chunk");
  EXPECT_EQ(c0.header, (json::Value{{"t", "chunk"}, {"id", id}, {"seq", 0}}));
  EXPECT_EQ(c1.header, (json::Value{{"t", "chunk"}, {"id", id}, {"seq", 1}}));
  EXPECT_EQ(c0.payload.size(), 262144u);
  EXPECT_EQ(c1.payload.size(), 1u);
  crypto::Bytes joined = c0.payload;
  joined.insert(joined.end(), c1.payload.begin(), c1.payload.end());
  EXPECT_EQ(joined, png);
  // The end frame repeats the whole-image digest, this time under sha256.
  WireMessage end = phone.expect("end");
  EXPECT_EQ(end.header, (json::Value{{"t", "end"}, {"id", id}, {"sha256", digest_of(png)}}));
}

TEST_F(BroadcastTest, ImageSentByOneEngineArrivesAsAClip) {
  // The frames of send_clip_frames are accepted by the receiving side.
  ScriptedPeer& phone = connect();
  crypto::Bytes png(600000, 0x42);
  send_clip_to_peers(*h.engine, ClipContent::from_png(png));
  std::vector<WireMessage> frames;
  frames.push_back(phone.expect("clip.image"));
  // Collects every frame after the head until end, whatever their count, since 600000 bytes spans
  // several chunks.
  do frames.push_back(phone.recv());
  while (proto::message_kind(frames.back()) != "end");
  // Replaying the captured frames into the same session makes the engine the receiver, which must
  // rebuild an equal PNG clip.
  for (auto& f : frames) phone.send(f);
  auto clip = h.expect_event<ev::Clip>();
  EXPECT_EQ(clip.content, ClipContent::from_png(png));
}

TEST_F(BroadcastTest, SnippetsGoToOtherPcsOnly) {
  ScriptedPeer& phone = connect("Pixel", "android");
  ScriptedPeer& pc = connect("Desk", "windows");
  ScriptedPeer& pc_app = connect("Desk app", "windows", "quillfen");

  // By the expected JSON the fields map to id, title, text, pinned, created_at, updated_at,
  // version and deleted. The empty deleted_at is left out of the frame.
  Snippet live{"s1", "Title", "body", true, 1, 2, 3, false, std::nullopt};
  send_snippet_to_peers(*h.engine, live);
  WireMessage m = pc.expect("snippet.sync");
  EXPECT_EQ(m.header, json::parse(R"({"snippet":{"created_at":1,"deleted":false,"id":"s1","pinned":true,)"
                                  R"("text":"body","title":"Title","updated_at":2,"version":3},"t":"snippet.sync"})"));

  // A deleted snippet also sends its deleted_at.
  Snippet tomb{"s2", "", "", false, 1, 9, 4, true, 9};
  send_snippet_to_peers(*h.engine, tomb);
  json::Value s = pc.expect("snippet.sync").header["snippet"];
  EXPECT_EQ(s["deleted"], true);
  EXPECT_EQ(s["deleted_at"], 9);

  // Neither the phone nor the app session gets any snippet. The short second wait relies on the
  // first one having already passed.
  phone.expect_silence(300ms);
  pc_app.expect_silence(10ms);
}

// With no session connected both sends do nothing.
TEST_F(BroadcastTest, NoSessionsNothingHappens) {
  send_clip_to_peers(*h.engine, ClipContent::from_text("x"));
  send_snippet_to_peers(*h.engine, Snippet{"s", "", "x", false, 1, 1, 1, false, std::nullopt});
  ScriptedPeer& phone = connect();
  phone.expect_silence(200ms);  // nothing was kept for a later session
}

TEST_F(BroadcastTest, ClosedSessionsAreSkippedQuietly) {
  ScriptedPeer& phone = connect("Pixel");
  ScriptedPeer& pc = connect("Desk", "windows");
  // A sender of a session that has ended in the meantime.
  SessionSender stale = *session_sender(*h.engine, phone.identity().id);
  phone.close();
  h.wait_event<ev::PeerDisconnected>();
  // Sending through the stale sender must leave the live session working, as the clip still
  // reaching pc shows.
  spawn_broadcast(stale, Snippet{"s", "", "x", false, 1, 1, 1, false, std::nullopt});
  send_clip_to_peers(*h.engine, ClipContent::from_text("still"));
  EXPECT_EQ(pc.expect("clip.text").payload.size(), 5u);
}
