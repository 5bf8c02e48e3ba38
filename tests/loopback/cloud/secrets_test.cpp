// Secrets of the cloud relay stay out of what the program says: after an
// enrolment, preferences, a mail test, pushes and errors, neither the device
// seed (in either case), the mailbox password, the AI key nor the binding
// code is in a log line, a command's answer or an event.
#include <gtest/gtest.h>

#include "core/cloud/commands.hpp"
#include "core/cloud/relay.hpp"
#include "core/cloud/status.hpp"
#include "tests/loopback/cloud/cloud_node.hpp"

using namespace zelto;
using namespace zelto::cloud;
using namespace zelto::test;
using Json = nlohmann::json;

TEST_F(CloudTest, NoSecretInLogsAnswersOrEvents) {
  const std::string code = "739184", mail_pass = "pw-5ac1e0", ai_key = "sk-98d7f2";
  CloudNode node(relay(), node_config("aaaa000000000001", "PC"));
  std::vector<Json> answers;
  auto keep = [&](const std::function<Json()>& call) {
    try {
      answers.push_back(call());
    } catch (const Error& e) {
      answers.push_back(e.what());
    }
  };
  // A failed enrolment first (it logs the whole error), then a good one.
  relay().set_code(code, "dev_secret_test");
  keep([&] { return cloud_enroll(*node.cloud, "000000", std::nullopt); });
  keep([&] { return cloud_enroll(*node.cloud, code, std::nullopt); });
  const std::string seed = node.settings().cloud_secret.value_or("");
  ASSERT_EQ(seed.size(), 64u);
  ASSERT_TRUE(eventually([&] { return RELAY_CONNECTED.load(); }));
  keep([&] { return cloud_update_prefs(*node.cloud, true, 3, true, ai_key); });
  keep([&] { return cloud_mail_test(*node.cloud, "me@example.com", mail_pass); });
  relay().script("/v1/mail/test", {{"status", 500}, {"text", "oops"}});
  keep([&] { return cloud_mail_test(*node.cloud, "me@example.com", mail_pass); });
  keep([&] { return cloud_server_settings(*node.cloud); });
  relay().post("/ws/send", {{"text", Json({{"t", "push"}, {"qid", "P"}, {"data", {{"category", "verification"},
                                                                                   {"app", "A"}, {"code", "1"}}}})
                                           .dump()}});
  relay().post("/ws/send", {{"text", R"({"t":"error","code":"E","message":"m"})"}});
  ASSERT_TRUE(eventually([&] {
    for (const Json& e : relay().entries("ws-frame"))
      if (e["frame"] == Json({{"id", "P"}, {"t", "ack"}})) return true;
    return false;
  }));
  relay().post("/ws/drop");
  ASSERT_TRUE(eventually([&] { return node.rec->has_log("[cloud] ws closed"); }));
  keep([&] { return cloud_status(*node.cloud); });
  keep([&] { return cloud_unbind(*node.cloud); });

  std::string upper = seed;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::vector<std::string> said = node.rec->logs_copy();
  for (const auto& [name, payload] : node.rec->events_copy()) said.push_back(name + " " + payload.dump());
  for (const Json& a : answers) said.push_back(a.dump());
  ASSERT_GT(said.size(), 10u);
  EXPECT_TRUE(node.rec->has_log("[cloud] enrolled as dev_secret_test"));
  for (const std::string& line : said) {
    for (const std::string& secret : {seed, upper, mail_pass, ai_key, code}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
}
