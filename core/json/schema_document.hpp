#pragma once
// Documents of the form {"schema": N, "<payload>": ...} that stores keep on
// disk: read strictly, and ignored whole when malformed or of another schema.
#include <cstdint>
#include <string_view>

#include "core/json/reader.hpp"

namespace zelto::json {

// Reads `text` as a record of `shape`, whose field 0 is the schema (0 when
// missing) and field 1 the payload, handed to read_payload(reader) when
// present; other keys are skipped. False when the text is malformed or the
// schema is not `expected`.
template <class ReadPayload>
bool read_schema_document(std::string_view text, const RecordShape& shape, std::uint64_t expected,
                          ReadPayload&& read_payload) {
  try {
    Reader r(text);
    std::uint64_t schema = 0;
    r.read_record(
        shape,
        [&](std::size_t i) {
          if (i == 0) {
            schema = r.read_u64();
          } else {
            read_payload(r);
          }
        },
        [](std::size_t) { return true; });
    r.end();
    return schema == expected;
  } catch (const DecodeError&) {
    return false;
  }
}

}  // namespace zelto::json
