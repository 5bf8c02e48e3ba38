#include "app/ipc/bridge_frames.hpp"

#include "core/crypto/base64.hpp"

namespace zelto::app {

namespace {

std::optional<std::uint64_t> id_of(const json::Value& frame) {
  auto it = frame.find("id");
  if (it == frame.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

}  // namespace

PageFrame parse_page_frame(std::string_view text) {
  json::Value frame;
  try {
    frame = json::parse(text);
  } catch (const json::DecodeError& e) {
    return BadFrame{std::nullopt, std::string("bad frame: ") + e.what()};
  }
  if (!frame.is_object()) return BadFrame{std::nullopt, "bad frame: not an object"};
  auto k = frame.find("k");
  if (k == frame.end() || !k->is_string()) return BadFrame{std::nullopt, "bad frame: no kind"};
  const std::string kind = k->get<std::string>();
  if (kind == "window") {
    auto op = frame.find("op");
    if (op == frame.end() || !op->is_string()) return BadFrame{std::nullopt, "bad frame: window without op"};
    return WindowFrame{op->get<std::string>()};
  }
  if (kind != "invoke") return BadFrame{std::nullopt, "bad frame: unknown kind " + kind};
  std::optional<std::uint64_t> id = id_of(frame);
  if (!id) return BadFrame{std::nullopt, "bad frame: invoke without id"};
  auto cmd = frame.find("cmd");
  if (cmd == frame.end() || !cmd->is_string()) return BadFrame{id, "bad frame: invoke without command"};
  InvokeFrame out;
  out.id = *id;
  out.command = cmd->get<std::string>();
  auto bytes = frame.find("bytes");
  if (bytes != frame.end()) {
    if (!bytes->is_string()) return BadFrame{id, "bad frame: bytes are not base64 text"};
    try {
      out.args = crypto::base64_decode(bytes->get<std::string>());
    } catch (const Error& e) {
      return BadFrame{id, std::string("bad frame: bytes: ") + e.what()};
    }
    return out;
  }
  auto args = frame.find("args");
  out.args = args == frame.end() ? json::Value::object() : *args;
  return out;
}

std::string reply_frame(std::uint64_t id, const ipc::Outcome& outcome) {
  if (outcome.ok() && outcome.ordered()) {
    // The frame's own keys in the sorted order of every other frame.
    json::Ordered frame = {{"id", id}, {"k", "reply"}, {"ok", true}, {"value", *outcome.ordered()}};
    return frame.dump(-1, ' ', false, json::Ordered::error_handler_t::replace);
  }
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
