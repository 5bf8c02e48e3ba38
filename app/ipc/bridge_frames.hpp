#pragma once
// Bridge frames: the compact JSON texts that a page and the program
// exchange, the same through a window's script message handler
// (platform::WindowShell) and through the page host's WebSocket. This is
// their one description:
//   page -> program
//     {"k":"invoke","id":<u64>,"cmd":<string>,"args":<object>}
//     {"k":"invoke","id":<u64>,"cmd":<string>,"bytes":<base64 string>}  (an ArrayBuffer payload)
//     {"k":"window","op":"minimize"|"toggleMaximize"|"close"|"startDragging"}
//     {"k":"window","op":"holdPage","hold":<bool>}  (keep the page while hidden)
//   program -> page
//     {"k":"reply","id":<u64>,"ok":true,"value":<any>}
//     {"k":"reply","id":<u64>,"ok":false,"error":<string>}  (the program's words, then
//       the system's text, when there is one, on a line of its own: page_error_text)
//     {"k":"event","event":<string>,"payload":<any>}
// e.g. {"k":"invoke","id":7,"cmd":"get_state","args":{}} is answered by
// {"k":"reply","id":7,"ok":true,"value":{...}}. A window acts on its page's
// "window" frames itself (the page bridge drops any that reach it: in a
// browser they do nothing); invokes go to the dispatcher. A frame text is
// handed to the page as data (a function argument), never spliced into
// script source.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/ipc/call.hpp"

namespace zelto::app {

struct InvokeFrame {
  std::uint64_t id = 0;
  std::string command;
  ipc::Arguments args;
};

struct WindowFrame {
  std::string op;
};

// A frame that could not be used; `id` (its JSON text, as the page wrote it)
// when one can be read, so that its call can still be answered.
struct BadFrame {
  std::optional<std::string> id;
  std::string reason;
};

using PageFrame = std::variant<InvokeFrame, WindowFrame, BadFrame>;

// Strict: a frame is decoded by the program's JSON reader.
PageFrame parse_page_frame(std::string_view text);

// The id of a frame that is not a usable call, read leniently so that a call
// whose arguments cannot be decoded (a number out of range, nesting past the
// reader's depth, broken text after the id) still gets its error: the JSON
// text of the value of the top-level member "id", a number or a string,
// followed by "," or "}". Members before it are skipped by their brackets and
// strings. None when the text does not start an object, when no such member
// comes before the text stops reading as JSON, when "id" holds anything else,
// and when "id" occurs twice at the top level.
std::optional<std::string> readable_frame_id(std::string_view text);

std::string reply_frame(std::uint64_t id, const ipc::Outcome& outcome);
// The error answer to a bad frame, with its id as the page wrote it.
std::string bad_frame_reply(const BadFrame& bad);
std::string event_frame(std::string_view event, const json::Value& payload);

}  // namespace zelto::app
