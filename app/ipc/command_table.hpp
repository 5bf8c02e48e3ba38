#pragma once
// The complete boundary between the pages and the program: every command a
// page can call, with its arguments (read in this order) and where its handler
// runs. A name that is not here is answered "Command {} not found".
#include <span>
#include <string_view>

namespace zelto::app::ipc {

enum class ArgType {
  string,       // a JSON string
  opt_string,   // a string, or null / absent (none)
  boolean,      // true or false
  opt_boolean,  // true, false, or null / absent (none)
  u64,          // an integer 0..2^64-1
  opt_u64,      // a u64, or null / absent
  u32,          // an integer 0..4294967295
  opt_integer,  // a signed 64-bit integer, or null / absent
  strings,      // an array of strings
  any,          // any JSON value (null included; absent is an error)
  job,          // the Job record
  phone_files,  // an array of PhoneFile records
};

enum class Runs {
  sync,   // on the UI thread, answered before the dispatcher returns
  async,  // as a task on the runtime, answered when it finishes
};

struct ArgSpec {
  std::string_view key;
  ArgType type;
};

struct CommandSpec {
  std::string_view name;
  Runs runs;
  std::span<const ArgSpec> args;
};

// All 86 rows.
std::span<const CommandSpec> command_table();

// The row of that exact name (byte for byte, case-sensitive), if any.
const CommandSpec* find_command(std::string_view name);

// "string", "u64 or null", ... as the table of the pages' commands words them.
std::string_view arg_type_name(ArgType type);

}  // namespace zelto::app::ipc
