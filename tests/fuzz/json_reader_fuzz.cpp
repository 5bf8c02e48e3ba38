// The strict JSON reader on arbitrary bytes: values, records and snippet lists.
// Whatever parses must write back to text that parses to the same value, and
// every failure must be a DecodeError (nothing else may escape).
#include <cstdlib>
#include <string_view>

#include "core/config/config.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/snippets/snippet.hpp"

using namespace zelto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    json::Value v = json::parse(text);
    std::string again = json::to_compact(v);
    if (json::parse(again) != v) std::abort();
  } catch (const json::DecodeError&) {
  }
  try {
    Config c = decode_config(text);
    // A decoded configuration writes back to text that decodes to the same records.
    c.settings.download_dir.reset();
    c.settings.adb_path.reset();
    c.settings.scrcpy_path.reset();
    Config back = decode_config(config_to_text(c));
    if (back.device_id != c.device_id || back.peers != c.peers || !(back.settings == c.settings)) std::abort();
  } catch (const json::DecodeError&) {
  }
  try {
    parse_snippet_list(text);
  } catch (const json::DecodeError&) {
  }
  return 0;
}
