// The signed HTTPS client against the independent relay stand-in: what goes
// out (signatures the stand-in verifies itself, headers, bodies) and how every
// kind of reply and transport failure comes back.
#include "core/cloud/client.hpp"

#include <gtest/gtest.h>

#include "core/crypto/base64.hpp"
#include "core/crypto/hash.hpp"
#include "core/program/product.hpp"
#include "core/util/text.hpp"
#include "tests/loopback/cloud/cloud_fixture.hpp"

using namespace zelto;
using namespace zelto::cloud;
using namespace zelto::test;
using Json = nlohmann::json;

namespace {

// Only entries of kind "http" are kept. The relay logs other kinds as well, such as "tls-fail".
std::vector<Json> http_entries(RelayStandin& relay) { return relay.entries("http"); }

}  // namespace

// The relay checks each signature itself and logs a verdict. "ok" here shows the signature covered
// the path together with its query.
TEST_F(CloudTest, GetWithQueryIsSignedOverPathAndQuery) {
  CloudClient c = client();
  Json data = cloud_request(c, "GET", "/v1/history?limit=40", std::nullopt);
  // The relay echoes the parsed query back in data.
  EXPECT_EQ(data.at("query").at("limit"), "40");
  auto log = http_entries(relay());
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["verdict"], "ok");
  EXPECT_EQ(log[0]["method"], "GET");
  EXPECT_EQ(log[0]["target"], "/v1/history?limit=40");
  const Json& h = log[0]["headers"];
  EXPECT_EQ(h["X-Device"], "dev_test");
  EXPECT_FALSE(h.contains("Content-Type"));
  // Both lengths are fixed, so a nonce or signature of any other size fails here.
  EXPECT_EQ(h["X-Nonce"].get<std::string>().size(), 22u);
  EXPECT_EQ(h["X-Sig"].get<std::string>().size(), 88u);
  EXPECT_EQ(log[0]["body_len"], 0);
}

// A POST with no body still carries the JSON type and sends zero bytes.
TEST_F(CloudTest, PostWithoutBodySendsJsonTypeAndEmptyBody) {
  CloudClient c = client();
  Json data = cloud_request(c, "POST", "/v1/history/clear", std::nullopt);
  EXPECT_EQ(data, Json({{"cleared", 0}}));
  auto log = http_entries(relay());
  ASSERT_EQ(log.size(), 1u);
  // The stand-in hashed the empty body itself: the verdict shows the same hash was signed.
  EXPECT_EQ(log[0]["verdict"], "ok");
  EXPECT_EQ(log[0]["headers"]["Content-Type"], "application/json");
  EXPECT_EQ(log[0]["body_len"], 0);
}

TEST_F(CloudTest, PostBodyIsCompactSortedJsonWithoutContinuePause) {
  CloudClient c = client();
  // The keys are given out of order, and 2 << 20 = 2,097,152 'x' characters make a body over 2
  // MiB.
  Json body = {{"zeta", "末"}, {"alpha", 1}, {"big", std::string(2 << 20, 'x')}};
  cloud_request(c, "POST", "/v1/settings", body);
  auto log = http_entries(relay());
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["verdict"], "ok");
  // curl asks for "100 Continue" before a body this large unless told not to.
  EXPECT_FALSE(log[0]["headers"].contains("Expect"));
  std::string sent = log[0]["body"];
  // Compact and sorted: alpha comes before big, with no spaces after ':' or ','.
  EXPECT_EQ(sent.substr(0, 20), "{\"alpha\":1,\"big\":\"xx");
  EXPECT_TRUE(sent.ends_with("\",\"zeta\":\"末\"}")) << sent.substr(sent.size() - 20);
}

// Each case scripts one reply on /v1/devices and expects either that data or one user text. ok
// counts only as the boolean true, and a message that is not a string falls back to the generic
// text. An HTTP status is added in brackets after a message, or is named alone when there is none.
TEST_F(CloudTest, EveryReplyShapeGivesItsResult) {
  struct Case {
    const char* name;
    Json script;
    std::optional<Json> data;  // expected data, or
    std::string error;         // the expected user text
  };
  // The JSON text carries a lone 0xff byte. It is passed as base64 so the script itself stays
  // valid JSON, and the reply must count as not JSON.
  const std::string invalid_utf8 = crypto::base64_encode(crypto::as_bytes("{\"ok\":true,\"data\":\"\xff\"}"));
  const std::vector<Case> cases = {
      {"ok without data", {{"body", {{"ok", true}}}}, Json(), ""},
      {"ok with data", {{"body", {{"ok", true}, {"data", {{"a", 1}}}}}}, Json({{"a", 1}}), ""},
      {"ok as text", {{"body", {{"ok", "true"}, {"error", {{"message", "M"}}}}}}, std::nullopt, "M"},
      {"no ok, no error", {{"body", {{"data", 1}}}}, std::nullopt, "服务器返回了错误"},
      {"message not a text", {{"body", {{"ok", false}, {"error", {{"message", 7}}}}}}, std::nullopt,
       "服务器返回了错误"},
      {"array reply", {{"body", Json::array({1})}}, std::nullopt, "服务器返回了错误"},
      {"403 with message", {{"status", 403}, {"body", {{"ok", false}, {"error", {{"code", "x"}, {"message", "拒绝"}}}}}},
       std::nullopt, "拒绝（HTTP 403）"},
      {"502 html", {{"status", 502}, {"text", "<html>bad gateway</html>"}, {"content_type", "text/html"}},
       std::nullopt, "服务器返回 HTTP 502"},
      {"404 without error", {{"status", 404}, {"body", {{"ok", false}}}}, std::nullopt, "服务器返回 HTTP 404"},
      {"200 html", {{"text", "<html></html>"}}, std::nullopt, "服务器返回了非 JSON"},
      {"invalid UTF-8", {{"body_b64", invalid_utf8}}, std::nullopt, "服务器返回了非 JSON"},
      {"trailing bytes", {{"text", "{\"ok\":true} x"}}, std::nullopt, "服务器返回了非 JSON"},
      {"empty 200", {{"text", ""}}, std::nullopt, "服务器返回了非 JSON"},
  };
  CloudClient c = client();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Scripts are cleared first, so nothing left from an earlier case can answer.
    relay().post("/script/clear");
    Json script = k.script;
    // times 1 makes the script answer a single request.
    script["times"] = 1;
    relay().script("/v1/devices", script);
    if (k.data) {
      EXPECT_EQ(cloud_request(c, "GET", "/v1/devices", std::nullopt), *k.data);
    } else {
      EXPECT_EQ(error_of([&] { cloud_request(c, "GET", "/v1/devices", std::nullopt); }), k.error);
    }
  }
}

// The parser's message is kept as the only cause, and full_text joins what() and that cause with
// ": ".
TEST_F(CloudTest, NonJsonReplyKeepsTheParserErrorAsCause) {
  CloudClient c = client();
  relay().script("/v1/devices", {{"text", "nope"}});
  try {
    cloud_request(c, "GET", "/v1/devices", std::nullopt);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "服务器返回了非 JSON");
    ASSERT_EQ(e.causes().size(), 1u);
    EXPECT_EQ(e.full_text(), "服务器返回了非 JSON: " + e.causes()[0]);
  }
}

// A 302 to an https address is followed, and the relay logs both targets.
TEST_F(CloudTest, RedirectsAreFollowedOverHttpsOnly) {
  CloudClient c = client();
  std::string moved = relay().api_base() + "/moved/here";
  relay().script("/v1/devices", {{"status", 302}, {"headers", {{"Location", moved}}}, {"times", 1}});
  relay().script("/moved/here", {{"body", {{"ok", true}, {"data", "landed"}}}});
  EXPECT_EQ(cloud_request(c, "GET", "/v1/devices", std::nullopt), "landed");
  auto log = http_entries(relay());
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1]["target"], "/moved/here");

  // The same redirect to plain http would carry the signed headers (and
  // bodies such as a mailbox password) in the clear: refused.
  relay().post("/log/clear");
  std::string plain = "http://127.0.0.1:" + std::to_string(relay().port()) + "/moved/here";
  relay().script("/v1/mail/test", {{"status", 307}, {"headers", {{"Location", plain}}}});
  std::string err = error_of([&] { cloud_request(c, "POST", "/v1/mail/test", Json{{"pass", "p"}}); });
  EXPECT_EQ(err, "网络错误：服务器地址不是 HTTPS");
  // The one entry is the 307 itself: the http address was never contacted.
  EXPECT_EQ(http_entries(relay()).size(), 1u);
}

TEST_F(CloudTest, ReplyBodiesAreCapped) {
  env_.timings.max_reply_bytes = 1000;
  CloudClient c = client();
  // Exactly at the cap passes.
  std::string at_cap = "{\"ok\":true,\"data\":\"" + std::string(1000 - 21, 'a') + "\"}";
  ASSERT_EQ(at_cap.size(), 1000u);
  relay().script("/v1/devices", {{"text", at_cap}, {"times", 1}});
  EXPECT_EQ(cloud_request(c, "GET", "/v1/devices", std::nullopt).get<std::string>().size(), 979u);
  // One byte more fails, announced by Content-Length or not.
  for (bool no_length : {false, true}) {
    SCOPED_TRACE(no_length ? "without length" : "with length");
    relay().script("/v1/devices", {{"text", at_cap + " "}, {"no_length", no_length}, {"times", 1}});
    std::string err = error_of([&] { cloud_request(c, "GET", "/v1/devices", std::nullopt); });
    EXPECT_EQ(err, "网络错误：服务器的回复超过 1000 字节");
  }
}

// The message is stripped of escape sequences and control and format characters, then capped at
// 1000 characters ending in an ellipsis.
TEST_F(CloudTest, ServiceMessagesAreCleanedAndCapped) {
  // Terminal escapes, a forged log line, a bidi override, then a long tail.
  const std::string hostile =
      "\x1b]0;owned\x07\x1b[31m拒绝\r\n[cloud] forged\xE2\x80\xAE" + std::string(5000, 'a');
  // The expected clean text: both escape sequences vanish with their contents, CR LF becomes one
  // space, and the bidi character is dropped.
  const std::string head = "拒绝 [cloud] forged";
  // count_scalars(head) is 17, so 1000 − 17 − 1 = 982 'a' follow, and the ellipsis brings the
  // total to exactly 1000.
  const std::string capped = head + std::string(1000 - text::count_scalars(head) - 1, 'a') + "…";
  // A message of 100,000 characters of 0x01 cleans to nothing, so it counts as no message.
  const std::string controls(100000, '\x01');
  struct Case {
    const char* name;
    int status;
    std::string message;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"hostile, HTTP error", 403, hostile, capped + "（HTTP 403）"},
      {"hostile, refused", 200, hostile, capped},
      {"only control characters, HTTP error", 403, controls, "服务器返回 HTTP 403"},
      {"only control characters, refused", 200, controls, "服务器返回了错误"},
  };
  CloudClient c = client();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    relay().script("/v1/devices", {{"status", k.status},
                                   {"body", {{"ok", false}, {"error", {{"message", k.message}}}}},
                                   {"times", 1}});
    EXPECT_EQ(error_of([&] { cloud_request(c, "GET", "/v1/devices", std::nullopt); }), k.error);
  }
}

// Each reply goes past the default cap of 1,048,576 bytes, whether the bulk is a message or data
// and whether a length is announced.
TEST_F(CloudTest, HugeRepliesEndAtTheDefaultLimit) {
  struct Case {
    const char* name;
    int status;
    const char* before;
    const char* repeated;
    std::size_t count;
    const char* after;
    bool no_length;
  };
  const Case cases[] = {
      {"10 M control characters as the message", 403, R"({"ok":false,"error":{"message":")", "\\u0001",
       10'000'000, R"("}})", false},
      {"40 M letters as the message", 200, R"({"ok":false,"error":{"message":")", "a", 40'000'000, R"("}})",
       true},
      {"9 M characters of data", 200, R"({"ok":true,"data":")", "\\u0001", 9'000'000, R"("})", false},
  };
  CloudClient c = client();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    relay().script("/v1/history", {{"status", k.status},
                                   {"repeat", {{"before", k.before}, {"text", k.repeated}, {"count", k.count},
                                               {"after", k.after}}},
                                   {"no_length", k.no_length},
                                   {"times", 1}});
    // Compared whole, shown in part: a wrong answer may be megabytes long.
    const std::string err = error_of([&] { cloud_request(c, "GET", "/v1/history?limit=50", std::nullopt); });
    // The error is compared whole but printed only in its first 200 bytes.
    EXPECT_TRUE(err == "网络错误：服务器的回复超过 1048576 字节") << err.size() << " bytes: " << err.substr(0, 200);
  }
  // A reply within the limit still passes.
  relay().script("/v1/history", {{"repeat", {{"before", R"({"ok":true,"data":")"}, {"text", "b"}, {"count", 1000000},
                                              {"after", R"("})"}}},
                                 {"times", 1}});
  EXPECT_EQ(cloud_request(c, "GET", "/v1/history?limit=50", std::nullopt), std::string(1000000, 'b'));
}

TEST_F(CloudTest, SlowReplyEndsAtTheTotalLimit) {
  env_.timings.http_total = std::chrono::milliseconds(700);
  CloudClient c = client();
  // Spaces only: a reply read to its end would be "not JSON", not a network error.
  relay().script("/v1/devices", {{"text", std::string(60, ' ')}, {"drip", {{"chunk", 1}, {"interval", 0.05}}}});
  std::string err = error_of([&] { cloud_request(c, "GET", "/v1/devices", std::nullopt); });
  EXPECT_EQ(err, "网络错误：连接服务器超时");
}

TEST_F(CloudTest, ServerThatNeverSpeaksTlsEndsAtTheTotalLimit) {
  env_.timings.http_total = std::chrono::milliseconds(500);
  CloudClient c = client();
  // "hold" accepts connections but never answers. The relay is set back to "serve" right after the
  // call.
  relay().post("/accept", {{"mode", "hold"}});
  std::string err = error_of([&] { cloud_request(c, "GET", "/v1/devices", std::nullopt); });
  relay().post("/accept", {{"mode", "serve"}});
  EXPECT_EQ(err, "网络错误：连接服务器超时");
  // No http entry exists, so no request was ever read.
  EXPECT_TRUE(http_entries(relay()).empty());
}

TEST_F(CloudTest, SystemStoreDoesNotTrustTheTestCa) {
  // With no CA file the system store is used, and it lacks the test CA.
  env_.trust.ca_file.reset();
  CloudClient c = client();
  std::string err = error_of([&] { cloud_request(c, "GET", "/v1/devices", std::nullopt); });
  EXPECT_EQ(err, "网络错误：服务器证书无法验证");
  EXPECT_TRUE(http_entries(relay()).empty());
}

TEST_F(CloudTest, ConnectionRefusedIsANetworkError) {
  env_.endpoints = relay_endpoints("https://127.0.0.1:1");
  CloudClient c = client();
  // The page reads the cause in the program's words; libcurl's own text is
  // kept as the error's cause, for the log line.
  try {
    cloud_request(c, "GET", "/v1/devices", std::nullopt);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "网络错误：无法连接服务器");
    ASSERT_EQ(e.causes().size(), 1u);
    // The cause is libcurl's own text, which names the address.
    EXPECT_NE(e.causes()[0].find("127.0.0.1"), std::string::npos) << e.causes()[0];
    EXPECT_EQ(e.full_text(), "网络错误：无法连接服务器: " + e.causes()[0]);
  }
}

TEST_F(CloudTest, PlainHttpBaseIsRefused) {
  env_.endpoints = relay_endpoints("http://127.0.0.1:" + std::to_string(relay().port()));
  CloudClient c = client();
  std::string err = error_of([&] { cloud_request(c, "GET", "/v1/devices", std::nullopt); });
  EXPECT_EQ(err, "网络错误：服务器地址不是 HTTPS");
  // No entries of any kind: an http base is refused before any connection is made.
  EXPECT_TRUE(relay().entries().empty());
}

class UntrustedLeafTest : public CloudTest {
  // The relay presents a leaf certificate that the client does not trust.
  std::string tls_mode() const override { return "untrusted"; }
};

TEST_F(UntrustedLeafTest, RequestNeverReachesTheHandler) {
  CloudClient c = client();
  std::string err = error_of([&] { cloud_request(c, "GET", "/v1/devices", std::nullopt); });
  EXPECT_EQ(err, "网络错误：服务器证书无法验证");
  EXPECT_TRUE(http_entries(relay()).empty());
  // A tls-fail entry shows the handshake was tried and broke off.
  EXPECT_FALSE(relay().entries("tls-fail").empty());
}

class WrongNameTest : public CloudTest {
  // The relay's certificate carries a name that does not match the host.
  std::string tls_mode() const override { return "wrong-name"; }
};

TEST_F(WrongNameTest, RequestNeverReachesTheHandler) {
  CloudClient c = client();
  // Enrolment puts its own fixed failure text over the transport error.
  std::string err = error_of([&] { enroll_device(c, "123456", "PC"); });
  EXPECT_EQ(err, "绑定失败");
  EXPECT_TRUE(http_entries(relay()).empty());
}

// ------------------------------------------------------------------ enrolment

TEST_F(CloudTest, EnrolmentSendsCodeNamePlatformAndPublicKeyUnsigned) {
  // The relay will accept code 123456 and hand back the id dev_new.
  relay().set_code("123456", "dev_new");
  // A client with a pending id. Enrolment is not signed, so no key needs to be known yet.
  CloudClient c = CloudClient::make("dev_pending", SEED_A, env_);
  EXPECT_EQ(enroll_device(c, "123456", "我的电脑"), "dev_new");
  auto log = http_entries(relay());
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["target"], "/v1/enroll");
  const Json& h = log[0]["headers"];
  EXPECT_EQ(h["X-Enroll-Code"], "123456");
  EXPECT_EQ(h["Content-Type"], "application/json");
  // None of the signing headers go out on enrolment.
  for (const char* absent : {"X-Device", "X-Ts", "X-Nonce", "X-Sig"}) EXPECT_FALSE(h.contains(absent)) << absent;
  Json body = Json::parse(log[0]["body"].get<std::string>());
  EXPECT_EQ(body, Json({{"name", "我的电脑"}, {"platform", "windows"}, {"pubkey", *crypto::device_public_key(SEED_A)}}));
  // The stand-in now knows the key: a signed request of the new device passes.
  CloudClient enrolled = CloudClient::make("dev_new", SEED_A, env_);
  cloud_request(enrolled, "GET", "/v1/settings", std::nullopt);
  EXPECT_EQ(http_entries(relay()).back()["verdict"], "ok");
}

// Only data.device is read. ok false with a device still succeeds, while a device that is not a
// string, or has CR, LF or tab in it, is refused. Non-ASCII is allowed.
TEST_F(CloudTest, EnrolmentReadsOnlyTheDeviceInsideData) {
  struct Case {
    const char* name;
    Json script;
    std::string device;  // expected id, or
    std::string error;
  };
  const std::vector<Case> cases = {
      {"ok false but a device", {{"body", {{"ok", false}, {"data", {{"device", "dev_x"}}}}}}, "dev_x", ""},
      {"device a number", {{"body", {{"ok", true}, {"data", {{"device", 7}}}}}}, "", "服务器没有返回设备号"},
      {"no data", {{"body", {{"ok", true}}}}, "", "服务器没有返回设备号"},
      {"line feed in the id", {{"body", {{"ok", true}, {"data", {{"device", "dev\r\nX-Evil: 1"}}}}}}, "",
       "服务器没有返回设备号"},
      {"tab in the id", {{"body", {{"ok", true}, {"data", {{"device", "dev\tx"}}}}}}, "", "服务器没有返回设备号"},
      {"non-ASCII id", {{"body", {{"ok", true}, {"data", {{"device", "设备-1"}}}}}}, "设备-1", ""},
      {"not JSON", {{"text", "<html>"}}, "", "服务器返回了非 JSON"},
      {"HTTP error", {{"status", 500}, {"body", {{"ok", false}, {"error", {{"message", "坏了"}}}}}}, "", "绑定失败"},
  };
  relay().set_code("123456", "unused");
  CloudClient c = CloudClient::make("dev_pending", SEED_A, env_);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    relay().post("/script/clear");
    Json script = k.script;
    script["times"] = 1;
    relay().script("/v1/enroll", script);
    if (!k.device.empty()) {
      EXPECT_EQ(enroll_device(c, "123456", "PC"), k.device);
    } else {
      EXPECT_EQ(error_of([&] { enroll_device(c, "123456", "PC"); }), k.error);
    }
  }
}

TEST_F(CloudTest, FailedEnrolmentCarriesTheHttpErrorAsCause) {
  relay().set_code("123456", "dev_new");
  CloudClient c = CloudClient::make("dev_pending", SEED_A, env_);
  try {
    // A wrong code: reason() keeps the service's message alone, and full_text also adds the
    // status.
    enroll_device(c, "654321", "PC");
    FAIL() << "no error";
  } catch (const EnrollError& e) {
    EXPECT_STREQ(e.what(), "绑定失败");
    EXPECT_EQ(e.full_text(), "绑定失败: 绑定码无效或已过期（HTTP 403）");
    EXPECT_EQ(e.reason(), "绑定码无效或已过期");
  }
}

// The short reason of a failed enrolment, from the transport or the reply.
TEST_F(CloudTest, FailedEnrolmentSaysWhyInAFewWords) {
  // reason() is the short text: transport failures lose the network prefix, and HTTP errors give
  // the service's message or, failing that, the status text.
  struct Case {
    const char* what;
    std::string base;
    json::Value script;  // the stand-in's answer to /v1/enroll, when it is reached
    std::string reason;
  };
  // The live base is read once, before the endpoints are changed for each case.
  const std::string live = relay().api_base();
  relay().set_code("123456", "unused");
  const Case cases[] = {
      {"nothing listens", "https://127.0.0.1:1", nullptr, "无法连接服务器"},
      {"plain HTTP", "http://127.0.0.1:" + std::to_string(relay().port()), nullptr, "服务器地址不是 HTTPS"},
      {"a status without a message", live, {{"status", 502}, {"text", "bad gateway"}}, "服务器返回 HTTP 502"},
      {"the service's message", live, {{"status", 429}, {"body", {{"ok", false}, {"error", {{"message", "太频繁"}}}}}},
       "太频繁"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // The endpoints are set before the client is made, so each case's client uses that case's
    // base.
    env_.endpoints = relay_endpoints(k.base);
    relay().post("/script/clear");
    // A null script marks bases where the relay is never reached.
    if (!k.script.is_null()) {
      Json script = k.script;
      script["times"] = 1;
      relay().script("/v1/enroll", script);
    }
    CloudClient c = CloudClient::make("dev_pending", SEED_A, env_);
    try {
      enroll_device(c, "123456", "PC");
      ADD_FAILURE() << "no error";
    } catch (const EnrollError& e) {
      EXPECT_STREQ(e.what(), "绑定失败");
      EXPECT_EQ(e.reason(), k.reason);
    }
  }
}

// The four texts go into the body unchanged, with keys sorted, and the request is signed like any
// other.
TEST_F(CloudTest, EnvelopeUploadPostsTheFourTextsUnchanged) {
  CloudClient c = client();
  post_snippet_envelope(c, "0123456789abcdef", "fedcba9876543210", "bm9uY2U=", "Y2lwaGVy+/==");
  auto log = http_entries(relay());
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["verdict"], "ok");
  EXPECT_EQ(log[0]["target"], "/v1/snippet-envelopes");
  EXPECT_EQ(log[0]["body"],
            "{\"ciphertext\":\"Y2lwaGVy+/==\",\"nonce\":\"bm9uY2U=\",\"recipient\":\"0123456789abcdef\","
            "\"sender_peer\":\"fedcba9876543210\"}");
}

// ------------------------------------------------------- the stand-in's checks

namespace {

// Builds a signed GET by hand. The signed path and the sent path may differ, so a signature can be
// sent with a target it does not cover.
HttpRequest signed_by(const crypto::SigningKey& key, const std::string& device, const std::string& base,
                      const std::string& signed_path, const std::string& sent_path, std::int64_t ts) {
  // Each call draws a fresh nonce, so only a request sent again counts as a replay.
  std::string nonce = new_request_nonce();
  HttpRequest req;
  req.method = "GET";
  req.url = base + sent_path;
  req.headers = {"X-Device: " + device, "X-Ts: " + decimal_text(ts), "X-Nonce: " + nonce,
                 "X-Sig: " + sign_text(key, signing_string("GET", signed_path, ts, nonce, {}))};
  return req;
}

}  // namespace

TEST_F(CloudTest, StandInRefusesReplaysChangedQueriesOtherKeysAndStaleTimes) {
  relay().add_device("dev_test", SEED_A);
  auto key_a = *crypto::SigningKey::from_seed_hex(SEED_A);
  auto key_b = *crypto::SigningKey::from_seed_hex(SEED_B);
  const std::string base = relay().api_base();
  const std::int64_t now = now_ms(rt::RealWallClock());
  // Sends through http_send without response checks and reads the verdict from the newest http
  // entry.
  auto verdict_of = [&](const HttpRequest& req) {
    HttpOutcome out = http_send(req, env_.trust, env_.timings);
    EXPECT_TRUE(out.reply.has_value()) << out.failure;
    return http_entries(relay()).back()["verdict"].get<std::string>();
  };

  HttpRequest good = signed_by(key_a, "dev_test", base, "/v1/history?limit=40", "/v1/history?limit=40", now);
  EXPECT_EQ(verdict_of(good), "ok");
  // The same request sent again reuses its nonce.
  EXPECT_EQ(verdict_of(good), "replay");
  EXPECT_EQ(verdict_of(signed_by(key_a, "dev_test", base, "/v1/history?limit=40", "/v1/history?limit=41", now)),
            "bad_sig");
  EXPECT_EQ(verdict_of(signed_by(key_b, "dev_test", base, "/v1/devices", "/v1/devices", now)), "bad_sig");
  // 301,000 ms old is refused and 290,000 ms is accepted, so the relay's time window ends between
  // those two ages.
  EXPECT_EQ(verdict_of(signed_by(key_a, "dev_test", base, "/v1/devices", "/v1/devices", now - 301'000)),
            "stale_ts");
  EXPECT_EQ(verdict_of(signed_by(key_a, "dev_test", base, "/v1/devices", "/v1/devices", now - 290'000)), "ok");
  EXPECT_EQ(verdict_of(signed_by(key_a, "dev_other", base, "/v1/devices", "/v1/devices", now)), "unknown_device");

  // A refusal is a 401 with the service's error envelope.
  HttpOutcome refused = http_send(good, env_.trust, env_.timings);
  ASSERT_TRUE(refused.reply);
  EXPECT_EQ(refused.reply->status, 401);
  // check_response turns the 401 envelope into an error: the message followed by the status.
  EXPECT_EQ(error_of([&] { check_response(refused); }), "X-Nonce already used（HTTP 401）");
}
