/*
 * Checks how engine events become JSON. Each serializable event becomes an object whose keys come
 * out sorted. A "type" key carries the variant's lower-camel-case tag, and optional fields left
 * empty are written as explicit nulls, not dropped. Clip and SnippetSync have no JSON form: the
 * throwing converter raises an Error naming the variant, the or-null converter gives null, and
 * event_type still names the variant.
 */
#include "core/engine/event.hpp"

#include <gtest/gtest.h>

#include "core/json/writer.hpp"

using namespace zelto;

TEST(EventJson, SortedKeysTypeTagAndNulls) {
  // Each case pairs an event with its exact compact text. This pins the sorted key order, the null
  // fields and the non-ASCII reasons, which the expected text holds as raw characters and not as
  // escapes.
  struct Case {
    Event event;
    // Constructors given fewer arguments show the defaults. Paired and PairFailed without a
    // request number give "req":null. FileFailed without its last flag gives "incoming":false.
    std::string json;
  } cases[] = {
      {ev::PeerConnected{"p", "Phone", "10.0.0.2"}, R"({"addr":"10.0.0.2","id":"p","name":"Phone","type":"peerConnected"})"},
      {ev::PeerDisconnected{"p"}, R"({"id":"p","type":"peerDisconnected"})"},
      {ev::PairRequest{7, "Phone", "android", "004096"},
       R"({"code":"004096","name":"Phone","platform":"android","req":7,"type":"pairRequest"})"},
      {ev::Paired{"p", "Phone"}, R"({"id":"p","name":"Phone","req":null,"type":"paired"})"},
      {ev::Paired{"p", "Phone", 7}, R"({"id":"p","name":"Phone","req":7,"type":"paired"})"},
      {ev::PairFailed{"二维码无效或已过期"}, R"({"reason":"二维码无效或已过期","req":null,"type":"pairFailed"})"},
      {ev::PairFailed{"对方已取消配对", 7}, R"({"reason":"对方已取消配对","req":7,"type":"pairFailed"})"},
      {ev::FileProgress{"t", "a.txt", 5, 10, true},
       R"({"done":5,"id":"t","incoming":true,"name":"a.txt","total":10,"type":"fileProgress"})"},
      {ev::FileDone{"t", "a.txt", std::nullopt, false}, R"({"id":"t","incoming":false,"name":"a.txt","path":null,"type":"fileDone"})"},
      {ev::FileDone{"t", "a.txt", "/d/a.txt", true}, R"({"id":"t","incoming":true,"name":"a.txt","path":"/d/a.txt","type":"fileDone"})"},
      {ev::FileFailed{"t", "a.txt", "对方拒绝"}, R"({"id":"t","incoming":false,"name":"a.txt","reason":"对方拒绝","type":"fileFailed"})"},
      {ev::FileFailed{"t", "a.txt", "连接断开", true},
       R"({"id":"t","incoming":true,"name":"a.txt","reason":"连接断开","type":"fileFailed"})"},
      {ev::AdbWake{"p", "Phone", "10.0.0.2:0"}, R"({"addr":"10.0.0.2:0","id":"p","name":"Phone","type":"adbWake"})"},
      {ev::KeyMismatch{"p", "Phone"}, R"({"id":"p","name":"Phone","type":"keyMismatch"})"},
      {ev::AdbPairHint{"svc", "10.0.0.2", 37123, std::nullopt},
       R"({"connect_port":null,"ip":"10.0.0.2","name":"svc","pair_port":37123,"type":"adbPairHint"})"},
      {ev::AdbPairHint{"svc", "10.0.0.2", 37123, 40000},
       R"({"connect_port":40000,"ip":"10.0.0.2","name":"svc","pair_port":37123,"type":"adbPairHint"})"},
      {ev::OpenUrl{"p", "http://"}, R"({"from":"p","type":"openUrl","url":"http://"})"},
      {ev::Sms{"p", std::nullopt, std::nullopt, "123456", std::nullopt},
       R"({"body":null,"code":"123456","from":null,"peer":"p","source":null,"type":"sms"})"},
      {ev::PhoneNotification{"p", "com.a", "A", "Hi", "Body"},
       R"({"app":"A","peer":"p","pkg":"com.a","text":"Body","title":"Hi","type":"phoneNotification"})"},
  };
  // Compared as whole strings, so an extra key, a dropped null or a different key order all fail
  // the case.
  for (const auto& c : cases) EXPECT_EQ(json::to_compact(event_to_json(c.event)), c.json);
}

TEST(EventJson, ClipAndSnippetSyncHaveNoJsonForm) {
  Event clip = ev::Clip{ClipContent::from_text("x"), "p"};
  Event snip = ev::SnippetSync{Snippet{}, "p"};
  try {
    event_to_json(clip);
    // Reached only if event_to_json returns normally, so the test fails unless Clip makes it
    // throw.
    FAIL();
  } catch (const Error& e) {
    // The message names the variant in the "Event::Clip" form. The SnippetSync check below expects
    // the same wording.
    EXPECT_STREQ(e.what(), "the enum variant Event::Clip cannot be serialized");
  }
  try {
    event_to_json(snip);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "the enum variant Event::SnippetSync cannot be serialized");
  }
  // The or-null form returns a null value for both unserializable variants instead of throwing, so
  // callers can skip them without a try block.
  EXPECT_TRUE(event_to_json_or_null(snip).is_null());
  EXPECT_TRUE(event_to_json_or_null(clip).is_null());
  // event_type gives the bare variant name, "Clip", even for a variant that has no JSON form.
  EXPECT_EQ(event_type(clip), "Clip");
}
