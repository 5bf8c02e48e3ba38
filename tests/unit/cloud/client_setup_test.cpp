// Building a relay client: the device secret's checks, the settings it comes
// from, and where the relay is.
#include <gtest/gtest.h>

#include "core/cloud/client.hpp"
#include "core/cloud/endpoints.hpp"
#include "core/program/product.hpp"
#include "core/util/error.hpp"
#include "core/util/percent.hpp"

using namespace zelto;
using namespace zelto::cloud;

namespace {

// A 64-hex-digit device secret that the tests cut, extend, alter and upper-case.
const std::string SEED = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";

// Returns the full text of the Error that make throws, cause included, or "no error" when make
// succeeds; any other exception type propagates to the test.
std::string error_of_make(const std::string& secret, const CloudEnv& env = CloudEnv()) {
  try {
    CloudClient::make("dev", secret, env);
  } catch (const Error& e) {
    return e.full_text();
  }
  return "no error";
}

}  // namespace

// An odd length fails hex parsing before the length check, so 63 digits give the hex message with
// the parser's cause, while 62, 66 and 0 digits give the length message.
TEST(ClientSetup, SecretMustBe64HexDigits) {
  EXPECT_EQ(error_of_make(SEED.substr(0, 63)), "设备密钥不是十六进制: Odd number of digits");
  EXPECT_EQ(error_of_make(SEED.substr(0, 62)), "设备密钥长度不对");
  EXPECT_EQ(error_of_make(SEED + "00"), "设备密钥长度不对");
  EXPECT_EQ(error_of_make(""), "设备密钥长度不对");
  // The complaint names the position only, never the secret's characters.
  EXPECT_EQ(error_of_make(SEED.substr(0, 10) + "x" + SEED.substr(11)),
            "设备密钥不是十六进制: Invalid character at position 10");
  // Upper-case digits are accepted and yield the same public key as the lower-case seed.
  std::string upper = SEED;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  CloudClient c = CloudClient::make("dev", upper, CloudEnv());
  EXPECT_EQ(c.key().public_key(), *crypto::device_public_key(SEED));
  EXPECT_EQ(c.device(), "dev");
}

TEST(ClientSetup, MissingTrustFileFailsTls) {
  CloudEnv env;
  env.trust.ca_file = "/nonexistent/zelto-ca.pem";
  // rfind at position 0 is a prefix test, so the text after the path is not compared.
  EXPECT_EQ(error_of_make(SEED, env).rfind("初始化系统 TLS 失败: /nonexistent/zelto-ca.pem: ", 0), 0u);
}

// A missing or empty device or secret gives the unbound message, and only when both are present is
// the secret parsed.
TEST(ClientSetup, FromSettingsNeedsDeviceAndSecret) {
  struct Case {
    std::optional<std::string> device, secret;
    std::string expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "尚未绑定设备"},
      {"dev_1", std::nullopt, "尚未绑定设备"},
      {"dev_1", "", "尚未绑定设备"},
      {"", SEED, "尚未绑定设备"},
      {std::nullopt, SEED, "尚未绑定设备"},
      {"dev_1", SEED.substr(1), "设备密钥不是十六进制"},
      {"dev_1", SEED, ""},
  };
  for (const Case& k : cases) {
    Config config;
    config.settings.cloud_device = k.device;
    config.settings.cloud_secret = k.secret;
    rt::Guarded<Config> guarded(config);
    try {
      CloudClient c = cloud_client_from_settings(guarded, CloudEnv());
      EXPECT_EQ(k.expected, "");
      EXPECT_EQ(c.device(), *k.device);
    } catch (const Error& e) {
      // what() holds only the head message, without the cause that full_text appends, so a
      // 63-digit secret matches the bare hex message.
      EXPECT_EQ(e.what(), k.expected);
    }
  }
}

TEST(Endpoints, ProgramConstantsAndTheTestOverride) {
  // No override, or an empty one, falls back to the program constants.
  RelayEndpoints fixed = relay_endpoints(std::nullopt);
  EXPECT_EQ(fixed.api, program::API_BASE);
  EXPECT_EQ(fixed.ws, "wss://relay.zelto.app");
  EXPECT_EQ(fixed.status_url, program::STATUS_PAGE_URL);
  EXPECT_EQ(fixed.status_host, "relay.zelto.app");
  EXPECT_EQ(relay_endpoints("").api, program::API_BASE);

  // A trailing slash is trimmed, https becomes wss for the push base, /status is appended for the
  // status page, and the status host drops the port.
  RelayEndpoints local = relay_endpoints("https://127.0.0.1:8443/");
  EXPECT_EQ(local.api, "https://127.0.0.1:8443");
  EXPECT_EQ(local.ws, "wss://127.0.0.1:8443");
  EXPECT_EQ(local.status_url, "https://127.0.0.1:8443/status");
  EXPECT_EQ(local.status_host, "127.0.0.1");

  // The scheme is matched regardless of case, and the path is kept.
  EXPECT_EQ(relay_endpoints("HTTPS://relay.example/api").ws, "wss://relay.example/api");
  // No push channel in the clear: another scheme has no WebSocket base.
  EXPECT_FALSE(relay_endpoints("http://127.0.0.1:8080").ws.has_value());
  EXPECT_FALSE(relay_endpoints("ftp://127.0.0.1").ws.has_value());
  EXPECT_FALSE(relay_endpoints("not a url").ws.has_value());
}

TEST(Endpoints, UrlParts) {
  // Brackets around an IPv6 host are removed and the host is flagged as an address.
  auto p = parse_url("wss://[::1]:9443/base");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->scheme, "wss");
  EXPECT_EQ(p->host, "::1");
  EXPECT_EQ(p->port, 9443);
  EXPECT_EQ(p->path, "/base");
  EXPECT_TRUE(p->host_is_ip);
  auto q = parse_url("wss://relay.zelto.app");
  ASSERT_TRUE(q);
  // A missing port becomes 443 and a missing path stays empty.
  EXPECT_EQ(q->port, 443);
  EXPECT_EQ(q->path, "");
  EXPECT_FALSE(q->host_is_ip);
  // Rejected in turn: no host, user info, port 0, a port above 65535, an empty port, a query, no
  // scheme, and a space in the host.
  for (const char* bad : {"wss://", "wss://user@host", "wss://host:0", "wss://host:70000", "wss://host:",
                          "wss://host/a?b", "host:443", "wss://ho st"}) {
    EXPECT_FALSE(parse_url(bad).has_value()) << bad;
  }
}

TEST(Endpoints, PercentEncodingKeepsOrdinaryIds) {
  // Letters, digits and -._~ pass through unchanged; every other byte, each byte of a UTF-8
  // character included, becomes % and two upper-case hex digits.
  EXPECT_EQ(percent_encode("dev_Ab-9.x~"), "dev_Ab-9.x~");
  EXPECT_EQ(percent_encode("a b&c=d\r\n"), "a%20b%26c%3Dd%0D%0A");
  EXPECT_EQ(percent_encode("设"), "%E8%AE%BE");
  EXPECT_EQ(percent_encode("/?#%+"), "%2F%3F%23%25%2B");
}

TEST(Endpoints, ReadFromTheEnvironment) {
  auto env = program::env_table({{"ZELTO_API_BASE", "https://127.0.0.1:9/"}, {"CURL_CA_BUNDLE", "/tmp/ca.pem"}});
  EXPECT_EQ(relay_endpoints_from_env(env).api, "https://127.0.0.1:9");
  EXPECT_EQ(relay_endpoints_from_env(env).ws, "wss://127.0.0.1:9");
  EXPECT_EQ(trust_from_env(env).ca_file, "/tmp/ca.pem");
  // Empty variables count as unset, giving the program's base and no CA file.
  auto empty = program::env_table({{"ZELTO_API_BASE", ""}, {"CURL_CA_BUNDLE", ""}});
  EXPECT_EQ(relay_endpoints_from_env(empty).api, program::API_BASE);
  EXPECT_FALSE(trust_from_env(empty).ca_file.has_value());
}
