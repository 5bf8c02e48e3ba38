// The manifest's download page, which a QR code sends a phone to: only an
// https address that is what it shows, within what a QR code holds.
#include <gtest/gtest.h>

#include "core/update/self_update.hpp"

using namespace zelto;
using namespace zelto::update;

TEST(DownloadPage, OnlyAPlainHttpsAddress) {
  const std::string ok = "https://example.invalid/app";
  const std::string longest = "https://e.invalid/" + std::string(1000 - 18, 'a');
  struct Case {
    const char* name;
    json::Value data;
    std::optional<std::string> page;
  } cases[] = {
      {"https", {{"page", ok}}, ok},
      {"1,000 bytes", {{"page", longest}}, longest},
      {"1,001 bytes", {{"page", longest + "a"}}, std::nullopt},
      {"100,000 bytes", {{"page", ok + std::string(100000, 'a')}}, std::nullopt},
      {"plain http", {{"page", "http://example.invalid/app"}}, std::nullopt},
      {"another scheme", {{"page", "javascript:alert(1)"}}, std::nullopt},
      {"upper-case scheme", {{"page", "HTTPS://example.invalid/app"}}, std::nullopt},
      {"the scheme alone", {{"page", "https://"}}, std::nullopt},
      {"a terminal escape", {{"page", ok + "\x1b[2J"}}, std::nullopt},
      {"a bidi override", {{"page", "https://example.invalid/\xE2\x80\xAE" "kpa.exe"}}, std::nullopt},
      {"a line break", {{"page", ok + "\nhttps://evil.invalid"}}, std::nullopt},
      {"a space", {{"page", "https://example.invalid/a b"}}, std::nullopt},
      {"a tab", {{"page", "https://example.invalid/a\tb"}}, std::nullopt},
      {"not a text", {{"page", 7}}, std::nullopt},
      {"none", json::Value::object(), std::nullopt},
      {"data not an object", json::Value::array(), std::nullopt},
  };
  // Each case's name is printed on failure, so a mismatch shows which rule broke.
  for (const auto& c : cases) EXPECT_EQ(download_page(c.data), c.page) << c.name;
}
