#include "tests/support/known_answers.hpp"

#include <fstream>

#include "core/util/error.hpp"

namespace zelto::test {

const nlohmann::json& known_answers() {
  static const nlohmann::json v = [] {
    std::ifstream in(ZELTO_SOURCE_DIR "/tests/fixtures/crypto_vectors.json");
    if (!in) throw Error("cannot open tests/fixtures/crypto_vectors.json");
    return nlohmann::json::parse(in);
  }();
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
