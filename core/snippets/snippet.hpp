#pragma once
// The saved-snippet record, its decoder and its wire form.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/reader.hpp"

namespace zelto {

struct Snippet {
  std::string id;
  std::string title;
  std::string text;
  bool pinned = false;
  std::uint64_t created_at = 0;  // Unix milliseconds
  std::uint64_t updated_at = 0;
  std::uint64_t version = 0;
  bool deleted = false;
  std::optional<std::uint64_t> deleted_at;

  bool operator==(const Snippet&) const = default;
};

Snippet read_snippet(json::Reader& r);

// A JSON array of snippet records; anything but white space after it is an error.
std::vector<Snippet> parse_snippet_list(std::string_view bytes);

// The "snippet" object of a received snippet.sync; none when it is not a valid record.
std::optional<Snippet> snippet_from_value(const json::Value& v);

// The wire form: sorted keys, "deleted_at" left out when there is none.
json::Value snippet_to_value(const Snippet& s);

// The record form of files and page payloads: the nine keys in declaration
// order, "deleted_at" written as null when there is none.
json::Ordered snippet_to_record(const Snippet& s);

}  // namespace zelto
