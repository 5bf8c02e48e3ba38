// Masked device ids in the status object.
#include <gtest/gtest.h>

#include "core/cloud/commands.hpp"
#include "core/util/text.hpp"

using zelto::cloud::mask_device_id;

// Ids of up to 12 characters are left alone. Longer ones keep their first 8 and last 4 characters
// around an ellipsis, counted as code points, so "dev_123456789" (13) becomes "dev_1234…6789".
TEST(MaskDeviceId, CountsCharactersNotBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"dev_12345678", "dev_12345678"},               // 12: unchanged
      {"dev_123456789", "dev_1234…6789"},             // 13
      {"dev_0123456789ab", "dev_0123…89ab"},          // 16
      {"设备编号一二三四五六七八", "设备编号一二三四五六七八"},  // 12 characters, 36 bytes: unchanged
      {"设备编号一二三四五六七八九", "设备编号一二三四…六七八九"},
      {"dev_é✓😀abcdefgh", "dev_é✓😀a…efgh"},
  };
  for (const auto& [id, masked] : cases) {
    std::string out = mask_device_id(id);
    EXPECT_EQ(out, masked) << id;
    // Cutting at code points never splits a multi-byte character.
    EXPECT_TRUE(zelto::text::is_valid_utf8(out)) << id;
  }
}
