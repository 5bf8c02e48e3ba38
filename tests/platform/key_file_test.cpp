// The key protection without a Secret Service: the wrapping key lives in a
// private file under the user's state folder. The environment is a table
// without a session bus, so the machine's own bus is never contacted.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/ai/exchange.hpp"
#include "core/ai/store.hpp"
#include "core/crypto/base64.hpp"
#include "core/crypto/bytes.hpp"
#include "platform/linux/key_protection.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/temp_dir.hpp"

using namespace zelto;
using namespace zelto::platform;
using namespace zelto::ports;
using zelto::test::TempDir;

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class KeyFileTest : public ::testing::Test {
 protected:
  std::shared_ptr<DataProtection> protection(const fs::path& state) {
    return make_key_protection({program::env_table({{"HOME", (dir / "home").string()},
                                                   {"XDG_STATE_HOME", state.string()}}),
                                std::chrono::milliseconds(5000)});
  }
  fs::path state() const { return dir / "state"; }
  fs::path key_file() const { return dir / "state" / "Kelvornad" / "key-protection"; }

  TempDir dir;
};

}  // namespace

TEST_F(KeyFileTest, SealsWithAPrivateKeyFile) {
  const std::string secret = "sk-test-0123456789";
  Bytes blob = protection(state())->protect(bytes_of(secret));

  ASSERT_EQ(blob.size(), 5 + 12 + secret.size() + 16);
  EXPECT_EQ(std::string(blob.begin(), blob.begin() + 4), "ZKP1");
  EXPECT_EQ(blob[4], KEY_IN_FILE);
  EXPECT_EQ(std::string(blob.begin(), blob.end()).find(secret), std::string::npos);

  EXPECT_EQ(fs::file_size(key_file()), 32u);
  EXPECT_EQ(mode_of(key_file()), 0600u);
  EXPECT_EQ(mode_of(key_file().parent_path()), 0700u);

  // Another instance of the same user reads it back through the file.
  EXPECT_EQ(protection(state())->unprotect(blob), bytes_of(secret));
  // Each seal has its own nonce.
  EXPECT_NE(protection(state())->protect(bytes_of(secret)), blob);
}

TEST_F(KeyFileTest, EachUserHasARandomKey) {
  Bytes a = protection(dir / "a")->protect(bytes_of("k"));
  Bytes b = protection(dir / "b")->protect(bytes_of("k"));
  EXPECT_NE(test::read_file(dir / "a" / "Kelvornad" / "key-protection"),
            test::read_file(dir / "b" / "Kelvornad" / "key-protection"));
  EXPECT_EQ(test::error_text_of([&] { protection(dir / "b")->unprotect(a); }), "AI Key 数据损坏，请重新填写");
  // Another state folder without a key file: the key is gone.
  EXPECT_EQ(test::error_text_of([&] { protection(dir / "c")->unprotect(a); }), "找不到保护 AI Key 的密钥，请重新填写");
  EXPECT_FALSE(fs::exists(dir / "c" / "Kelvornad"));  // reading makes nothing
}

TEST_F(KeyFileTest, BrokenBlobs) {
  auto p = protection(state());
  const Bytes good = p->protect(bytes_of("secret"));
  auto changed = [&](std::size_t at) {
    Bytes b = good;
    b[at] ^= 1;
    return b;
  };
  struct Case {
    const char* name;
    Bytes blob;
    std::string error;
  } cases[] = {
      {"magic", changed(0), "AI Key 数据损坏，请重新填写"},
      {"ciphertext", changed(5 + 12), "AI Key 数据损坏，请重新填写"},
      {"tag", changed(good.size() - 1), "AI Key 数据损坏，请重新填写"},
      {"nonce", changed(6), "AI Key 数据损坏，请重新填写"},
      {"unknown place", [&] { Bytes b = good; b[4] = 3; return b; }(), "AI Key 数据损坏，请重新填写"},
      {"too short", Bytes(good.begin(), good.begin() + 32), "AI Key 数据损坏，请重新填写"},
      {"empty", Bytes{}, "AI Key 数据损坏，请重新填写"},
      // The place byte is authenticated: a file blob relabelled as a keyring
      // one fails (here already because no keyring is reachable).
      {"keyring without a bus", [&] { Bytes b = good; b[4] = KEY_IN_KEYRING; return b; }(),
       "无法使用系统密钥环：会话总线上没有密钥环服务"},
  };
  for (const auto& c : cases) EXPECT_EQ(test::error_text_of([&] { p->unprotect(c.blob); }), c.error) << c.name;
  EXPECT_EQ(p->unprotect(good), bytes_of("secret"));
}

TEST_F(KeyFileTest, TheKeyIsCachedOnceRead) {
  auto p = protection(state());
  Bytes blob = p->protect(bytes_of("secret"));
  fs::remove(key_file());
  EXPECT_EQ(p->unprotect(blob), bytes_of("secret"));
  EXPECT_EQ(test::error_text_of([&] { protection(state())->unprotect(blob); }), "找不到保护 AI Key 的密钥，请重新填写");
}

TEST_F(KeyFileTest, FolderRules) {
  // Without XDG_STATE_HOME (or with a relative one) the folder is ~/.local/state.
  for (const char* state_value : {"", "relative/state"}) {
    TempDir home;
    auto p = make_key_protection({program::env_table({{"HOME", home.path().string()}, {"XDG_STATE_HOME", state_value}}),
                                  std::chrono::milliseconds(5000)});
    p->protect(bytes_of("x"));
    EXPECT_TRUE(fs::exists(home.path() / ".local" / "state" / "Kelvornad" / "key-protection")) << state_value;
    EXPECT_EQ(mode_of(home.path() / ".local" / "state"), 0700u);
  }

  // A wider folder is narrowed to 0700.
  fs::create_directories(state() / "Kelvornad");
  ::chmod((state() / "Kelvornad").c_str(), 0755);
  protection(state())->protect(bytes_of("x"));
  EXPECT_EQ(mode_of(state() / "Kelvornad"), 0700u);
}

TEST_F(KeyFileTest, RefusesLinksAndForeignFiles) {
  // A symbolic link in the folder's place is not followed.
  fs::create_directories(dir / "elsewhere");
  fs::create_directories(dir / "linked");
  fs::create_symlink(dir / "elsewhere", dir / "linked" / "Kelvornad");
  std::string err = test::error_text_of([&] { protection(dir / "linked")->protect(bytes_of("x")); });
  EXPECT_NE(err.find("linked/Kelvornad"), std::string::npos) << err;
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));

  // Nor in the file's place.
  fs::create_directories(state() / "Kelvornad");
  fs::create_symlink(dir / "elsewhere" / "target", key_file());
  err = test::error_text_of([&] { protection(state())->protect(bytes_of("x")); });
  EXPECT_NE(err.find("key-protection"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(dir / "elsewhere" / "target"));
  fs::remove(key_file());

  // A file that is not a key is reported, not replaced.
  test::write_file(key_file(), "short");
  err = test::error_text_of([&] { protection(state())->protect(bytes_of("x")); });
  EXPECT_EQ(err, key_file().string() + ": 不是有效的密钥文件");
  EXPECT_EQ(test::read_file(key_file()), "short");
}

TEST_F(KeyFileTest, AnUnusableStateFolderIsAnError) {
  test::write_file(dir / "blocked", "a file where a folder must be");
  std::string err = test::error_text_of([&] { protection(dir / "blocked")->protect(bytes_of("x")); });
  EXPECT_NE(err.find("blocked"), std::string::npos) << err;
  EXPECT_NE(err.find("os error"), std::string::npos) << err;
}

TEST_F(KeyFileTest, AiSettingsKeepOnlyTheSealedKey) {
  TempDir data;
  auto store = ai::open_ai_store(data.path(), protection(state()));
  ai::ai_save(*store, "deepseek", "", "", " sk-file-mode-99 ");
  EXPECT_EQ(test::read_file(data.path() / "ai.json").find("sk-file-mode-99"), std::string::npos);
  ai::AiConfig saved = store->config();
  Bytes blob = crypto::base64_decode(*saved.encrypted_key);
  EXPECT_EQ(std::string(blob.begin(), blob.begin() + 5), std::string("ZKP1\x02", 5));
  // The wrapping key is under the state folder, never in the data directory.
  EXPECT_EQ(mode_of(key_file()), 0600u);
  for (const auto& e : fs::recursive_directory_iterator(data.path())) {
    EXPECT_EQ(e.path().filename(), "ai.json") << e.path();
  }
  EXPECT_EQ(ai::read_api_key(saved, *protection(state())), "sk-file-mode-99");
  // A copied ai.json read with another state folder does not give the key.
  EXPECT_EQ(test::error_text_of([&] { ai::read_api_key(saved, *protection(dir / "other")); }),
            "找不到保护 AI Key 的密钥，请重新填写");
}
