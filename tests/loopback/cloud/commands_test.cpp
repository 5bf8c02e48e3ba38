// The cloud page's commands against the relay stand-in: enrolment and its
// secret, the relay switch, preferences, status and the pass-through requests.
#include "core/cloud/commands.hpp"

#include <gtest/gtest.h>

#include "core/cloud/relay.hpp"
#include "core/cloud/status.hpp"
#include "tests/loopback/cloud/cloud_node.hpp"

using namespace zelto;
using namespace zelto::cloud;
using namespace zelto::test;
using Json = nlohmann::json;

namespace {

class CommandsTest : public CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    // CloudTest::SetUp skips when the Python peer is missing; returning here leaves node_ null,
    // and a skipped test runs no body that would use it.
    if (IsSkipped()) return;
    node_ = std::make_unique<CloudNode>(relay(), node_config("aaaa000000000001", "测试电脑"));
  }
  void TearDown() override { node_.reset(); }

  CloudNode& node() { return *node_; }
  CloudService& cloud() { return *node_->cloud; }
  std::vector<Json> http() { return relay().entries("http"); }
  // The enrolment requests: the push channel that enrolment starts may read
  // the inbox in between.
  std::vector<Json> enrolments() {
    std::vector<Json> out;
    for (Json& e : http()) {
      // Entries are moved out of the temporary copy that http() returned.
      if (e["target"] == "/v1/enroll") out.push_back(std::move(e));
    }
    return out;
  }
  Json last_enrolment() {
    std::vector<Json> log = enrolments();
    // The parsed body of the newest enrolment, or null JSON when there is none, so indexing it
    // yields null instead of calling back() on an empty vector.
    return log.empty() ? Json() : Json::parse(log.back()["body"].get<std::string>());
  }

  std::unique_ptr<CloudNode> node_;
};

}  // namespace

// ------------------------------------------------------------------ enrolment

TEST_F(CommandsTest, EnrolsWithTheTrimmedCodeAndKeepsTheIdentity) {
  relay().set_code("123456", "dev_0123456789abcdef");
  // The code has a leading space and tab and a trailing ideographic space (U+3000); the name has
  // ASCII spaces on both sides. Both must be trimmed, the non-ASCII space included.
  Json out = cloud_enroll(cloud(), " \t123456\u3000", std::string("  书房电脑 "));
  // The page sees the device as its first 8 characters, an ellipsis and its last 4:
  // "dev_0123456789abcdef" becomes "dev_0123…cdef".
  EXPECT_EQ(out, Json({{"device", "dev_0123…cdef"}, {"name", "书房电脑"}}));

  auto log = enrolments();
  ASSERT_EQ(log.size(), 1u);
  // The trimmed code goes in the X-Enroll-Code header, not in the body.
  EXPECT_EQ(log[0]["headers"]["X-Enroll-Code"], "123456");
  Settings s = node().settings();
  ASSERT_TRUE(s.cloud_secret.has_value());
  // The pubkey sent matches the secret now in settings, so the secret exists before the request
  // and is kept afterwards.
  EXPECT_EQ(Json::parse(log[0]["body"].get<std::string>())["pubkey"], *crypto::device_public_key(*s.cloud_secret));
  EXPECT_EQ(s.cloud_device, "dev_0123456789abcdef");
  EXPECT_TRUE(s.cloud_enabled);
  // The settings in memory equal those reloaded from config.json: enrolment writes them to disk.
  EXPECT_EQ(node().saved_settings(), s);
  EXPECT_TRUE(node().rec->has_log("[cloud] enroll requested as 书房电脑"));
  EXPECT_TRUE(node().rec->has_log("[cloud] enrolled as dev_0123456789abcdef"));
  // A successful enrolment starts the relay loop.
  EXPECT_TRUE(relay_loop_running());

  // Enrolling again keeps the valid secret: the same public key goes out.
  const std::string first_secret = *s.cloud_secret;
  relay().set_code("654321", "dev_second");
  cloud_enroll(cloud(), "654321", std::nullopt);
  EXPECT_EQ(node().settings().cloud_secret, first_secret);
  // last_enrolment reads the log afresh; `log` still holds only the first request.
  EXPECT_EQ(last_enrolment()["pubkey"],
            Json::parse(log[0]["body"].get<std::string>())["pubkey"]);
  EXPECT_EQ(node().settings().cloud_device, "dev_second");
}

TEST_F(CommandsTest, CodeMustBeSixAsciiDigitsAndNothingIsSentOtherwise) {
  relay().set_code("123456", "dev_x");
  const std::string hint = "请输入 6 位数字绑定码（在 127.0.0.1 上查看）";
  // Five and seven digits, a fullwidth last digit, all fullwidth digits, an inner space, letters,
  // empty and blank: fullwidth digits are refused although Unicode counts them as digits.
  for (const char* code : {"12345", "1234567", "12345６", "１２３４５６", "12 456", "abcdef", "", "   "}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(error_of([&] { cloud_enroll(cloud(), code, std::string("PC")); }), hint);
  }
  EXPECT_TRUE(http().empty());
  Settings s = node().settings();
  EXPECT_FALSE(s.cloud_secret.has_value());
  EXPECT_FALSE(s.cloud_device.has_value());
  EXPECT_FALSE(relay_loop_running());
}

TEST_F(CommandsTest, MissingOrBlankNameIsTheDeviceName) {
  relay().set_code("123456", "dev_x");
  // An absent name, then one made only of ASCII and ideographic spaces.
  for (std::optional<std::string> name : {std::optional<std::string>(), std::optional<std::string>(" \u3000\t")}) {
    // Clearing the logs lets has_log see only this round's line.
    node().rec->with([](Recorder& r) { r.logs.clear(); return 0; });
    Json out = cloud_enroll(cloud(), "123456", name);
    EXPECT_EQ(out["name"], "测试电脑");
    EXPECT_EQ(last_enrolment()["name"], "测试电脑");
    EXPECT_TRUE(node().rec->has_log("[cloud] enroll requested as 测试电脑"));
  }
}

TEST_F(CommandsTest, BadStoredSecretIsReplacedBeforeTheRequest) {
  relay().set_code("123456", "dev_x");
  // Secrets to be replaced: non-hex text, 63 and 66 characters, and empty; the valid replacement
  // is 64 characters, the length of SEED_A.
  for (const std::string& bad : {std::string("xyz"), std::string(63, 'a'), std::string(66, 'b'), std::string()}) {
    SCOPED_TRACE(bad);
    // Set only in memory, so enrolment has to judge the stored value itself before using it.
    node().set([&](Settings& s) { s.cloud_secret = bad; });
    cloud_enroll(cloud(), "123456", std::string("PC"));
    std::optional<std::string> now = node().settings().cloud_secret;
    ASSERT_TRUE(now.has_value());
    EXPECT_NE(*now, bad);
    EXPECT_EQ(now->size(), 64u);
    EXPECT_EQ(last_enrolment()["pubkey"], *crypto::device_public_key(*now));
  }
}

TEST_F(CommandsTest, FailedEnrolmentKeepsTheNewSecretAndLogsTheWholeError) {
  relay().set_code("123456", "dev_x");
  // The page gets the failure with its short reason; the log keeps the whole chain.
  EXPECT_EQ(error_of([&] { cloud_enroll(cloud(), "000000", std::string("PC")); }), "绑定失败：绑定码无效或已过期");
  EXPECT_TRUE(node().rec->has_log("[cloud] enroll failed: 绑定失败: 绑定码无效或已过期（HTTP 403）"));
  Settings s = node().settings();
  ASSERT_TRUE(s.cloud_secret.has_value());
  // The secret generated before the refused request stays valid, in memory and on disk, while
  // device and switch stay unset.
  EXPECT_TRUE(crypto::device_public_key(*s.cloud_secret).has_value());
  EXPECT_EQ(node().saved_settings().cloud_secret, s.cloud_secret);
  EXPECT_FALSE(s.cloud_device.has_value());
  EXPECT_FALSE(s.cloud_enabled);

  // Over a dead network the log carries the transport's own text.
  relay().post("/accept", {{"mode", "close"}});
  const std::string dropped = error_of([&] { cloud_enroll(cloud(), "123456", std::string("PC")); });
  relay().post("/accept", {{"mode", "serve"}});
  // Where the connection breaks decides which of the two texts appears, so either is accepted.
  EXPECT_TRUE(dropped == "绑定失败：与服务器的连接中断" || dropped == "绑定失败：无法建立安全连接") << dropped;
  bool network_line = false;
  for (const auto& line : node().rec->logs_copy())
    if (line.rfind("[cloud] enroll failed: 绑定失败: 网络错误：", 0) == 0) network_line = true;
  EXPECT_TRUE(network_line);
  // The secret saved after the first failure was reused, not replaced again.
  EXPECT_EQ(node().settings().cloud_secret, s.cloud_secret);
}

// ------------------------------------------------------------------ preferences

TEST_F(CommandsTest, OnlyNotificationsSendsNothing) {
  node().bind(relay(), "dev_test", SEED_A);
  // Only notifications is given; with all three server preferences absent no request is made.
  Json status = cloud_update_prefs(cloud(), false, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(status["notifications"], false);
  EXPECT_FALSE(node().saved_settings().cloud_notifications);
  EXPECT_TRUE(http().empty());
}

TEST_F(CommandsTest, BadRetentionFailsAfterNotificationsWereSaved) {
  node().bind(relay(), "dev_test", SEED_A);
  // 14 is not an allowed retention. Notifications=false is saved before the check fails, while
  // mail and key are neither saved nor sent.
  EXPECT_EQ(error_of([&] { cloud_update_prefs(cloud(), false, 14, true, std::string("sk")); }),
            "留存天数只能是 0/1/3/7/30/90");
  Settings s = node().settings();
  EXPECT_FALSE(s.cloud_notifications);
  // 30 is the default retention, as the status test shows.
  EXPECT_EQ(s.cloud_retention, 30);
  EXPECT_FALSE(s.cloud_mail);
  EXPECT_TRUE(http().empty());
}

TEST_F(CommandsTest, ServerPreferencesGoOutInOneSignedPost) {
  node().bind(relay(), "dev_test", SEED_A);
  // Each allowed value is accepted and saved locally.
  for (std::int64_t days : RETENTION_DAYS) {
    cloud_update_prefs(cloud(), std::nullopt, days, std::nullopt, std::nullopt);
    EXPECT_EQ(node().settings().cloud_retention, days);
  }
  relay().post("/log/clear");
  // The key is sent trimmed of its spaces and newline.
  Json status = cloud_update_prefs(cloud(), std::nullopt, 7, true, std::string("  sk-secret-1 \n"));
  EXPECT_EQ(status["retention"], 7);
  EXPECT_EQ(status["mail"], true);
  auto log = http();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["verdict"], "ok");
  EXPECT_EQ(log[0]["target"], "/v1/settings");
  // The body's keys are in alphabetical order, so the exact text can be compared.
  EXPECT_EQ(log[0]["body"], R"({"deepseek_key":"sk-secret-1","mail_enabled":true,"retention_days":7})");
  // The key stays with the service, not in the PC's settings.
  EXPECT_EQ(read_file(node().dir / "config.json").find("sk-secret-1"), std::string::npos);
  // The service reports the key as set, so it received it.
  EXPECT_EQ(cloud_server_settings(cloud())["ai_key_set"], true);
}

TEST_F(CommandsTest, PreferencesOfAnUnboundPcAreSavedWithoutError) {
  // An unbound PC saves retention and mail locally, sends nothing and raises no error; the empty
  // key is not sent either.
  Json status = cloud_update_prefs(cloud(), std::nullopt, 90, false, std::string(""));
  EXPECT_EQ(status["retention"], 90);
  EXPECT_EQ(node().saved_settings().cloud_retention, 90);
  EXPECT_TRUE(http().empty());
}

// ------------------------------------------------------------------ pass-through requests

TEST_F(CommandsTest, HistoryPathsAreSignedWithTheirQuery) {
  node().bind(relay(), "dev_test", SEED_A);
  struct Case {
    std::optional<std::int64_t> before;
    std::optional<std::uint64_t> limit;
    const char* target;
  };
  // With no limit, 50 is used; a missing before is left out; a negative before and a zero limit
  // pass unchanged; the largest uint64 is printed in full.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "/v1/history?limit=50"},
      {1700000000123, 40, "/v1/history?before=1700000000123&limit=40"},
      {-5, std::nullopt, "/v1/history?before=-5&limit=50"},
      {std::nullopt, 0, "/v1/history?limit=0"},
      {std::nullopt, 18446744073709551615u, "/v1/history?limit=18446744073709551615"},
  };
  // Seeds one history item for dev_test, so every listing reports a total of 1.
  relay().post("/history", {{"device", "dev_test"}, {"items", {{{"app", "微信"}, {"code", "1234"}}}}});
  for (const Case& c : cases) {
    Json data = cloud_history(cloud(), c.before, c.limit);
    EXPECT_EQ(data["total"], 1);
    EXPECT_EQ(http().back()["target"], c.target);
    EXPECT_EQ(http().back()["verdict"], "ok");
  }
  // Clearing reports the one seeded item, sent as a POST.
  EXPECT_EQ(cloud_history_clear(cloud()), Json({{"cleared", 1}}));
  EXPECT_EQ(http().back()["method"], "POST");
  EXPECT_EQ(http().back()["target"], "/v1/history/clear");
  EXPECT_EQ(cloud_server_devices(cloud())["items"][0]["device"], "dev_test");
  EXPECT_EQ(http().back()["target"], "/v1/devices");
}

TEST_F(CommandsTest, MailTestTrimsBothTexts) {
  node().bind(relay(), "dev_test", SEED_A);
  // The user ends with an ideographic space and the pass has tabs, spaces and a newline around it;
  // the inner space of "p w" is kept.
  EXPECT_EQ(cloud_mail_test(cloud(), "  me@example.com\u3000", "\t p w \n"), Json({{"sent", true}}));
  EXPECT_EQ(http().back()["body"], R"({"pass":"p w","user":"me@example.com"})");
  EXPECT_EQ(http().back()["verdict"], "ok");
  // Empty texts are the page's business.
  cloud_mail_test(cloud(), " ", "");
  // Blank inputs become empty strings and are still sent.
  EXPECT_EQ(http().back()["body"], R"({"pass":"","user":""})");
}

TEST_F(CommandsTest, UnboundPcMakesNoRequest) {
  // Every pass-through request; each must fail before any network use.
  const std::vector<std::function<void()>> calls = {
      [&] { cloud_server_settings(cloud()); },
      [&] { cloud_server_devices(cloud()); },
      [&] { cloud_history(cloud(), std::nullopt, std::nullopt); },
      [&] { cloud_history_clear(cloud()); },
      [&] { cloud_mail_test(cloud(), "u", "p"); },
  };
  // A device id without its secret counts as unbound.
  node().set([](Settings& s) { s.cloud_device = "dev_test"; });  // a device without its secret is unbound
  for (const auto& call : calls) EXPECT_EQ(error_of(call), "尚未绑定设备");
  EXPECT_TRUE(relay().entries().empty());
}

TEST_F(CommandsTest, ServiceErrorsReachThePageUnchanged) {
  node().bind(relay(), "dev_test", SEED_A);
  // A scripted 400 with a service message: the page text is that message followed by "（HTTP 400）".
  relay().script("/v1/mail/test", {{"status", 400}, {"body", {{"ok", false}, {"error", {{"message", "邮箱登录失败"}}}}}});
  EXPECT_EQ(error_of([&] { cloud_mail_test(cloud(), "u", "p"); }), "邮箱登录失败（HTTP 400）");
  relay().script("/v1/history", {{"body", {{"ok", false}, {"error", {{"message", "太频繁"}}}}}});
  // With no status in the script the message arrives alone, without an HTTP suffix.
  EXPECT_EQ(error_of([&] { cloud_history(cloud(), std::nullopt, std::nullopt); }), "太频繁");
}

// ------------------------------------------------------------------ status and switches

TEST_F(CommandsTest, StatusReflectsSettingsAndRelayValues) {
  // A fresh node reports the defaults: unbound, switched off, notifications on, retention 30, mail
  // off, an empty channel, lastSync 0 and no error; statusUrl is the API base plus "/status".
  Json status = cloud_status(cloud());
  EXPECT_EQ(status, Json({{"api", relay().api_base()},
                          {"bound", false},
                          {"channel", ""},
                          {"connected", false},
                          {"device", nullptr},
                          {"enabled", false},
                          {"lastError", nullptr},
                          {"lastSync", 0},
                          {"mail", false},
                          {"notifications", true},
                          {"retention", 30},
                          {"statusUrl", relay().api_base() + "/status"}}));
  // Empty texts count as present for `bound`.
  node().set([](Settings& s) {
    // Empty strings are set, not reset.
    s.cloud_device = "";
    s.cloud_secret = "";
  });
  // `bound` tests presence only, not content.
  EXPECT_EQ(cloud_status(cloud())["bound"], true);
  EXPECT_EQ(cloud_status(cloud())["device"], "");
  node().set([](Settings& s) { s.cloud_device = "dev_abcdefgh12345678"; });
  // These globals are written directly; CloudNode's constructor resets them, so values do not
  // carry over between tests.
  RELAY_LAST_SYNC = 1700000000000;
  set_relay_error("连接中断：x");
  status = cloud_status(cloud());
  // "dev_abcdefgh12345678" becomes "dev_abcd…5678": 8 leading and 4 trailing characters.
  EXPECT_EQ(status["device"], "dev_abcd…5678");
  EXPECT_EQ(status["channel"], "cloud");
  EXPECT_EQ(status["lastSync"], 1700000000000);
  EXPECT_EQ(status["lastError"], "连接中断：x");
}

TEST_F(CommandsTest, SwitchingOffAndUnbindingClearConnectedAtOnce) {
  // Bound but switched off, so binding starts no loop.
  node().bind(relay(), "dev_test", SEED_A, false);
  // Pretends a live connection, so the status returned after switching off must show it cleared at
  // once.
  RELAY_CONNECTED = true;
  Json status = cloud_set_enabled(cloud(), false);
  EXPECT_EQ(status["connected"], false);
  EXPECT_EQ(status["enabled"], false);
  EXPECT_FALSE(node().saved_settings().cloud_enabled);

  // Switching on saves the switch and starts the relay loop.
  status = cloud_set_enabled(cloud(), true);
  EXPECT_EQ(status["enabled"], true);
  EXPECT_TRUE(relay_loop_running());
  EXPECT_TRUE(node().saved_settings().cloud_enabled);

  RELAY_CONNECTED = true;
  // Unbinding reports disconnected at once and removes device, secret and switch from the saved
  // file.
  status = cloud_unbind(cloud());
  EXPECT_EQ(status["connected"], false);
  EXPECT_EQ(status["bound"], false);
  EXPECT_EQ(status["enabled"], false);
  Settings saved = node().saved_settings();
  EXPECT_FALSE(saved.cloud_device.has_value());
  EXPECT_FALSE(saved.cloud_secret.has_value());
  EXPECT_FALSE(saved.cloud_enabled);
}
