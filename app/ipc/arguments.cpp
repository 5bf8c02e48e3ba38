/*
 * Turns a page call's arguments into typed values for one command row. read_arguments walks the
 * row's argument specs in order and looks each key up in the JSON object. Absent optional
 * arguments become an empty optional; present values go to read_value, which reads them again with
 * the strict JSON reader so that type errors carry that reader's wording. Job and PhoneFile
 * records are read field by field through read_record, which takes a shape and a callback for
 * missing fields. The first failure ends the walk and leaves the values read so far next to the
 * error.
 */
#include "app/ipc/arguments.hpp"

#include <array>

namespace zelto::app::ipc {

namespace {

constexpr std::array<std::string_view, 5> JOB_FIELDS = {"dir", "peer", "paths", "dest", "mv"};
// `mv` may be left out, in the array form as well.
constexpr json::RecordShape JOB_SHAPE{"Job", JOB_FIELDS, 4};
constexpr std::array<std::string_view, 3> PHONE_FILE_FIELDS = {"path", "size", "mtime"};
constexpr json::RecordShape PHONE_FILE_SHAPE{"PhoneFile", PHONE_FILE_FIELDS, 3};

bool is_optional(ArgType t) {
  return t == ArgType::opt_string || t == ArgType::opt_boolean || t == ArgType::opt_u64 || t == ArgType::opt_integer;
}

// Only reached for the types is_optional accepts, so the default case stands for opt_integer; each
// result is the empty optional of the ArgValue alternative that matches its ArgType.
ArgValue absent_value(ArgType t) {
  switch (t) {
    case ArgType::opt_string: return std::optional<std::string>();
    case ArgType::opt_boolean: return std::optional<bool>();
    case ArgType::opt_u64: return std::optional<std::uint64_t>();
    default: return std::optional<std::int64_t>();
  }
}

// An any value is passed on as it is; every other type is dumped and read again, so a nested value
// such as a Job meets the same strict checks as text from the wire.
ArgValue read_value(ArgType t, const json::Value& value) {
  if (t == ArgType::any) return value;
  // The strict reader words the type errors; it reads the value's own text.
  const std::string text = value.dump();
  json::Reader r(text);
  ArgValue out;
  switch (t) {
    case ArgType::string: out = r.read_string(); break;
    case ArgType::opt_string: out = r.read_option_string(); break;
    case ArgType::boolean: out = r.read_bool(); break;
    case ArgType::opt_boolean: out = r.read_option_bool(); break;
    case ArgType::u64: out = r.read_u64(); break;
    case ArgType::opt_u64: out = r.read_option_u64(); break;
    case ArgType::u32: out = r.read_u32(); break;
    case ArgType::opt_integer: out = r.read_option_i64(); break;
    case ArgType::strings: out = r.read_string_seq(); break;
    case ArgType::job: out = read_job(r); break;
    case ArgType::phone_files: out = read_phone_files(r); break;
    case ArgType::any: break;
  }
  r.end();
  return out;
}

}  // namespace

Job read_job(json::Reader& r) {
  Job job;
  r.read_record(
      JOB_SHAPE,
      [&](std::size_t i) {
        switch (i) {
          case 0: job.dir = r.read_string(); break;
          case 1: job.peer = r.read_string(); break;
          case 2: job.paths = r.read_string_seq(); break;
          case 3: job.dest = r.read_string(); break;
          case 4: job.mv = r.read_bool(); break;
        }
      },
      [&](std::size_t i) {
        // Only the fifth field, mv, may be missing, and it then reads as false:
        // {"dir":"/a","peer":"p","paths":[],"dest":"/b"} gives a job with mv false, while for any
        // other missing field the callback answers false.
        if (i != 4) return false;
        job.mv = false;
        return true;
      });
  return job;
}

std::vector<PhoneFile> read_phone_files(json::Reader& r) {
  std::vector<PhoneFile> out;
  r.read_seq([&] {
    PhoneFile f;
    r.read_record(
        PHONE_FILE_SHAPE,
        [&](std::size_t i) {
          switch (i) {
            case 0: f.path = r.read_string(); break;
            case 1: f.size = r.read_u64(); break;
            case 2: f.mtime = r.read_u64(); break;
          }
        },
        [](std::size_t) { return false; });
    out.push_back(std::move(f));
  });
  return out;
}

ReadArguments read_arguments(const CommandSpec& command, const Arguments& args) {
  ReadArguments out;
  const std::string name(command.name);
  for (const ArgSpec& arg : command.args) {
    const std::string key(arg.key);
    auto fail = [&](const std::string& reason) {
      out.error = "invalid args `" + key + "` for command `" + name + "`: " + reason;
    };
    // This is checked inside the loop, so a command with no argument rows accepts a bytes payload
    // and reads it as no values.
    if (std::holds_alternative<Bytes>(args)) {
      fail("command " + name + " expected a value for key " + key + " but the IPC call used a bytes payload");
      return out;
    }
    const json::Value& object = std::get<json::Value>(args);
    const json::Value* value = nullptr;
    // A value that is not an object has no keys: required arguments then fail as missing, and
    // optional ones read as empty.
    if (object.is_object()) {
      auto it = object.find(key);
      if (it != object.end()) value = &*it;
    }
    if (!value) {
      if (!is_optional(arg.type)) {
        fail("command " + name + " missing required key " + key);
        return out;
      }
      out.values.push_back(absent_value(arg.type));
      continue;
    }
    try {
      out.values.push_back(read_value(arg.type, *value));
    } catch (const json::DecodeError& e) {
      fail(e.message());
      return out;
    }
  }
  return out;
}

}  // namespace zelto::app::ipc
