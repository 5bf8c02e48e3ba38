/*
 * Loads the JSON fixture files from the source tree, parsing each one once on first use and
 * keeping it for the life of the process. Hex fields are turned into bytes. A missing file or bad
 * hex throws Error.
 */
#include "tests/support/known_answers.hpp"

#include <fstream>

#include "core/util/error.hpp"

namespace zelto::test {

namespace {
nlohmann::json read_fixture(const std::string& name) {
  std::ifstream in(std::string(ZELTO_SOURCE_DIR "/tests/fixtures/") + name);
  if (!in) throw Error("cannot open tests/fixtures/" + name);
  return nlohmann::json::parse(in);
}
}  // namespace

const nlohmann::json& known_answers() {
  // This is a function-local static, so later calls return the same parsed object. If parsing
  // throws, the next call tries again.
  static const nlohmann::json v = read_fixture("crypto_vectors.json");
  return v;
}

const nlohmann::json& cloud_known_answers() {
  static const nlohmann::json v = read_fixture("cloud_vectors.json");
  return v;
}

crypto::Bytes hex_field(const nlohmann::json& field) {
  auto bytes = crypto::hex_decode(field.get<std::string>());
  if (!bytes) throw Error("not hexadecimal: " + field.get<std::string>());
  return *bytes;
}

std::array<std::uint8_t, 32> hex_field32(const nlohmann::json& field) {
  std::array<std::uint8_t, 32> out;
  if (!crypto::hex_decode_to(field.get<std::string>(), out)) throw Error("not 32 hex bytes: " + field.dump());
  return out;
}

}  // namespace zelto::test
