// The key protection and the AI settings against a real Secret Service. Each
// suite runs in a private session made by tests/support/with-keyring (see
// tests/CMakeLists.txt): UnlockedKeyring with an unlocked gnome-keyring,
// LockedKeyring with one that is only activatable and cannot unlock without a
// prompt, HangingKeyring with a name owner that never answers.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/ai/exchange.hpp"
#include "core/ai/store.hpp"
#include "core/crypto/base64.hpp"
#include "core/util/text.hpp"
#include "platform/linux/key_protection.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/python_peer.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/temp_dir.hpp"

using namespace zelto;
using namespace zelto::platform;
using namespace zelto::ports;
using namespace zelto::test;

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The folder a key file would use in this session.
fs::path state_key_folder() { return fs::path(env_or_empty("XDG_STATE_HOME")) / "Kelvornad"; }

ChildResult secret_tool(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/secret-tool");
  return run_child(args, std::chrono::seconds(20));
}

class KeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only ever inside with-keyring's private session.
    ASSERT_NE(env_or_empty("DBUS_SESSION_BUS_ADDRESS"), "");
    ASSERT_NE(env_or_empty("HOME").find("zelto-keyring-"), std::string::npos);
  }
};

class UnlockedKeyring : public KeyringTest {};
class LockedKeyring : public KeyringTest {};
class HangingKeyring : public KeyringTest {};

}  // namespace

TEST_F(UnlockedKeyring, TheWrappingKeyLivesInTheKeyring) {
  auto p = make_key_protection();
  Bytes blob = p->protect(bytes_of("sk-keyring-secret"));
  ASSERT_GE(blob.size(), 5u);
  EXPECT_EQ(std::string(blob.begin(), blob.begin() + 4), "ZKP1");
  EXPECT_EQ(blob[4], KEY_IN_KEYRING);

  // Seen from outside: a 32-byte key under purpose = ai-key, and no key file.
  ChildResult lookup = secret_tool({"lookup", "purpose", "ai-key"});
  ASSERT_EQ(lookup.exit_code, 0) << lookup.err;
  EXPECT_EQ(crypto::base64_decode(lookup.out).size(), 32u);
  EXPECT_FALSE(fs::exists(state_key_folder() / "key-protection"));

  // Another process of the same user reads it back, and seals under the same key.
  auto other = make_key_protection();
  EXPECT_EQ(other->unprotect(blob), bytes_of("sk-keyring-secret"));
  other->protect(bytes_of("again"));
  EXPECT_EQ(secret_tool({"lookup", "purpose", "ai-key"}).out, lookup.out);

  // Once the keyring forgets it, the key is gone for a new reader; a reader
  // that already has it keeps it for the run.
  ASSERT_EQ(secret_tool({"clear", "purpose", "ai-key"}).exit_code, 0);
  EXPECT_EQ(test::error_text_of([&] { make_key_protection()->unprotect(blob); }), "找不到保护 AI Key 的密钥，请重新填写");
  EXPECT_EQ(other->unprotect(blob), bytes_of("sk-keyring-secret"));
}

TEST_F(UnlockedKeyring, AiSettingsKeepOnlyTheSealedKey) {
  TempDir data;
  auto store = ai::open_ai_store(data.path(), make_key_protection());
  json::Value status = ai::ai_save(*store, "openai", "http://127.0.0.1:1/v1", "m", "  sk-in-keyring-77  ");
  EXPECT_EQ(status["keySet"], true);

  const std::string file = read_file(data.path() / "ai.json");
  EXPECT_EQ(file.find("sk-in-keyring-77"), std::string::npos);
  ai::AiConfig saved = store->config();
  Bytes blob = crypto::base64_decode(*saved.encrypted_key);
  EXPECT_EQ(blob[4], KEY_IN_KEYRING);
  EXPECT_EQ(ai::read_api_key(saved, *make_key_protection()), "sk-in-keyring-77");
  // Nothing key-like lands in the data directory or the state folder.
  for (const auto& e : fs::recursive_directory_iterator(data.path())) {
    EXPECT_EQ(e.path().filename(), "ai.json") << e.path();
  }
  EXPECT_FALSE(fs::exists(state_key_folder()));
}

TEST_F(LockedKeyring, AKeyringThatCannotUnlockRefusesWithoutFallback) {
  auto started = std::chrono::steady_clock::now();
  std::string err = test::error_text_of([] { make_key_protection()->protect(bytes_of("x")); });
  EXPECT_EQ(err.rfind(KEYRING_ERROR_PREFIX, 0), 0u) << err;
  EXPECT_GT(err.size(), std::string(KEYRING_ERROR_PREFIX).size());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_FALSE(fs::exists(state_key_folder()));  // no silent fallback to the file

  // ai_save reports it and leaves ai.json as it was.
  TempDir data;
  auto store = ai::open_ai_store(data.path(), make_key_protection());
  ai::ai_save(*store, "deepseek", "", "", std::nullopt);
  const std::string before = read_file(data.path() / "ai.json");
  std::string save_err = test::error_text_of([&] { ai::ai_save(*store, "deepseek", "", "", "sk-never-stored"); });
  EXPECT_EQ(save_err.rfind(KEYRING_ERROR_PREFIX, 0), 0u) << save_err;
  EXPECT_EQ(save_err.find("sk-never-stored"), std::string::npos);
  EXPECT_EQ(read_file(data.path() / "ai.json"), before);
  EXPECT_FALSE(store->config().encrypted_key.has_value());
}

TEST_F(HangingKeyring, ASilentServiceIsBoundedByTheTimeLimit) {
  // A process that owns the Secret Service's name and never answers.
  ChildProcess owner({PYTHON, "-c",
                      "import dbus, sys, time\n"
                      "bus = dbus.SessionBus()\n"
                      "assert bus.request_name('org.freedesktop.secrets') == 1\n"
                      "print('owned', flush=True)\n"
                      "time.sleep(120)\n"});
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (owner.out_so_far().find("owned") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << owner.err_so_far();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto p = make_key_protection({{}, std::chrono::milliseconds(400)});
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(test::error_text_of([&] { p->protect(bytes_of("x")); }), "无法使用系统密钥环：密钥环在 400 毫秒内没有回应");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  EXPECT_FALSE(fs::exists(state_key_folder()));
}
