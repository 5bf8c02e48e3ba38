// The Wi-Fi joining text: escaping of name and pass phrase (its QR code is
// read back in tests/app/qr_svg_test.cpp, beside the drawing).
#include <gtest/gtest.h>

#include "core/lan/wifi_qr.hpp"

using namespace zelto;

TEST(WifiQr, EscapesTheFiveSpecialCharactersOnly) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {{"a;b:c", "a\\;b\\:c"},     {"say \"hi\"", "say \\\"hi\\\""}, {"back\\slash", "back\\\\slash"},
                        {"a,b", "a\\,b"},           {"书房的电脑", "书房的电脑"},     {"", ""},
                        {"plain name", "plain name"}, {"'*?=", "'*?="}};
  for (const Case& c : cases) EXPECT_EQ(lan::wifi_qr_escape(c.in), c.out) << c.in;
}

TEST(WifiQr, TextOfNameAndPassPhrase) {
  EXPECT_EQ(lan::wifi_qr_text("a;b:c", "p\\w"), "WIFI:T:WPA;S:a\\;b\\:c;P:p\\\\w;;");
  EXPECT_EQ(lan::wifi_qr_text("Net", ""), "WIFI:T:WPA;S:Net;P:;;");
}
