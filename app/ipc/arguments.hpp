#pragma once
// Reading a call's arguments for one command row: by key, in the row's order,
// each converted strictly to its type; the first failure ends the reading with
// the page-facing text
//   invalid args `<key>` for command `<command>`: <reason>
// whose reason is "command <command> missing required key <key>", the bytes
// payload text, or the strict JSON reader's type text without position
// ("invalid type: string \"5\", expected u64").
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/ipc/call.hpp"
#include "app/ipc/command_table.hpp"
#include "app/ipc/records.hpp"

namespace zelto::app::ipc {

// One read argument. The alternatives follow the order of ArgType, so the
// index of a value is its type.
using ArgValue = std::variant<std::string,                 // string
                              std::optional<std::string>,  // opt_string
                              bool,                        // boolean
                              std::optional<bool>,         // opt_boolean
                              std::uint64_t,               // u64
                              std::optional<std::uint64_t>,  // opt_u64
                              std::uint32_t,                 // u32
                              std::optional<std::int64_t>,   // opt_integer
                              std::vector<std::string>,      // strings
                              json::Value,                   // any
                              Job,                           // job
                              std::vector<PhoneFile>>;       // phone_files

// The C++ type of each argument type, for handlers' parameters.
template <ArgType T>
using ArgCppType = std::variant_alternative_t<static_cast<std::size_t>(T), ArgValue>;

struct ReadArguments {
  std::vector<ArgValue> values;       // complete when error is empty
  std::optional<std::string> error;   // the page-facing text
};

ReadArguments read_arguments(const CommandSpec& command, const Arguments& args);

// The records alone (used by the reading above; also for tests).
Job read_job(json::Reader& reader);
std::vector<PhoneFile> read_phone_files(json::Reader& reader);

}  // namespace zelto::app::ipc
