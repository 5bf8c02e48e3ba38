#pragma once
// What the program reads of its own process: the environment, the argument list,
// the executable's path, and the standard error stream. Each lookup that
// decides a folder takes an EnvLookup, so tests pass a table instead of
// changing the real environment.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelto::program {

// The value of an environment variable, or none when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The real environment, read at every call.
EnvLookup process_env();
// A fixed table (tests).
EnvLookup env_table(std::map<std::string, std::string> values);

// A variable whose whole value is a number of decimal digits that fits an
// unsigned; none when it is unset or anything else.
std::optional<unsigned> env_unsigned(const EnvLookup& env, const std::string& name);

// The process's argument list, program path first, as it was started
// (read afresh at every call). Empty when it cannot be read.
std::vector<std::string> process_args();

// The running executable's path, when the system tells it.
std::optional<std::filesystem::path> current_exe();

// Writes the text and a line feed to the standard error stream in one write.
// A process without a usable standard error stream drops it silently.
void stderr_line(std::string_view text);

}  // namespace zelto::program
