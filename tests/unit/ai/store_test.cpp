// The AI settings: ai_save and ai_status, ai.json and its loading, and the
// read-back of the key. The key protection is the in-memory fake here; the
// real one has its own tests.
#include "core/ai/store.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>

#include "core/ai/exchange.hpp"
#include "core/ai/request.hpp"
#include "core/crypto/base64.hpp"
#include "core/json/writer.hpp"
#include "core/util/error.hpp"
#include "platform/fake/data_protection.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/gate.hpp"
#include "tests/support/temp_dir.hpp"

using namespace zelto;
using namespace zelto::ai;
using zelto::test::read_file;
using zelto::test::TempDir;
using zelto::test::write_file;

namespace {

// Each test gets a fresh temporary data directory and one shared fake protection. That lets a test
// make the fake fail, or read its call count, while the store is using it.
class AiStoreTest : public ::testing::Test {
 protected:
  // Opens a new store over the same directory on each call, so calling it again loads ai.json
  // afresh.
  std::shared_ptr<AiStore> open() { return open_ai_store(dir.path(), protection); }
  std::filesystem::path file() const { return dir.path() / "ai.json"; }

  TempDir dir;
  std::shared_ptr<platform::fake::FakeDataProtection> protection =
      std::make_shared<platform::fake::FakeDataProtection>();
};

// Builds the expected ai_status object field by field.
json::Value status(std::string provider, std::string base, std::string model, bool key_set, bool configured) {
  return json::Value{{"provider", provider}, {"baseUrl", base}, {"model", model}, {"keySet", key_set},
                     {"configured", configured}};
}

}  // namespace

// An empty store reports deepseek with nothing set and configured false, written with its keys in
// sorted order.
TEST_F(AiStoreTest, StatusOfAnEmptyStore) {
  auto store = open();
  EXPECT_EQ(json::to_compact(ai_status(*store)),
            R"({"baseUrl":"","configured":false,"keySet":false,"model":"","provider":"deepseek"})");
  EXPECT_FALSE(std::filesystem::exists(file()));  // opening writes nothing
}

// The steps share one store and run in order, each starting from the previous step's settings.
// Provider names are trimmed and lowercased. A null key keeps the stored one only while the
// effective server stays the same, and a trailing slash does not make it a different server.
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
      {"null keeps the key for the same server", "openai", "https://x/v1/", "m2", std::nullopt, "",
       status("openai", "https://x/v1/", "m2", true, true)},
      {"a display name is refused", "OpenAI 兼容", "b", "m", "other", "AI 供应商只能是 DeepSeek、OpenAI 兼容或 Ollama",
       status("openai", "https://x/v1/", "m2", true, true)},
      // The provider's default is another server: the key is not taken there.
      {"null with another server drops the key", "deepseek", "", "m2", std::nullopt, "",
       status("deepseek", "", "m2", false, false)},
      {"a key for the default server", "deepseek", "", "", "sk-second", "", status("deepseek", "", "", true, true)},
      {"the default written out is the same server", "DeepSeek", "https://api.deepseek.com/v1", "", std::nullopt, "",
       status("deepseek", "https://api.deepseek.com/v1", "", true, true)},
      {"spaces remove the key", "openai", "", "", "   ", "", status("openai", "", "", false, false)},
      {"ollama needs no key", "OLLAMA", "", "", std::nullopt, "", status("ollama", "", "", false, true)},
  };
  // error_text_of gives <no error> when the save doesn't throw. The status is checked both as
  // ai_save's return value and afterwards, so a refused save must leave the previous status in
  // place.
  for (const auto& s : steps) {
    std::string err = test::error_text_of([&] { EXPECT_EQ(ai_save(*store, s.provider, s.base, s.model, s.key), s.expected); });
    EXPECT_EQ(err, s.error.empty() ? "<no error>" : s.error) << s.name;
    EXPECT_EQ(ai_status(*store), s.expected) << s.name;
  }
  // sk-secret and sk-second are sealed. Null and blank keys never reach protect, and the refused
  // display name fails before sealing.
  EXPECT_EQ(protection->protect_calls, 2);  // only the two keys were sealed
}

// A keyring that takes its time to seal a key (an unlock prompt): meanwhile
// the settings before the save are seen whole, by the page's status and by
// the AI request alike; afterwards the new ones, whole; a seal that fails
// leaves the old ones. An AI action never sends the old key to the new server.
TEST_F(AiStoreTest, ASaveWaitingForTheKeyringShowsNoMix) {
  // Wraps the shared fake so protect blocks on the gate once one is set, while unprotect and the
  // fake's failure switches still apply.
  class HeldProtection final : public ports::DataProtection {
   public:
    explicit HeldProtection(std::shared_ptr<platform::fake::FakeDataProtection> inner) : inner_(std::move(inner)) {}
    std::vector<std::uint8_t> protect(std::span<const std::uint8_t> plain) override {
      if (gate) gate->wait();
      return inner_->protect(plain);
    }
    std::vector<std::uint8_t> unprotect(std::span<const std::uint8_t> blob) override { return inner_->unprotect(blob); }
    std::shared_ptr<test::Gate> gate;

   private:
    std::shared_ptr<platform::fake::FakeDataProtection> inner_;
  };
  // Where an action with these settings goes, and with which key.
  auto request_of = [&](const AiStore& s) {
    const AiConfig c = s.config();
    // The key is decrypted through the inner fake, not the held wrapper, so reading it never waits
    // on the gate.
    AiRequest r = build_ai_request(c, read_api_key(c, *protection), AiArgs{"ask", "x", std::nullopt, std::nullopt});
    return r.endpoint + " " + r.key;
  };
  struct Case {
    const char* name;
    std::optional<std::string> seal_failure;
  } cases[] = {{"sealed", std::nullopt}, {"the seal fails", "无法使用系统密钥环：默认密钥环已锁定"}};
  // Both cases reopen the same directory, so the second starts from the file the first one left.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto held = std::make_shared<HeldProtection>(protection);
    auto store = open_ai_store(dir.path(), held);
    // Clears any seal failure left by the previous case, so the initial sk-old save succeeds.
    protection->fail_protect.reset();
    ai_save(*store, "deepseek", "", "m-old", "sk-old");
    const AiConfig before = store->config();
    const json::Value old_status = ai_status(*store);
    const std::string old_file = read_file(file());
    ASSERT_EQ(request_of(*store), "https://api.deepseek.com/v1/chat/completions sk-old");

    // The gate is set only after the initial save, so just the saving thread below is held.
    held->gate = std::make_shared<test::Gate>();
    protection->fail_protect = c.seal_failure;
    // The thread swallows Error, so a failing seal ends the thread quietly instead of terminating
    // the test.
    std::thread saving([&] {
      try {
        ai_save(*store, "openai", "https://new.example/v1", "m-new", "sk-new");
      } catch (const Error&) {
      }
    });
    // Waits until the saving thread is held inside protect. From here until the gate opens, the
    // store must still show the old config, status and request.
    ASSERT_TRUE(held->gate->reached(1));
    EXPECT_EQ(store->config(), before);
    EXPECT_EQ(ai_status(*store), old_status);
    EXPECT_EQ(request_of(*store), "https://api.deepseek.com/v1/chat/completions sk-old");
    held->gate->open();
    saving.join();
    // A failed seal must leave both the in-memory config and the file exactly as they were.
    if (c.seal_failure) {
      EXPECT_EQ(store->config(), before);
      EXPECT_EQ(read_file(file()), old_file);
    } else {
      EXPECT_EQ(ai_status(*store), status("openai", "https://new.example/v1", "m-new", true, true));
      EXPECT_EQ(request_of(*store), "https://new.example/v1/chat/completions sk-new");
    }
  }
}

// The file holds the key only as the Base64 of the sealed blob, and the key is trimmed before
// sealing. The JSON uses two-space indentation, with fields in the order provider, base_url,
// model, encrypted_key.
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
  // The fake's blob starts with the four bytes FAKE.
  EXPECT_EQ(std::string(blob.begin(), blob.begin() + 4), "FAKE");

  // Only the owner may read and write the file: mode 0600.
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Without a key the field is left out.
  ai_save(*store, "ollama", "", "", "");
  EXPECT_EQ(read_file(file()).find("encrypted_key"), std::string::npos);
}

// A file that is not schema 1 with a well-typed config, or that has text after the JSON, loads as
// the empty default instead of failing. Missing fields load as empty, unknown ones are ignored,
// and a null key loads as no key.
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
  // A directory standing where ai.json should be also loads as the default.
  std::filesystem::remove(file());
  std::filesystem::create_directory(file());
  EXPECT_EQ(open()->config(), AiConfig{});
}

TEST_F(AiStoreTest, AFailedSealChangesNothing) {
  auto store = open();
  ai_save(*store, "deepseek", "", "", "first");
  const std::string before = read_file(file());
  const AiConfig saved = store->config();

  protection->fail_protect = "无法使用系统密钥环：默认密钥环已锁定";
  EXPECT_EQ(test::error_text_of([&] { ai_save(*store, "openai", "http://h", "m", "second"); }),
            "无法使用系统密钥环：默认密钥环已锁定");
  EXPECT_EQ(read_file(file()), before);
  // Nothing changes: the old key never meets the new server.
  EXPECT_EQ(store->config(), saved);
}

// A directory at ai.json.tmp blocks the temporary file, so the write fails with an error naming
// it. Even so, the store already holds the new base URL, and ai.json is never created.
TEST_F(AiStoreTest, AFailedWriteKeepsTheNewValuesInMemory) {
  auto store = open();
  std::filesystem::create_directory(dir.path() / "ai.json.tmp");
  std::string err = test::error_text_of([&] { ai_save(*store, "ollama", "http://h", "m", std::nullopt); });
  EXPECT_NE(err.find("ai.json.tmp"), std::string::npos) << err;
  EXPECT_EQ(store->config().base_url, "http://h");
  EXPECT_FALSE(std::filesystem::exists(file()));
}

// A regular file in the path means the data directory can't be created, so opening fails with the
// operating system's error text.
TEST_F(AiStoreTest, OpeningNeedsTheDataDirectory) {
  write_file(dir.path() / "blocked", "x");
  std::string err = test::error_text_of([&] { open_ai_store(dir.path() / "blocked" / "data", protection); });
  EXPECT_NE(err.find("os error"), std::string::npos) << err;
}

// Each case sets fail_unprotect, replacing the previous case's value. A missing key reads as the
// empty string. Bad Base64 and an unprotect failure each give their own message, and the unprotect
// failure's text passes through unchanged. Plain bytes that aren't UTF-8 give the decryption
// message.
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
    // read_api_key reports failures by throwing, so the exception text becomes the result that is
    // compared.
    try {
      got = read_api_key(cfg, *protection);
    } catch (const std::exception& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.result) << c.name;
  }
}
