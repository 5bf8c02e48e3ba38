// The pages built into the program: every file of web/, sub-folders included,
// under its path in the folder and nothing else; only that exact text finds a
// file; each is served with the type of its extension (module scripts need a
// JavaScript type).
#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/web_assets.hpp"
#include "tests/support/temp_dir.hpp"

using namespace zelto;

namespace {

namespace fs = std::filesystem;

const fs::path WEB = fs::path(ZELTO_SOURCE_DIR) / "web";

}  // namespace

TEST(WebAssets, EveryFileOfTheFolderUnderItsPath) {
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(WEB)) {
    const std::string rel = entry.path().lexically_relative(WEB).generic_string();
    // Hidden files stay out, and so does package.json (only node's tests read it).
    if (!entry.is_regular_file() || rel.front() == '.' || rel.find("/.") != std::string::npos || rel == "package.json")
      continue;
    files.push_back(rel);
  }
  std::sort(files.begin(), files.end());
  const auto names = platform::web_asset_names();
  ASSERT_EQ(std::vector<std::string>(names.begin(), names.end()), files);
  EXPECT_NE(std::find(files.begin(), files.end(), "centre/sheets/pair.js"), files.end());
  for (const std::string& name : files) {
    SCOPED_TRACE(name);
    auto asset = platform::find_web_asset(name);
    ASSERT_TRUE(asset.has_value());
    EXPECT_EQ(std::string(asset->bytes), test::read_file(WEB / name));
  }
}

TEST(WebAssets, OnlyTheExactPathFindsAFile) {
  EXPECT_TRUE(platform::find_web_asset("centre/main.js").has_value());
  for (const char* other : {"/centre/main.js", "./centre/main.js", "centre/./main.js", "centre//main.js",
                            "files/../centre/main.js", "Centre/main.js", "centre%2Fmain.js", "centre\\main.js",
                            "centre", "centre/", "main.js", "package.json", "", "index.html/", "centre/main.js?v=1"}) {
    EXPECT_FALSE(platform::find_web_asset(other).has_value()) << other;
  }
}

TEST(WebAssets, TheTypeOfEachKind) {
  struct Case {
    const char* name;
    const char* type;
  };
  for (const Case& c : {Case{"index.html", "text/html; charset=utf-8"}, Case{"bridge.js", "text/javascript; charset=utf-8"},
                        Case{"centre/main.js", "text/javascript; charset=utf-8"},
                        Case{"css/dark.css", "text/css; charset=utf-8"}, Case{"logo.png", "image/png"}}) {
    SCOPED_TRACE(c.name);
    auto asset = platform::find_web_asset(c.name);
    ASSERT_TRUE(asset.has_value());
    EXPECT_EQ(asset->content_type, c.type);
  }
  EXPECT_EQ(platform::content_type_for("data.bin"), "application/octet-stream");
}
