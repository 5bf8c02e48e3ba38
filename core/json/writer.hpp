#pragma once
// JSON writing rules: records keep their declaration order (Ordered), free-form
// objects are sorted (Value). Files are pretty-printed with two-space indentation
// and no final line break; wire messages and page payloads are compact. Text that
// is not valid UTF-8 is repaired with U+FFFD rather than failing the write.
#include <string>

#include "core/json/reader.hpp"

namespace zelto::json {

std::string to_pretty(const Value& v);
std::string to_pretty(const Ordered& v);
std::string to_compact(const Value& v);
std::string to_compact(const Ordered& v);

// The shortest text that reads back as the same double, in the style used by
// error texts: "7.5", "7.0", "1e16" is written "10000000000000000.0",
// "1e-7", "-9.223372036854776e18".
std::string format_float(double v);

}  // namespace zelto::json
