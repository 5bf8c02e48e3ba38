// The AI settings: ai_save and ai_status, ai.json and its loading, and the
// read-back of the key. The key protection is the in-memory fake here; the
// real one has its own tests.
#include "core/ai/store.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/ai/exchange.hpp"
#include "core/crypto/base64.hpp"
#include "core/json/writer.hpp"
#include "core/util/error.hpp"
#include "platform/fake/data_protection.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/temp_dir.hpp"

using namespace zelto;
using namespace zelto::ai;
using zelto::test::read_file;
using zelto::test::TempDir;
using zelto::test::write_file;

namespace {

class AiStoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<AiStore> open() { return open_ai_store(dir.path(), protection); }
  std::filesystem::path file() const { return dir.path() / "ai.json"; }

  TempDir dir;
  std::shared_ptr<platform::fake::FakeDataProtection> protection =
      std::make_shared<platform::fake::FakeDataProtection>();
};

json::Value status(std::string provider, std::string base, std::string model, bool key_set, bool configured) {
  return json::Value{{"provider", provider}, {"baseUrl", base}, {"model", model}, {"keySet", key_set},
                     {"configured", configured}};
}

}  // namespace

TEST_F(AiStoreTest, StatusOfAnEmptyStore) {
  auto store = open();
  EXPECT_EQ(json::to_compact(ai_status(*store)),
            R"({"baseUrl":"","configured":false,"keySet":false,"model":"","provider":"deepseek"})");
  EXPECT_FALSE(std::filesystem::exists(file()));  // opening writes nothing
}

TEST_F(AiStoreTest, SaveTable) {
  auto store = open();
  struct Step {
    const char* name;
    std::string provider, base, model;
    std::optional<std::string> key;
    std::string error;        // empty: accepted
    json::Value expected;     // the status afterwards
  } steps[] = {
      {"capitals and spaces", " DeepSeek ", " https://x/v1 ", " m1 ", "sk-secret", "",
       status("deepseek", "https://x/v1", "m1", true, true)},
      {"null keeps the key", "deepseek", "", "", std::nullopt, "", status("deepseek", "", "", true, true)},
      {"a display name is refused", "OpenAI 兼容", "b", "m", "other", "AI 供应商只能是 DeepSeek、OpenAI 兼容或 Ollama",
       status("deepseek", "", "", true, true)},
      {"spaces remove the key", "openai", "", "", "   ", "", status("openai", "", "", false, false)},
      {"ollama needs no key", "OLLAMA", "", "", std::nullopt, "", status("ollama", "", "", false, true)},
  };
  for (const auto& s : steps) {
    std::string err = test::error_text_of([&] { EXPECT_EQ(ai_save(*store, s.provider, s.base, s.model, s.key), s.expected); });
    EXPECT_EQ(err, s.error.empty() ? "<no error>" : s.error) << s.name;
    EXPECT_EQ(ai_status(*store), s.expected) << s.name;
  }
  EXPECT_EQ(protection->protect_calls, 1);  // only the first key was sealed
}

TEST_F(AiStoreTest, TheFileNeverHoldsTheKey) {
  auto store = open();
  ai_save(*store, "deepseek", "", "", "  sk-very-secret-1234  ");
  const std::string text = read_file(file());
  EXPECT_EQ(text.find("sk-very-secret"), std::string::npos);
  AiConfig saved = store->config();
  ASSERT_TRUE(saved.encrypted_key);
  EXPECT_EQ(text, "{\n  \"schema\": 1,\n  \"config\": {\n    \"provider\": \"deepseek\",\n    \"base_url\": \"\",\n"
                  "    \"model\": \"\",\n    \"encrypted_key\": \"" + *saved.encrypted_key + "\"\n  }\n}");
  // Standard Base64 of what the protection sealed: the trimmed key.
  crypto::Bytes blob = crypto::base64_decode(*saved.encrypted_key);
  EXPECT_EQ(read_api_key(saved, *protection), "sk-very-secret-1234");
  EXPECT_EQ(std::string(blob.begin(), blob.begin() + 4), "FAKE");

  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Without a key the field is left out.
  ai_save(*store, "ollama", "", "", "");
  EXPECT_EQ(read_file(file()).find("encrypted_key"), std::string::npos);
}

TEST_F(AiStoreTest, Loading) {
  struct Case {
    const char* name;
    std::string content;
    AiConfig expected;
  } cases[] = {
      {"schema 1", R"({"schema":1,"config":{"provider":"ollama","base_url":"b","model":"m","encrypted_key":"QQ=="}})",
       AiConfig{"ollama", "b", "m", "QQ=="}},
      {"keys optional, others ignored", R"( {"schema":1,"config":{"model":"m","extra":[1]},"more":true})",
       AiConfig{"", "", "m", std::nullopt}},
      {"null key", R"({"schema":1,"config":{"provider":"x","encrypted_key":null}})", AiConfig{"x", "", "", std::nullopt}},
      {"no config", R"({"schema":1})", AiConfig{}},
      {"schema 2", R"({"schema":2,"config":{"provider":"ollama"}})", AiConfig{}},
      {"no schema", R"({"config":{"provider":"ollama"}})", AiConfig{}},
      {"malformed", R"({"schema":1,"config":{"provider":5}})", AiConfig{}},
      {"trailing", R"({"schema":1,"config":{"provider":"ollama"}} x)", AiConfig{}},
  };
  for (const auto& c : cases) {
    write_file(file(), c.content);
    EXPECT_EQ(open()->config(), c.expected) << c.name;
  }
  std::filesystem::remove(file());
  std::filesystem::create_directory(file());
  EXPECT_EQ(open()->config(), AiConfig{});
}

TEST_F(AiStoreTest, AFailedSealKeepsTheStoredKeyAndFile) {
  auto store = open();
  ai_save(*store, "deepseek", "", "", "first");
  const std::string before = read_file(file());
  const AiConfig saved = store->config();

  protection->fail_protect = "无法使用系统密钥环：默认密钥环已锁定";
  EXPECT_EQ(test::error_text_of([&] { ai_save(*store, "openai", "http://h", "m", "second"); }),
            "无法使用系统密钥环：默认密钥环已锁定");
  EXPECT_EQ(read_file(file()), before);
  AiConfig now = store->config();
  EXPECT_EQ(now.encrypted_key, saved.encrypted_key);
  // Provider, base URL and model stay set for the rest of the run.
  EXPECT_EQ(now.provider, "openai");
  EXPECT_EQ(now.base_url, "http://h");
}

TEST_F(AiStoreTest, AFailedWriteKeepsTheNewValuesInMemory) {
  auto store = open();
  std::filesystem::create_directory(dir.path() / "ai.json.tmp");
  std::string err = test::error_text_of([&] { ai_save(*store, "ollama", "http://h", "m", std::nullopt); });
  EXPECT_NE(err.find("ai.json.tmp"), std::string::npos) << err;
  EXPECT_EQ(store->config().base_url, "http://h");
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(AiStoreTest, OpeningNeedsTheDataDirectory) {
  write_file(dir.path() / "blocked", "x");
  std::string err = test::error_text_of([&] { open_ai_store(dir.path() / "blocked" / "data", protection); });
  EXPECT_NE(err.find("os error"), std::string::npos) << err;
}

TEST_F(AiStoreTest, ReadingTheKeyBack) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    std::optional<std::string> unprotect_failure;
    std::string result;  // the key, or the error text
  } cases[] = {
      {"no key", std::nullopt, std::nullopt, ""},
      {"not base64", "!!notbase64", std::nullopt, "AI Key 数据损坏，请重新填写"},
      {"protection fails", crypto::base64_encode(crypto::as_bytes("FAKEx")), "找不到保护 AI Key 的密钥，请重新填写",
       "找不到保护 AI Key 的密钥，请重新填写"},
      {"not utf-8", crypto::base64_encode(std::vector<std::uint8_t>{'F', 'A', 'K', 'E', 0xff ^ 0x5a}), std::nullopt,
       "AI Key 解密失败，请重新填写"},
  };
  for (const auto& c : cases) {
    protection->fail_unprotect = c.unprotect_failure;
    AiConfig cfg{"deepseek", "", "", c.stored};
    std::string got;
    try {
      got = read_api_key(cfg, *protection);
    } catch (const std::exception& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.result) << c.name;
  }
}
