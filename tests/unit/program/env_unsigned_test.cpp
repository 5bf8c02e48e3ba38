// A number read from the environment: only a whole value of decimal digits
// that fits an unsigned counts.
#include <gtest/gtest.h>

#include "core/program/process.hpp"

using namespace zelto::program;

TEST(EnvUnsigned, OnlyAWholeDecimalValueThatFitsCounts) {
  const std::vector<std::pair<std::string, std::optional<unsigned>>> cases = {
      {"0", 0u},           {"1500", 1500u},  {"4294967295", 4294967295u}, {"4294967296", std::nullopt},
      {"", std::nullopt},  {"-5", std::nullopt}, {"+5", std::nullopt},     {" 5", std::nullopt},
      {"5 ", std::nullopt}, {"12ms", std::nullopt}, {"0x10", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE("\"" + text + "\"");
    EXPECT_EQ(env_unsigned(env_table({{"N", text}}), "N"), expected);
  }
  EXPECT_EQ(env_unsigned(env_table({}), "N"), std::nullopt) << "unset";
}
