// The clip flow between the PC clipboard, the history and the peers: what is
// recorded, written and sent on each road, and what is never echoed.
#include <gtest/gtest.h>

#include "tests/loopback/clip/flow_fixture.hpp"
#include "tests/support/peer/peer_messages.hpp"

using namespace zelto;
using namespace zelto::clip;
using namespace zelto::test;
using namespace std::chrono_literals;

namespace {

class FlowTest : public ClipFlowTest {};

}  // namespace

TEST_F(FlowTest, ALocalCopyGoesToPhonesAndPcsButNotTheCompanionApp) {
  ScriptedPeer& phone = connect("Pixel", "android");
  ScriptedPeer& pc = connect("Desk", "windows");
  ScriptedPeer& app = connect("Browser", "android", "quillfen");

  // on_local_clipboard_change is the road a copy made on this PC takes. The non-ASCII text checks
  // that the payload reaches each peer byte for byte.
  on_local_clipboard_change(*clip, ClipContent::from_text("héllo"));
  for (ScriptedPeer* p : {&phone, &pc}) {
    WireMessage m = p->expect("clip.text");
    EXPECT_EQ(std::string(m.payload.begin(), m.payload.end()), "héllo");
    // The header hash must equal clip_hash of the same content, so a receiver can compare what
    // arrives with a hash it already holds.
    EXPECT_EQ(m.header["hash"], clip_hash(ClipContent::from_text("héllo")));
  }
  const PngBytes png = pattern_png(3, 3);
  on_local_clipboard_change(*clip, ClipContent::from_png(png));
  EXPECT_EQ(next_image(phone), png);
  EXPECT_EQ(next_image(pc), png);
  // This is checked only after both copies, so the silence covers the text and the image alike.
  app.expect_silence(QUIET);

  // The snapshot is newest first: index 0 is the image copied second, and index 1 is the text
  // copied first.
  auto items = history_snapshot(*clip);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].text, "héllo");
  EXPECT_EQ(items[1].from, "pc");
  EXPECT_EQ(items[0].kind, "image");
  // announced goes up once for each recorded copy here, so two copies give 2.
  EXPECT_EQ(announced, 2);
  // fake logs every request made to the clipboard port. An empty log shows that a local copy,
  // which is already on the clipboard, is never written again.
  EXPECT_TRUE(fake->requests().empty());  // a copy is not written back
}

// Each case sets the gate and then makes one copy. History grows by one every time, whatever the
// gate says, but the phone gets the value only when sent is true.
TEST_F(FlowTest, LocalCopiesAreAlwaysRecordedAndSentOnlyWhenTheGateAllows) {
  ScriptedPeer& phone = connect();
  struct Case {
    const char* what;
    bool paused, send_to_phone, sync_text, sync_images;
    ClipContent content;
    bool sent;
  };
  const PngBytes small = pattern_png(2, 2, false, 7);
  // The contents differ from case to case, so none of them repeats the one before. The last image
  // is 20,971,521 bytes, one more than 20 × 1,048,576, and it is expected to be recorded but not
  // sent.
  const std::vector<Case> cases = {
      {"text", false, true, true, true, ClipContent::from_text("t1"), true},
      {"paused", true, true, true, true, ClipContent::from_text("t2"), false},
      {"send_to_phone off", false, false, true, true, ClipContent::from_text("t3"), false},
      {"sync_text off", false, true, false, true, ClipContent::from_text("t4"), false},
      {"image", false, true, true, true, ClipContent::from_png(small), true},
      {"sync_images off", false, true, true, false, ClipContent::from_png(pattern_png(2, 2, false, 8)), false},
      {"image of 20,971,521 bytes", false, true, true, true,
       ClipContent::from_png(pad_png(pattern_png(2, 2, false, 9), 20'971'521)), false},
  };
  std::size_t recorded = 0;
  for (const Case& c : cases) {
    set_gate(c.paused, c.send_to_phone, c.sync_text, c.sync_images);
    wall->advance(1s);
    on_local_clipboard_change(*clip, c.content);
    // recorded goes up once per case, so this fails on the first copy that is not recorded,
    // including the unsent ones.
    EXPECT_EQ(history_snapshot(*clip).size(), ++recorded) << c.what;
    // A local copy is marked "pc" whether or not it was sent.
    EXPECT_EQ(history_snapshot(*clip)[0].from, "pc") << c.what;
    if (!c.sent) {
      // An unsent case must leave the phone quiet for QUIET. A stray message would otherwise be
      // taken as the expected one of a later case.
      phone.expect_silence(QUIET);
    } else if (c.content.is_image()) {
      EXPECT_EQ(next_image(phone), c.content.png) << c.what;
    } else {
      EXPECT_EQ(next_text(phone), c.content.text) << c.what;
    }
  }
}

// A clip from a phone is still dropped when paused or when sync_text is off. Turning send_to_phone
// off does not stop it, because that setting governs only the sending side.
TEST_F(FlowTest, ReceivedClipsPassTheGateWithoutSendToPhone) {
  ScriptedPeer& phone = connect("Pixel", "android");
  ScriptedPeer& pc = connect("Desk", "windows");
  struct Case {
    const char* what;
    bool paused, send_to_phone, sync_text;
    bool applied;
  } cases[] = {
      {"applied", false, true, true, true},
      {"paused: dropped", true, true, true, false},
      {"send_to_phone off: still applied", false, false, true, true},
      {"sync_text off: dropped", false, true, false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    set_gate(c.paused, c.send_to_phone, c.sync_text);
    // n numbers the texts, so no case repeats the previous case's text.
    const std::string text = "from the phone " + std::to_string(++n);
    const std::size_t before = history_snapshot(*clip).size();
    // Both counts are taken first, so a dropped case can show that nothing was recorded or
    // written.
    const std::size_t writes_before = fake->writes().size();
    wall->advance(1s);
    // receive_text has the phone send the text, and its result is handed to apply_received_clip,
    // the road taken by clips from peers.
    apply_received_clip(*clip, receive_text(phone, text));
    if (c.applied) {
      ASSERT_EQ(history_snapshot(*clip).size(), before + 1) << c.what;
      EXPECT_EQ(history_snapshot(*clip)[0].from, "phone") << c.what;
      EXPECT_EQ(written_texts().back(), text) << c.what;
      // last_hash takes the hash of the applied clip. The later tests show that a listener report
      // of that same value is then ignored.
      EXPECT_EQ(clip->last_hash.copy(), clip_hash(ClipContent::from_text(text))) << c.what;
    } else {
      EXPECT_EQ(history_snapshot(*clip).size(), before) << c.what;
      EXPECT_EQ(fake->writes().size(), writes_before) << c.what;
    }
  }
  // A received clip is never passed on, to the sender or to anyone else.
  pc.expect_silence(QUIET);
  // This is checked after every case, so no applied clip went out at any point.
  phone.expect_silence(QUIET);

  // With sync_images off, the image is dropped, and the newest item stays the last text that was
  // applied.
  h.set_settings([](Settings& s) { s.sync_images = false; });
  apply_received_clip(*clip, ClipContent::from_png(pattern_png(2, 2)));
  EXPECT_EQ(history_snapshot(*clip)[0].kind, "text");
}

TEST_F(FlowTest, CopyingTheTextLastReceivedDoesNothing) {
  ScriptedPeer& phone = connect();
  // The received text is written to the clipboard, so last_hash now holds its hash.
  apply_received_clip(*clip, receive_text(phone, "code 4711"));
  ASSERT_EQ(written_texts(), (std::vector<std::string>{"code 4711"}));
  const int before = announced;
  // The listener reports the value (or the user copies it again).
  on_local_clipboard_change(*clip, ClipContent::from_text("code 4711"));
  // texts() lists history texts newest first. Only one entry exists, so the report added nothing.
  EXPECT_EQ(texts(), (std::vector<std::string>{"code 4711"}));
  EXPECT_EQ(announced, before);
  phone.expect_silence(QUIET);
  // The same copy twice in a row adds nothing the second time either.
  on_local_clipboard_change(*clip, ClipContent::from_text("mine"));
  // The second identical copy is neither sent nor recorded: the phone sees "mine" once and history
  // grows by one.
  on_local_clipboard_change(*clip, ClipContent::from_text("mine"));
  EXPECT_EQ(next_text(phone), "mine");
  phone.expect_silence(QUIET);
  EXPECT_EQ(texts(), (std::vector<std::string>{"mine", "code 4711"}));
}

// A recopy keeps the entry's id and hash, moves it to the front, takes the current time, writes it
// to the clipboard, announces it once and sends it.
TEST_F(FlowTest, RecopyingTheThirdItemMovesItToTheFront) {
  ScriptedPeer& phone = connect();
  for (const char* t : {"A", "B", "C"}) {
    wall->advance(1s);
    on_local_clipboard_change(*clip, ClipContent::from_text(t));
    EXPECT_EQ(next_text(phone), t);
  }
  const HistoryItem third = history_snapshot(*clip)[2];
  ASSERT_EQ(third.text, "A");
  // The clock moves a minute, so the new time clearly differs from the entry's first one.
  wall->advance(1min);
  const int before = announced;
  ASSERT_TRUE(recopy_history_item(*clip, third.id));

  auto items = history_snapshot(*clip);
  EXPECT_EQ(texts(), (std::vector<std::string>{"A", "C", "B"}));
  EXPECT_EQ(items[0].id, third.id);
  EXPECT_EQ(items[0].hash, third.hash);
  // at must be the wall clock's reading at the moment of the recopy.
  EXPECT_EQ(items[0].at, wall->unix_millis_or_zero());
  EXPECT_EQ(announced, before + 1);
  // Only "A" was written: the three copies themselves went to the phone but were never written
  // back.
  EXPECT_EQ(written_texts(), (std::vector<std::string>{"A"}));
  EXPECT_EQ(next_text(phone), "A");
  // The file is read back from disk to show that the new order was saved, not only kept in memory.
  HistoryFile saved = parse_history_file(read_file(h.dir / "clip-history" / "history.json"));
  ASSERT_EQ(saved.items.size(), 3u);
  EXPECT_EQ(saved.items[0].id, third.id);

  // The listener's report of the write is not recorded again.
  on_local_clipboard_change(*clip, ClipContent::from_text("A"));
  EXPECT_EQ(history_snapshot(*clip).size(), 3u);
  phone.expect_silence(QUIET);
}

TEST_F(FlowTest, RecopyingAnImageReadsItsFile) {
  ScriptedPeer& phone = connect();
  const PngBytes png = pattern_png(6, 4, true);
  // The received image is recorded first, and the local text then pushes it to index 1.
  apply_received_clip(*clip, ClipContent::from_png(png));
  wall->advance(1s);
  on_local_clipboard_change(*clip, ClipContent::from_text("later"));
  EXPECT_EQ(next_text(phone), "later");
  const HistoryItem image = history_snapshot(*clip)[1];
  ASSERT_TRUE(recopy_history_item(*clip, image.id));
  // The write made from the stored file must equal the PNG that was originally received.
  EXPECT_EQ(fake->writes().back(), ports::ClipWrite::from_png(png));
  EXPECT_EQ(next_image(phone), png);
  EXPECT_EQ(history_snapshot(*clip)[0].id, image.id);

  // Its file deleted by hand: the recopy fails and the list stays as it was.
  std::filesystem::remove(*image.image);
  const auto before = history_snapshot(*clip);
  EXPECT_FALSE(recopy_history_item(*clip, image.id));
  // An id that no entry has also gives false.
  EXPECT_FALSE(recopy_history_item(*clip, 424242));
  // The whole snapshot is compared, so neither failure may reorder or change any entry.
  EXPECT_EQ(history_snapshot(*clip), before);
}

TEST_F(FlowTest, RelayTextsAreWrittenAndRecordedButNeverSent) {
  ScriptedPeer& phone = connect();
  pause_for(10min);  // the pause does not apply to relay texts
  apply_remote_clip_text(*clip, "from the cloud");
  EXPECT_EQ(written_texts(), (std::vector<std::string>{"from the cloud"}));
  auto items = history_snapshot(*clip);
  ASSERT_EQ(items.size(), 1u);
  // A relay text is recorded as coming from "phone", like a clip received from a peer.
  EXPECT_EQ(items[0].from, "phone");
  phone.expect_silence(QUIET);
  // The same text again: nothing.
  apply_remote_clip_text(*clip, "from the cloud");
  // Still one request: the same text a second time is not written again and adds no entry.
  EXPECT_EQ(fake->requests().size(), 1u);
  EXPECT_EQ(history_snapshot(*clip).size(), 1u);
}

// copy_text is the road for a value the program itself puts on the clipboard. It is written,
// recorded as "pc" and sent.
TEST_F(FlowTest, CopyTextWritesRecordsAndSends) {
  ScriptedPeer& phone = connect();
  copy_text(*clip, "snippet body");
  EXPECT_EQ(written_texts(), (std::vector<std::string>{"snippet body"}));
  EXPECT_EQ(texts(), (std::vector<std::string>{"snippet body"}));
  EXPECT_EQ(history_snapshot(*clip)[0].from, "pc");
  EXPECT_EQ(next_text(phone), "snippet body");
  // Its echo from the listener is ignored.
  on_local_clipboard_change(*clip, ClipContent::from_text("snippet body"));
  phone.expect_silence(QUIET);

  // Without a listener (no display) the value is still recorded and sent.
  clip->clipboard.set(std::nullopt);
  wall->advance(1s);
  copy_text(*clip, "123456");
  // The request count stays at 1 because nothing can be written, yet history and the phone still
  // get the value.
  EXPECT_EQ(fake->requests().size(), 1u);
  EXPECT_EQ(texts(), (std::vector<std::string>{"123456", "snippet body"}));
  EXPECT_EQ(next_text(phone), "123456");
  // With no clipboard, write_clipboard_value returns 0.
  EXPECT_EQ(write_clipboard_value(*clip, ClipContent::from_text("x")), 0u);
}

TEST_F(FlowTest, ListenerReportsAreHandledInOrderOffItsThread) {
  ScriptedPeer& phone = connect();
  for (int i = 1; i <= 6; ++i) {
    wall->advance(1ms);
    // fake->copy reports a copy the way the clipboard listener does. The handling runs elsewhere,
    // which is why the test waits below.
    fake->copy(ClipContent::from_text("copy " + std::to_string(i)));
  }
  // wait_until polls until six entries exist and gives false on timeout, which stops the test.
  ASSERT_TRUE(wait_until([&] { return history_snapshot(*clip).size() == 6; }));
  EXPECT_EQ(texts(), (std::vector<std::string>{"copy 6", "copy 5", "copy 4", "copy 3", "copy 2", "copy 1"}));
  // History is newest first, while the wire carries the copies oldest first, which shows the
  // reports were handled in the order given.
  for (int i = 1; i <= 6; ++i) EXPECT_EQ(next_text(phone), "copy " + std::to_string(i));

  // Reports that come after the clip state is gone are dropped.
  auto other = std::make_shared<ClipSync>(h.engine, h.dir / "other-history", nullptr);
  // The callback is built from other, which is then reset before the callback runs. The late
  // report must be dropped, so nothing reaches the phone.
  ports::ClipChange callback = clipboard_change_callback(other, h.runtime.pool_executor());
  other.reset();
  callback(ClipContent::from_text("late"));
  phone.expect_silence(QUIET);
}

// A phone image over 2,000,000 pixels is scaled down only for the clipboard write. History keeps
// the received bytes and their hash.
TEST_F(FlowTest, APhoneImageIsFittedForTheClipboardOnly) {
  // A smooth 4000 x 3000 picture that compresses well stays under the sync limit.
  PngBytes rows(std::size_t{4000} * 3000 * 3);
  for (std::size_t y = 0; y < 3000; ++y)
    for (std::size_t x = 0; x < 4000; ++x) {
      std::uint8_t* p = &rows[(y * 4000 + x) * 3];
      // Red steps every 16 columns and green every 12 rows, each topping out at 249. The smooth
      // gradients compress well.
      p[0] = static_cast<std::uint8_t>(x / 16);
      p[1] = static_cast<std::uint8_t>(y / 12);
      p[2] = 90;
    }
  const PngBytes big = build_png(4000, 3000, 8, RGB, rows);
  // The image must stay within MAX_SYNC_IMAGE_BYTES for the test to reach the fitting step at all.
  ASSERT_LE(big.size(), MAX_SYNC_IMAGE_BYTES);

  h.set_settings([](Settings& s) { s.fit_clipboard_history = true; });
  apply_received_clip(*clip, ClipContent::from_png(big));
  ASSERT_EQ(fake->writes().size(), 1u);
  const PngBytes written = fake->writes()[0].png;
  // 1632 × 1224 = 1,997,568 pixels, which is under 2,000,000, and 1632/1224 keeps the 4:3 shape.
  EXPECT_EQ(png_dimensions(written), std::make_pair(1632u, 1224u));
  const HistoryItem item = history_snapshot(*clip)[0];
  // The file is compared as a whole string: it holds the received PNG, not the fitted one.
  EXPECT_TRUE(read_file(*item.image) == std::string(big.begin(), big.end()));  // unchanged, byte for byte
  EXPECT_EQ(item.hash, clip_hash(ClipContent::from_png(big)));
  // last_hash is the received content's hash, not the hash of the fitted write.
  EXPECT_EQ(clip->last_hash.copy(), item.hash);

  // Exactly 2,000,000 pixels: written as received.
  const PngBytes budget = pattern_png(2000, 1000, false, 3);
  apply_received_clip(*clip, ClipContent::from_png(budget));
  EXPECT_TRUE(fake->writes().back().png == budget);

  // With fitting off, the large image goes to the clipboard as received.
  h.set_settings([](Settings& s) { s.fit_clipboard_history = false; });
  apply_received_clip(*clip, ClipContent::from_png(big));
  EXPECT_TRUE(fake->writes().back().png == big);
}

TEST_F(FlowTest, APngBombFromAPhoneIsNeitherRecordedNorWritten) {
  ScriptedPeer& phone = connect();
  h.set_settings([](Settings& s) { s.fit_clipboard_history = true; });
  // The PNG declares 100000 × 100000 pixels, which is 10^10, and the engine still passes it on as
  // an image event.
  send_image(phone, declared_only_png(100000, 100000));
  // wait_event takes the Clip event the engine raised for that image.
  ClipContent bomb = h.wait_event<ev::Clip>().content;
  ASSERT_TRUE(bomb.is_image());
  apply_received_clip(*clip, bomb);
  EXPECT_TRUE(history_snapshot(*clip).empty());
  EXPECT_TRUE(fake->writes().empty());
  // No announcement either, so nothing in the clip state changed.
  EXPECT_EQ(announced, 0);
  // sync checks that the peer link still answers after the bad image.
  sync(phone);  // the engine still answers
  // And the next clip is applied as usual.
  apply_received_clip(*clip, receive_text(phone, "after"));
  EXPECT_EQ(written_texts(), (std::vector<std::string>{"after"}));
}
