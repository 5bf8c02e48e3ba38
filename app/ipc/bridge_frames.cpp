/*
 * Parses the frame texts that pages send and writes the program's reply and event frames.
 * parse_page_frame decodes a text strictly and sorts it into a window frame, an invoke frame with
 * JSON or base64-decoded byte arguments, or a bad frame. Each bad frame first goes through
 * FrameScan, a lexical scanner that finds the top-level "id" without decoding any other value, so
 * a frame the strict reader refuses can still be answered. The writers dump with the replace error
 * handler, so invalid UTF-8 in a text becomes a replacement character instead of throwing.
 */
#include "app/ipc/bridge_frames.hpp"

#include "core/crypto/base64.hpp"

namespace zelto::app {

namespace {

// Only an unsigned integer counts: a negative id, 7.5 or "7" gives none, and the frame is then
// refused.
std::optional<std::uint64_t> id_of(const json::Value& frame) {
  auto it = frame.find("id");
  if (it == frame.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

// A lexical walk over the top level of a frame's text: no values are
// decoded, so neither their range nor their depth stops it.
class FrameScan {
 public:
  explicit FrameScan(std::string_view text) : s_(text) {}

  // Example: {"args":{"n":1e999},"id":7} yields "7", because the args object is skipped bracket by
  // bracket and its out-of-range number is never decoded. {} and text that does not start with "{"
  // give none, and a scan that stops reading as JSON returns whatever it has found by then.
  std::optional<std::string> id() {
    space();
    if (!take('{')) return std::nullopt;
    std::optional<std::string> found;
    space();
    if (take('}')) return std::nullopt;
    for (;;) {
      space();
      std::size_t key_start = pos_;
      if (!string_token()) return found;
      const bool is_id = is_id_key(s_.substr(key_start, pos_ - key_start));
      space();
      if (!take(':')) return found;
      space();
      if (is_id) {
        if (found) return std::nullopt;  // which call would it answer?
        std::optional<std::string> value = id_value();
        space();
        // The id must be a whole number or string followed directly by "," or "}": {"id":7x} and
        // {"id":null} both give none.
        if (!value || !(peek(',') || peek('}'))) return std::nullopt;
        found = std::move(value);
      } else if (!skip_value()) {
        return found;
      }
      space();
      if (take(',')) continue;
      return found;  // "}" or the end of what reads as JSON
    }
  }

 private:
  bool peek(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  bool take(char c) {
    if (!peek(c)) return false;
    ++pos_;
    return true;
  }
  void space() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }
  bool digit() const { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; }
  bool digits() {
    if (!digit()) return false;
    while (digit()) ++pos_;
    return true;
  }

  // A key token that names "id", also in escapes ("\u0069d").
  static bool is_id_key(std::string_view token) {
    if (token == "\"id\"") return true;
    if (token.find('\\') == std::string_view::npos) return false;
    try {
      return json::parse(token) == "id";
    } catch (const json::DecodeError&) {
      return false;
    }
  }

  // A string with its quotes; escapes are only stepped over.
  bool string_token() {
    if (!take('"')) return false;
    while (pos_ < s_.size()) {
      // A backslash steps over exactly one more character, which is enough to keep an escaped
      // quote from ending the token; a raw control character is not valid JSON and stops the scan.
      const char c = s_[pos_++];
      if (c == '"') return true;
      if (c == '\\') {
        if (pos_ >= s_.size()) return false;
        ++pos_;
      } else if (static_cast<unsigned char>(c) < 0x20) {
        return false;
      }
    }
    return false;
  }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  bool number_token() {
    take('-');
    // A leading zero may not be followed by more digits, so 01 does not read as a number.
    if (take('0')) {
      if (digit()) return false;
    } else if (!digits()) {
      return false;
    }
    if (take('.') && !digits()) return false;
    if (take('e') || take('E')) {
      if (!take('+')) take('-');
      if (!digits()) return false;
    }
    return true;
  }

  // A number as written, or a string checked by the strict reader and written anew.
  std::optional<std::string> id_value() {
    const std::size_t start = pos_;
    if (peek('"')) {
      if (!string_token()) return std::nullopt;
      try {
        return json::parse(s_.substr(start, pos_ - start)).dump();
      } catch (const json::DecodeError&) {
        return std::nullopt;
      }
    }
    if (!number_token()) return std::nullopt;
    return std::string(s_.substr(start, pos_ - start));
  }

  // Any value: containers by their brackets (at any depth), strings, and
  // whatever else up to the next delimiter.
  bool skip_value() {
    if (peek('"')) return string_token();
    // Scalars such as true or 12 are stepped over up to the next delimiter without checking how
    // they are spelled; at least one character is required.
    if (!peek('{') && !peek('[')) {
      const std::size_t start = pos_;
      while (pos_ < s_.size() && s_[pos_] != ',' && s_[pos_] != '}' && s_[pos_] != ']' && s_[pos_] != ' ' &&
             s_[pos_] != '\t' && s_[pos_] != '\n' && s_[pos_] != '\r' && s_[pos_] != '"' && s_[pos_] != '{' &&
             s_[pos_] != '[')
        ++pos_;
      return pos_ > start;
    }
    // Brackets are counted until the depth comes back to zero, and strings are skipped whole so
    // that brackets inside them do not count; text that ends before the closing bracket means the
    // value did not read.
    std::size_t depth = 0;
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c == '"') {
        if (!string_token()) return false;
        continue;
      }
      ++pos_;
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return true;
      }
    }
    return false;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

BadFrame bad_frame_of(std::string_view text, std::string reason) { return BadFrame{readable_frame_id(text), std::move(reason)}; }

}  // namespace

std::optional<std::string> readable_frame_id(std::string_view text) { return FrameScan(text).id(); }

PageFrame parse_page_frame(std::string_view text) {
  json::Value frame;
  try {
    frame = json::parse(text);
  } catch (const json::DecodeError& e) {
    return bad_frame_of(text, std::string("bad frame: ") + e.what());
  }
  if (!frame.is_object()) return bad_frame_of(text, "bad frame: not an object");
  // The checks run in this order and the first one that fails names the reason: JSON text, object,
  // kind, then the members that kind needs.
  auto k = frame.find("k");
  if (k == frame.end() || !k->is_string()) return bad_frame_of(text, "bad frame: no kind");
  const std::string kind = k->get<std::string>();
  if (kind == "window") {
    auto op = frame.find("op");
    if (op == frame.end() || !op->is_string()) return bad_frame_of(text, "bad frame: window without op");
    return WindowFrame{op->get<std::string>()};
  }
  if (kind != "invoke") return bad_frame_of(text, "bad frame: unknown kind " + kind);
  std::optional<std::uint64_t> id = id_of(frame);
  if (!id) return bad_frame_of(text, "bad frame: invoke without an id of 0 to 2^64-1");
  auto cmd = frame.find("cmd");
  if (cmd == frame.end() || !cmd->is_string()) return bad_frame_of(text, "bad frame: invoke without command");
  InvokeFrame out;
  out.id = *id;
  out.command = cmd->get<std::string>();
  // A bytes member wins over args when a frame has both; the decoded bytes become the call's
  // payload.
  auto bytes = frame.find("bytes");
  if (bytes != frame.end()) {
    if (!bytes->is_string()) return bad_frame_of(text, "bad frame: bytes are not base64 text");
    try {
      out.args = crypto::base64_decode(bytes->get<std::string>());
    } catch (const Error& e) {
      return bad_frame_of(text, std::string("bad frame: bytes: ") + e.what());
    }
    return out;
  }
  auto args = frame.find("args");
  // A missing args reads as an empty object, while an args that is present but not an object is
  // passed on as it is.
  out.args = args == frame.end() ? json::Value::object() : *args;
  return out;
}

std::string bad_frame_reply(const BadFrame& bad) {
  // The id goes in as written: the page's call is known by that text's value.
  json::Value error = bad.reason;
  return "{\"error\":" + error.dump(-1, ' ', false, json::Value::error_handler_t::replace) + ",\"id\":" +
         bad.id.value_or("null") + ",\"k\":\"reply\",\"ok\":false}";
}

std::string reply_frame(std::uint64_t id, const ipc::Outcome& outcome) {
  // Only successful outcomes built from a json::Ordered record take this path, so their value
  // keeps its declared key order; errors and plain values go through json::Value below.
  if (outcome.ok() && outcome.ordered()) {
    // The frame's own keys in the sorted order of every other frame.
    json::Ordered frame = {{"id", id}, {"k", "reply"}, {"ok", true}, {"value", *outcome.ordered()}};
    return frame.dump(-1, ' ', false, json::Ordered::error_handler_t::replace);
  }
  // json::Value sorts object keys when it dumps, so the order listed here does not reach the text.
  json::Value frame = {{"k", "reply"}, {"id", id}, {"ok", outcome.ok()}};
  if (outcome.ok())
    frame["value"] = outcome.value();
  else
    frame["error"] = outcome.error_text();
  return frame.dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

std::string event_frame(std::string_view event, const json::Value& payload) {
  json::Value frame = {{"k", "event"}, {"event", std::string(event)}, {"payload", payload}};
  return frame.dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

}  // namespace zelto::app
