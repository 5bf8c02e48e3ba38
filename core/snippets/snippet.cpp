/*
 * Converts snippet records between the JSON reader, JSON values and the two written forms. All
 * decoding goes through one record reader with a fixed nine-field shape, used for lists and for
 * single received values. Encoding shares one template for the sorted wire object and the ordered
 * file and page record.
 */
#include "core/snippets/snippet.hpp"

#include "core/json/writer.hpp"

namespace zelto {

namespace {
// The position in this list is the field index the reader passes to the switch in read_snippet.
constexpr std::string_view SNIPPET_FIELDS[] = {"id",         "title",   "text",    "pinned",    "created_at",
                                               "updated_at", "version", "deleted", "deleted_at"};
const json::RecordShape SNIPPET_SHAPE{"Snippet", SNIPPET_FIELDS, 9};
}  // namespace

Snippet read_snippet(json::Reader& r) {
  Snippet s;
  r.read_record(
      SNIPPET_SHAPE,
      [&](std::size_t i) {
        switch (i) {
          case 0: s.id = r.read_string(); break;
          case 1: s.title = r.read_string(); break;
          case 2: s.text = r.read_string(); break;
          case 3: s.pinned = r.read_bool(); break;
          case 4: s.created_at = r.read_u64(); break;
          case 5: s.updated_at = r.read_u64(); break;
          case 6: s.version = r.read_u64(); break;
          case 7: s.deleted = r.read_bool(); break;
          case 8: s.deleted_at = r.read_option_u64(); break;
        }
      },
      // version, deleted and deleted_at have defaults; the rest is required.
      [](std::size_t i) { return i >= 6; });
  // Fields the input leaves out keep the Snippet defaults: version 0, deleted false, and no
  // deleted_at.
  return s;
}

std::vector<Snippet> parse_snippet_list(std::string_view bytes) {
  json::Reader r(bytes);
  std::vector<Snippet> out;
  r.read_seq([&] { out.push_back(read_snippet(r)); });
  r.end();
  return out;
}

std::optional<Snippet> snippet_from_value(const json::Value& v) {
  try {
    // The value is serialized again and decoded, so a received object goes through the same field
    // checks as file text.
    const std::string text = json::to_compact(v);
    json::Reader r(text);
    Snippet s = read_snippet(r);
    r.end();
    return s;
  } catch (const json::DecodeError&) {
    return std::nullopt;
  }
}

namespace {
// The nine fields into either kind of object: sorted (wire) or in declaration
// order (files, pages); the wire form leaves out an absent deleted_at.
template <class Json>
Json snippet_object(const Snippet& s, bool null_deleted_at) {
  Json o = Json::object();
  o["id"] = s.id;
  o["title"] = s.title;
  o["text"] = s.text;
  o["pinned"] = s.pinned;
  o["created_at"] = s.created_at;
  o["updated_at"] = s.updated_at;
  o["version"] = s.version;
  o["deleted"] = s.deleted;
  // A present deleted_at is written in both forms; only its absence is handled differently.
  if (s.deleted_at) {
    o["deleted_at"] = *s.deleted_at;
  } else if (null_deleted_at) {
    o["deleted_at"] = nullptr;
  }
  return o;
}
}  // namespace

json::Value snippet_to_value(const Snippet& s) { return snippet_object<json::Value>(s, false); }

json::Ordered snippet_to_record(const Snippet& s) { return snippet_object<json::Ordered>(s, true); }

}  // namespace zelto
