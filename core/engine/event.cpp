/*
 * Turns engine events into JSON objects for the pages. A name table, indexed by the variant's
 * alternative index, gives each event's "type", and the ToJson visitor writes that alternative's
 * fields into the object. Clip and SnippetSync have no JSON form: event_to_json throws for them,
 * and event_to_json_or_null returns null instead.
 */
#include "core/engine/event.hpp"

#include "core/util/error.hpp"

namespace zelto {

namespace {

// The order must follow the Event variant's alternatives, because event_type indexes this array by
// e.index(). For example, index 5 is ev::Clip and gives "Clip". The static_assert below catches a
// difference in count only, not two names swapped.
constexpr std::string_view TYPE_NAMES[] = {
    "peerConnected", "peerDisconnected", "pairRequest", "paired",   "pairFailed", "Clip",
    "SnippetSync",   "fileProgress",     "fileDone",    "fileFailed", "adbWake",  "keyMismatch",
    "adbPairHint",   "openUrl",          "sms",         "phoneNotification",
};
static_assert(std::size(TYPE_NAMES) == std::variant_size_v<Event>);

// An absent optional still writes its key, with null as the value.
template <class T>
json::Value opt(const std::optional<T>& v) {
  return v ? json::Value(*v) : json::Value(nullptr);
}

// Writes into the object that event_to_json created. Each overload adds the fields of one
// alternative.
struct ToJson {
  json::Value& o;
  void operator()(const ev::PeerConnected& e) {
    o["id"] = e.id;
    o["name"] = e.name;
    o["addr"] = e.addr;
  }
  void operator()(const ev::PeerDisconnected& e) { o["id"] = e.id; }
  void operator()(const ev::PairRequest& e) {
    o["req"] = e.req;
    o["name"] = e.name;
    o["platform"] = e.platform;
    o["code"] = e.code;
  }
  void operator()(const ev::Paired& e) {
    o["id"] = e.id;
    o["name"] = e.name;
    o["req"] = opt(e.req);
  }
  void operator()(const ev::PairFailed& e) {
    o["reason"] = e.reason;
    o["req"] = opt(e.req);
  }
  void operator()(const ev::Clip&) { throw Error("the enum variant Event::Clip cannot be serialized"); }
  void operator()(const ev::SnippetSync&) {
    throw Error("the enum variant Event::SnippetSync cannot be serialized");
  }
  void operator()(const ev::FileProgress& e) {
    o["id"] = e.id;
    o["name"] = e.name;
    o["done"] = e.done;
    o["total"] = e.total;
    o["incoming"] = e.incoming;
  }
  void operator()(const ev::FileDone& e) {
    o["id"] = e.id;
    o["name"] = e.name;
    o["path"] = opt(e.path);
    o["incoming"] = e.incoming;
  }
  void operator()(const ev::FileFailed& e) {
    o["id"] = e.id;
    o["name"] = e.name;
    o["reason"] = e.reason;
    o["incoming"] = e.incoming;
  }
  void operator()(const ev::AdbWake& e) {
    o["id"] = e.id;
    o["name"] = e.name;
    o["addr"] = e.addr;
  }
  void operator()(const ev::KeyMismatch& e) {
    o["id"] = e.id;
    o["name"] = e.name;
  }
  void operator()(const ev::AdbPairHint& e) {
    o["name"] = e.name;
    o["ip"] = e.ip;
    o["pair_port"] = e.pair_port;
    o["connect_port"] = opt(e.connect_port);
  }
  void operator()(const ev::OpenUrl& e) {
    o["from"] = e.from;
    o["url"] = e.url;
  }
  void operator()(const ev::Sms& e) {
    o["peer"] = e.peer;
    o["from"] = opt(e.from);
    o["body"] = opt(e.body);
    o["code"] = opt(e.code);
    o["source"] = opt(e.source);
  }
  void operator()(const ev::PhoneNotification& e) {
    o["peer"] = e.peer;
    o["pkg"] = e.pkg;
    o["app"] = e.app;
    o["title"] = e.title;
    o["text"] = e.text;
  }
};

}  // namespace

std::string_view event_type(const Event& e) { return TYPE_NAMES[e.index()]; }

json::Value event_to_json(const Event& e) {
  json::Value o = json::Value::object();
  // For Clip and SnippetSync the visitor throws here, so no partial object is returned.
  std::visit(ToJson{o}, e);
  o["type"] = std::string(event_type(e));
  return o;
}

json::Value event_to_json_or_null(const Event& e) {
  // Tests for the two throwing alternatives before serializing, so null is returned without
  // catching an exception.
  if (std::holds_alternative<ev::Clip>(e) || std::holds_alternative<ev::SnippetSync>(e)) return nullptr;
  return event_to_json(e);
}

}  // namespace zelto
