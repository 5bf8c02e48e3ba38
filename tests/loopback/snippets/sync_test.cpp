// Snippets between this PC, its pages and scripted peers over 127.0.0.1: two
// other PCs, a phone and the file-browsing companion app. Local saves and
// deletions go to the PCs only, received records are merged and forwarded to
// the other PCs, and a PC that connects gets every record, oldest first.
#include <gtest/gtest.h>

#include <mutex>

#include "core/json/writer.hpp"
#include "core/snippet_sync/commands.hpp"
#include "tests/loopback/engine/transfer_fixture.hpp"
#include "tests/support/peer/peer_messages.hpp"

using namespace zelto;
using namespace zelto::test;
using namespace zelto::snippets;

namespace {

// Base clock in milliseconds. Every timestamp the store writes comes from `now`, which starts
// here, so a save with no time advance carries created_at and updated_at of 1700000000000.
constexpr std::uint64_t T0 = 1'700'000'000'000;

// Each test gets a fresh store in its own temp directory whose clock reads `now`, plus hooks that
// only record what they are given: event names, clipboard text, upload spawns and log lines. The
// snippet commands and the forwarder are then driven directly, and the test checks the peers, the
// store and these records.
class SnippetSyncTest : public TransferTest {
 protected:
  SnippetSyncTest() {
    // The clock lambda reads `now` on every call, so a test moves time forward with `now += n`
    // between operations and can predict each stored timestamp.
    store = open_snippet_store(store_dir.path(), [this] { return now.load(); });
    // Every emitted event must carry an empty object as its payload. Only the event name is kept,
    // so take_emitted can be compared with name lists such as BOTH_EVENTS.
    hooks.emit = [this](const std::string& event, const json::Value& payload) {
      // The same mutex guards all four records, and take_emitted reads under it.
      std::lock_guard lock(mutex);
      EXPECT_EQ(payload, json::Value::object());
      emitted.push_back(event);
    };
    hooks.copy_text = [this](const std::string& text) {
      std::lock_guard lock(mutex);
      clipboard.push_back(text);
    };
    // Counts spawn requests only. The tests expect it to rise once per local save or delete, and
    // never for refused commands or records received from a PC.
    hooks.spawn_snippet_upload = [this] {
      std::lock_guard lock(mutex);
      ++uploads;
    };
    hooks.log = [this](std::string_view line) {
      std::lock_guard lock(mutex);
      logged.emplace_back(line);
    };
  }

  // Two PCs, a phone and the companion app (a PC record with `app`).
  void connect_all() {
    pc_a = &connect("Desk A", "windows");
    pc_b = &connect("Desk B", "windows");
    phone = &connect("Pixel", "android");
    app = &connect("Browser", "windows", "quillfen");
  }

  // Nobody but the PCs named got anything (pings prove the rest was handled).
  void expect_quiet(std::initializer_list<ScriptedPeer*> peers) {
    for (ScriptedPeer* p : peers) {
      // Each listed peer must stay silent for 150 ms in turn, so checking four peers takes about
      // 600 ms.
      p->expect_silence(std::chrono::milliseconds(150));
    }
  }

  // The forwarder's handling of the next SnippetSync event.
  void forward_next() { forward_snippet_sync(*store, *h.engine, hooks, h.wait_event<ev::SnippetSync>()); }

  // Swaps the list out, so each check sees only the events since the previous call.
  std::vector<std::string> take_emitted() {
    std::lock_guard lock(mutex);
    return std::exchange(emitted, {});
  }

  TempDir store_dir;
  // Atomic because the store's clock lambda reads it through `this` while the test body changes
  // it.
  std::atomic<std::uint64_t> now{T0};
  std::shared_ptr<SnippetStore> store;
  SnippetHooks hooks;
  std::mutex mutex;
  std::vector<std::string> emitted, clipboard, logged;
  int uploads = 0;
  // Set only by connect_all. Tests that connect their own peers leave these null.
  ScriptedPeer *pc_a = nullptr, *pc_b = nullptr, *phone = nullptr, *app = nullptr;
};

// The change events in the order they are emitted. Vector equality also checks that order.
const std::vector<std::string> BOTH_EVENTS{"snippetsChanged", "clipHistory"};

// The whole header a PC should receive for `s`, so comparing against it checks the message type
// and every record field at once.
json::Value wire(const Snippet& s) { return json::Value{{"t", "snippet.sync"}, {"snippet", snippet_to_value(s)}}; }

}  // namespace

TEST_F(SnippetSyncTest, SaveReachesThePcsOnly) {
  connect_all();
  json::Ordered saved = snippet_save(*store, *h.engine, hooks, std::nullopt, "", "mail@example.com", true);
  // The id is generated by the store, so the expected strings below splice it in rather than
  // fixing it.
  const std::string id = saved["id"];
  // The page gets the nine keys in declaration order.
  EXPECT_EQ(json::to_compact(saved), R"({"id":")" + id +
                                         R"(","title":"mail@example.com","text":"mail@example.com","pinned":true,)"
                                         R"("created_at":1700000000000,"updated_at":1700000000000,"version":1,)"
                                         R"("deleted":false,"deleted_at":null})");
  // The PCs get the wire form: sorted keys, no deleted_at.
  const std::string expected = R"({"snippet":{"created_at":1700000000000,"deleted":false,"id":")" + id +
                               R"(","pinned":true,"text":"mail@example.com","title":"mail@example.com",)"
                               R"("updated_at":1700000000000,"version":1},"t":"snippet.sync"})";
  EXPECT_EQ(json::to_compact(pc_a->expect("snippet.sync").header), expected);
  EXPECT_EQ(json::to_compact(pc_b->expect("snippet.sync").header), expected);
  expect_quiet({phone, app});
  EXPECT_EQ(take_emitted(), BOTH_EVENTS);
  // One upload for the one accepted save.
  EXPECT_EQ(uploads, 1);

  // A refused save sends, uploads and emits nothing.
  EXPECT_THROW(snippet_save(*store, *h.engine, hooks, std::nullopt, "", "  ", false), Error);
  // Saving under an id the store does not hold is refused, rather than creating a record with that
  // id.
  EXPECT_THROW(snippet_save(*store, *h.engine, hooks, "missing", "", "x", false), Error);
  expect_quiet({pc_a, pc_b});
  EXPECT_TRUE(take_emitted().empty());
  EXPECT_EQ(uploads, 1);
}

TEST_F(SnippetSyncTest, ListGivesLiveRecordsInDisplayOrder) {
  snippet_save(*store, *h.engine, hooks, std::nullopt, "a", "a", false);
  // Each 5 ms step gives the next record a later timestamp, so the order below depends on time and
  // not on insertion alone.
  now += 5;
  json::Ordered b = snippet_save(*store, *h.engine, hooks, std::nullopt, "b", "b", false);
  now += 5;
  json::Ordered c = snippet_save(*store, *h.engine, hooks, std::nullopt, "c", "c", false);
  now += 5;
  json::Ordered pinned = snippet_save(*store, *h.engine, hooks, std::nullopt, "p", "p", true);
  // The deleted record drops out of the list, leaving three of the four saves.
  snippet_delete(*store, *h.engine, hooks, c["id"]);
  json::Ordered list = snippet_list(*store);
  ASSERT_EQ(list.size(), 3u);
  // Pinned records come first. Among the unpinned ones, the newer `b` comes before `a`.
  EXPECT_EQ(list[0], pinned);
  EXPECT_EQ(list[1], b);
  EXPECT_EQ(list[2]["title"], "a");
  EXPECT_EQ(list[2].begin().key(), "id");  // record order, not sorted keys
}

TEST_F(SnippetSyncTest, DeletingTwice) {
  connect_all();
  json::Ordered saved = snippet_save(*store, *h.engine, hooks, std::nullopt, "T", "body", false);
  const std::string id = saved["id"];
  pc_a->expect("snippet.sync");
  pc_b->expect("snippet.sync");
  take_emitted();

  // Deleting at T0 + 1000 makes that value the tombstone's deleted_at.
  now += 1000;
  EXPECT_TRUE(snippet_delete(*store, *h.engine, hooks, id));
  for (ScriptedPeer* pc : {pc_a, pc_b}) {
    json::Value s = pc->expect("snippet.sync").header["snippet"];
    EXPECT_EQ(s["id"], id);
    EXPECT_EQ(s["deleted"], true);
    EXPECT_EQ(s["deleted_at"], T0 + 1000);
    // A delete bumps the version from 1 to 2, so a PC holding version 1 takes the tombstone as
    // newer.
    EXPECT_EQ(s["version"], 2);
  }
  EXPECT_EQ(take_emitted(), BOTH_EVENTS);
  // Two uploads in total: one for the save and one for the delete.
  EXPECT_EQ(uploads, 2);

  // A second delete of the same id finds no live record. It returns false and sends, emits and
  // uploads nothing.
  EXPECT_FALSE(snippet_delete(*store, *h.engine, hooks, id));
  EXPECT_TRUE(take_emitted().empty());
  EXPECT_EQ(uploads, 2);
  expect_quiet({pc_a, pc_b, phone, app});
}

TEST_F(SnippetSyncTest, ActivationCopiesTheRenderedTextOfALiveSnippet) {
  json::Ordered saved = snippet_save(*store, *h.engine, hooks, std::nullopt, "", "today {{date}}", false);
  const std::string id = saved["id"];
  // The clipboard gets the rendered text the caller passes in, not the stored template with
  // `{{date}}`.
  snippet_activate(*store, hooks, id, "today 2025-01-05");
  EXPECT_EQ(clipboard, std::vector<std::string>{"today 2025-01-05"});

  snippet_delete(*store, *h.engine, hooks, id);
  try {
    snippet_activate(*store, hooks, id, "today 2025-01-06");
    ADD_FAILURE() << "activation of a deleted snippet succeeded";
  } catch (const Error& e) {
    // A tombstone is not activatable, and the error carries this fixed user-facing text.
    EXPECT_STREQ(e.what(), "这个常用片段已经不存在");
  }
  // An id that was never stored is also refused, and neither failure touches the clipboard.
  EXPECT_THROW(snippet_activate(*store, hooks, "never", "x"), Error);
  EXPECT_EQ(clipboard, std::vector<std::string>{"today 2025-01-05"});  // unchanged
}

TEST_F(SnippetSyncTest, MergeFromOnePcIsForwardedToTheOthers) {
  connect_all();
  // Fields in the order the page output lists them: id, title, text, pinned, created_at,
  // updated_at, version, deleted, deleted_at. The times lie before T0, so the clock does not clamp
  // them.
  Snippet remote{"remote-1", "From A", "text from A", false, T0 - 10, T0 - 5, 3, false, std::nullopt};
  pc_a->send(wire(remote));
  forward_next();
  // The merged record goes to the other PC unchanged and is not echoed to its sender.
  EXPECT_EQ(pc_b->expect("snippet.sync").header, wire(remote));
  expect_quiet({pc_a, phone, app});
  EXPECT_EQ(take_emitted(), BOTH_EVENTS);
  EXPECT_EQ(find_snippet(*store, "remote-1"), remote);
  EXPECT_EQ(uploads, 0);  // received records are not uploaded from here

  // The same record again changes nothing: no forward, no events.
  pc_b->send(wire(remote));
  // An identical version 3 adds nothing, so nothing is forwarded, not even to A.
  forward_next();
  expect_quiet({pc_a, pc_b});
  EXPECT_TRUE(take_emitted().empty());

  // A newer version from B goes to A only.
  Snippet newer = remote;
  // Version 4 beats the stored 3, so the store takes the new text and forwards it to every PC
  // except the sender B.
  newer.version = 4;
  newer.text = "edited on B";
  pc_b->send(wire(newer));
  forward_next();
  EXPECT_EQ(pc_a->expect("snippet.sync").header, wire(newer));
  expect_quiet({pc_b, phone, app});
  EXPECT_EQ(take_emitted(), BOTH_EVENTS);
}

TEST_F(SnippetSyncTest, ATooLongReceivedSnippetIsRefusedQuietly) {
  connect_all();
  std::string long_text;
  // 20001 copies of a three-byte UTF-8 character.
  for (int i = 0; i < 20001; ++i) long_text += "中";
  pc_a->send(wire(Snippet{"long", "t", long_text, false, 1, T0, 1, false, std::nullopt}));
  forward_next();
  std::string cn7000;
  // 7000 such characters make 21000 bytes, yet this record is accepted below. Whatever limit
  // refused the 20001-character text, it does not reject this one.
  for (int i = 0; i < 7000; ++i) cn7000 += "中";
  pc_a->send(wire(Snippet{"cn7000", "t", cn7000, false, 1, T0, 1, false, std::nullopt}));
  forward_next();
  // Only cn7000 reaches B. The refused record is neither stored nor forwarded, and it logs no
  // error the test checks.
  EXPECT_EQ(pc_b->expect("snippet.sync").header["snippet"]["id"], "cn7000");
  expect_quiet({pc_b});
  EXPECT_EQ(find_snippet(*store, "long"), std::nullopt);
  EXPECT_EQ(find_snippet(*store, "cn7000")->text, cn7000);
}

TEST_F(SnippetSyncTest, AFailedMergeWriteIsLoggedAndGoesNowhere) {
  connect_all();
  // A directory sitting where the store writes its temporary file makes the merge's file write
  // fail.
  std::filesystem::create_directory(store_dir.path() / "snippets" / "snippets.json.tmp");
  pc_a->send(wire(Snippet{"r", "t", "x", false, 1, T0, 1, false, std::nullopt}));
  forward_next();
  // Exactly one log line, starting with the merge-failure prefix and naming the temporary path and
  // the OS error.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].rfind("[snippet] merge failed: write ", 0), 0u) << logged[0];
  EXPECT_NE(logged[0].find("snippets.json.tmp: Is a directory (os error 21)"), std::string::npos) << logged[0];
  // A record that could not be written is forwarded to no one and emits no events.
  expect_quiet({pc_a, pc_b, phone, app});
  EXPECT_TRUE(take_emitted().empty());
}

TEST_F(SnippetSyncTest, AConnectingPcGetsEveryRecordOldestFirst) {
  json::Ordered older = snippet_save(*store, *h.engine, hooks, std::nullopt, "", "kept", false);
  now += 10;
  // Saved at T0 + 10, deleted at T0 + 20 below, and still sent as a tombstone afterwards.
  json::Ordered gone = snippet_save(*store, *h.engine, hooks, std::nullopt, "", "deleted", true);
  now += 10;
  ASSERT_TRUE(snippet_delete(*store, *h.engine, hooks, gone["id"]));
  now += 10;
  json::Ordered newest = snippet_save(*store, *h.engine, hooks, std::nullopt, "", "newest", false);

  ScriptedPeer& pc = connect("Desk A", "windows");
  ScriptedPeer& ph = connect("Pixel", "android");
  ScriptedPeer& browser = connect("Browser", "windows", "quillfen");
  // The push is made for all three peers, but only the PC receives anything. The phone and the app
  // stay quiet.
  for (ScriptedPeer* p : {&pc, &ph, &browser}) push_snippets_to_peer(*store, *h.engine, p->identity().id);

  std::vector<json::Value> got;
  // Three records, tombstone included, in creation order T0, T0 + 10, T0 + 30.
  for (int i = 0; i < 3; ++i) got.push_back(pc.expect("snippet.sync").header["snippet"]);
  EXPECT_EQ(got[0]["id"], older["id"]);
  EXPECT_EQ(got[1]["id"], gone["id"]);
  EXPECT_EQ(got[1]["deleted"], true);
  EXPECT_EQ(got[1]["deleted_at"], T0 + 20);
  EXPECT_EQ(got[2]["id"], newest["id"]);
  expect_quiet({&pc, &ph, &browser});

  // The same PC reconnecting gets its tombstone again.
  pc.close();
  // Waiting for the disconnect before reconnecting ensures the engine has dropped the old session.
  // The push below then goes to the new one.
  h.wait_event<ev::PeerDisconnected>();
  pc.connect(h.port());
  pc.client_handshake();
  h.wait_event<ev::PeerConnected>();
  // The store keeps tombstones, so a reconnecting PC is sent the deleted record again between the
  // two live ones.
  push_snippets_to_peer(*store, *h.engine, pc.identity().id);
  EXPECT_EQ(pc.expect("snippet.sync").header["snippet"]["id"], older["id"]);
  EXPECT_EQ(pc.expect("snippet.sync").header["snippet"]["deleted"], true);
  EXPECT_EQ(pc.expect("snippet.sync").header["snippet"]["id"], newest["id"]);
}

TEST_F(SnippetSyncTest, OnlyOtherPcsMaySendSnippets) {
  connect_all();
  const Snippet s{"from-anyone", "t", "x", false, 1, T0, 1, false, std::nullopt};
  // Each device's snippet, then a clip text as a marker: the engine reports
  // events in the order it takes the messages.
  for (ScriptedPeer* p : {phone, app, pc_a}) {
    p->send(wire(s));
    // A clip message after each snippet marks where that peer's messages were taken, since events
    // come in the order the engine handles them.
    p->send(clip_text_message("marker from " + p->identity().name, "m1"));
    // Waits until the peer's earlier messages have been handled before the next peer sends, which
    // fixes the order across peers.
    sync(*p);
  }
  std::vector<std::string> got;
  // Drains events until 500 ms pass with none.
  while (auto e = h.next_event(std::chrono::milliseconds(500))) {
    if (auto* clip = std::get_if<ev::Clip>(&*e)) got.push_back("clip " + clip->content.text);
    if (auto* sync = std::get_if<ev::SnippetSync>(&*e)) got.push_back("snippet from " + sync->peer);
  }
  // The phone's and the app's snippets raise no SnippetSync event, only their markers. The PC's
  // snippet comes before its marker. Sync events name the peer by id, clips by their text.
  EXPECT_EQ(got, (std::vector<std::string>{"clip marker from Pixel", "clip marker from Browser",
                                           "snippet from " + pc_a->identity().id, "clip marker from Desk A"}));
}

TEST_F(SnippetSyncTest, AHostilePcCannotWipeOrPinTheUsersSnippets) {
  std::vector<std::string> mine;
  for (const char* text : {"home address", "work mail", "phone number"}) {
    // Three user snippets, each at version 1, 10 ms apart.
    mine.push_back(snippet_save(*store, *h.engine, hooks, std::nullopt, "", text, false)["id"]);
    now += 10;
  }
  ScriptedPeer& evil = connect("Evil", "windows");
  // About ten years ahead: 3650 days of 86,400,000 ms.
  const std::uint64_t future = T0 + 3650ull * 86'400'000;
  std::size_t sent = 0;
  for (int i = 0; i < 3000; ++i, ++sent) {
    // 3000 tombstones dated in the future under new ids.
    evil.send(wire(Snippet{"gone" + std::to_string(i), "t", "x", false, future, future, 1, true, future}));
  }
  for (int i = 0; i < 3000; ++i, ++sent) {
    // 3000 pinned live records dated in the future, also under new ids.
    evil.send(wire(Snippet{"pin" + std::to_string(i), "pinned", "spam", true, future, future, 1, false, std::nullopt}));
  }
  // And an attempt to take one of the user's snippets beyond every later edit.
  evil.send(wire(Snippet{mine[0], "t", "x", false, T0, T0, std::uint64_t(1) << 53, true, T0}));
  ++sent;
  // One forward_next per message sent, 6001 in all, so every record has been through the merge
  // before the checks.
  for (std::size_t i = 0; i < sent; ++i) forward_next();

  auto check_mine = [&](const SnippetStore& s, const char* where) {
    for (std::size_t i = 0; i < mine.size(); ++i) {
      std::optional<Snippet> got = find_snippet(s, mine[i]);
      ASSERT_TRUE(got) << where << ": " << i;
      // The user's records still hold version 1, so none of the received records replaced them.
      EXPECT_EQ(got->version, 1u) << where;
    }
    auto all = list_snippets(s);
    // The store never holds more than MAX_SNIPPETS records, however many arrive.
    EXPECT_LE(all.size(), MAX_SNIPPETS) << where;
    // No stored time may lie beyond the local clock.
    for (const Snippet& r : all) EXPECT_LE(r.updated_at, now.load()) << where << ": " << r.id;
  };
  check_mine(*store, "in memory");
  std::optional<std::vector<Snippet>> on_disk = parse_snippet_file(read_file(store_dir / "snippets" / "snippets.json"));
  ASSERT_TRUE(on_disk);
  for (const std::string& id : mine) {
    // Each user snippet appears once in the file, and not as a tombstone.
    EXPECT_EQ(std::count_if(on_disk->begin(), on_disk->end(), [&](const Snippet& r) { return r.id == id && !r.deleted; }),
              1)
        << id;
  }

  // A restart reads the file back: the user's snippets are listed, and a new one can be saved.
  store.reset();
  store = open_snippet_store(store_dir.path(), [this] { return now.load(); });
  check_mine(*store, "after a restart");
  json::Ordered added = snippet_save(*store, *h.engine, hooks, std::nullopt, "", "saved after the flood", false);
  // Reopening after the save checks that the rewritten file still keeps the user's three records.
  store = open_snippet_store(store_dir.path(), [this] { return now.load(); });
  check_mine(*store, "after the next save");
  EXPECT_TRUE(find_snippet(*store, added["id"]));
}

TEST_F(SnippetSyncTest, ARecordFromTheFutureIsPassedOnAsStored) {
  connect_all();
  // One day ahead of the local clock.
  const std::uint64_t later = T0 + 86'400'000;
  pc_a->send(wire(Snippet{"ahead", "t", "x", false, later, later, 2, true, later}));
  forward_next();
  // Stored with every time replaced by the local clock value T0. The version and the deleted flag
  // are kept as sent.
  const Snippet stored{"ahead", "t", "x", false, T0, T0, 2, true, T0};
  EXPECT_EQ(list_snippets(*store), std::vector<Snippet>{stored});
  // The other PC gets the stored form with the clamped times, not the record as received.
  EXPECT_EQ(pc_b->expect("snippet.sync").header, wire(stored));
}
