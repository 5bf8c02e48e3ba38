#pragma once
// The texts that pages and the program exchange (see platform/desktop.hpp):
//   page -> program  {"k":"invoke","id":7,"cmd":"get_state","args":{...}}
//                    {"k":"invoke","id":8,"cmd":"x","bytes":"<base64>"}
//                    {"k":"window","op":"minimize"}
//   program -> page  {"k":"reply","id":7,"ok":true,"value":...}
//                    {"k":"reply","id":8,"ok":false,"error":"..."}
//                    {"k":"event","event":"state","payload":...}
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

// A frame that could not be used; `id` when the frame named one, so that its
// call can still be answered.
struct BadFrame {
  std::optional<std::uint64_t> id;
  std::string reason;
};

using PageFrame = std::variant<InvokeFrame, WindowFrame, BadFrame>;

// Strict: a frame is decoded by the program's JSON reader.
PageFrame parse_page_frame(std::string_view text);

std::string reply_frame(std::uint64_t id, const ipc::Outcome& outcome);
std::string event_frame(std::string_view event, const json::Value& payload);

}  // namespace zelto::app
