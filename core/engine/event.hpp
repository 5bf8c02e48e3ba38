#pragma once
// What the engine reports to the rest of the program, in emission order.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json/reader.hpp"
#include "core/protocol/clip_content.hpp"
#include "core/snippets/snippet.hpp"

namespace zelto {

namespace ev {
struct PeerConnected {
  std::string id, name, addr;
};
struct PeerDisconnected {
  std::string id;
};
struct PairRequest {
  std::uint64_t req = 0;
  std::string name, platform, code;
};
// `req` names the code pairing request that ended (none for QR pairings and
// for pairings this PC asked for), so the shell can drop its prompt.
struct Paired {
  std::string id, name;
  std::optional<std::uint64_t> req = std::nullopt;
};
struct PairFailed {
  std::string reason;
  std::optional<std::uint64_t> req = std::nullopt;
};
struct Clip {
  ClipContent content;
  std::string peer;
};
struct SnippetSync {
  Snippet snippet;
  std::string peer;
};
struct FileProgress {
  std::string id, name;
  std::uint64_t done = 0, total = 0;
  bool incoming = false;
};
struct FileDone {
  std::string id, name;
  std::optional<std::string> path;
  bool incoming = false;
};
// `incoming`: a file this PC was receiving (or pulling), so that its
// failure is listed as a received file's even when no progress came first.
struct FileFailed {
  std::string id, name, reason;
  bool incoming = false;
};
struct AdbWake {
  std::string id, name, addr;
};
struct KeyMismatch {
  std::string id, name;
};
struct AdbPairHint {
  std::string name, ip;
  std::uint16_t pair_port = 0;
  std::optional<std::uint16_t> connect_port;
};
struct OpenUrl {
  std::string from, url;
};
struct Sms {
  std::string peer;
  std::optional<std::string> from, body, code, source;
};
struct PhoneNotification {
  std::string peer, pkg, app, title, text;
};
}  // namespace ev

using Event = std::variant<ev::PeerConnected, ev::PeerDisconnected, ev::PairRequest, ev::Paired, ev::PairFailed,
                           ev::Clip, ev::SnippetSync, ev::FileProgress, ev::FileDone, ev::FileFailed, ev::AdbWake,
                           ev::KeyMismatch, ev::AdbPairHint, ev::OpenUrl, ev::Sms, ev::PhoneNotification>;

// The variant's name as written into "type" ("peerConnected", ..., "Clip").
std::string_view event_type(const Event& e);

// The JSON form for the pages: sorted keys, "type" plus every field, absent
// optionals as null. Clip and SnippetSync have none: throws
// "the enum variant Event::Clip cannot be serialized".
json::Value event_to_json(const Event& e);
// As above, with null in place of the variants that have no JSON form.
json::Value event_to_json_or_null(const Event& e);

}  // namespace zelto
