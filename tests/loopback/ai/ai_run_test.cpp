// ai_run against the chat-service stand-in on 127.0.0.1: the request on the
// wire, answers and failures of every kind, redirects, TLS and proxies, and
// what happens to a successful answer.
#include <gtest/gtest.h>

#include <mutex>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/ai/run.hpp"
#include "core/crypto/base64.hpp"
#include "core/json/writer.hpp"
#include "platform/fake/data_protection.hpp"
#include "tests/loopback/engine/transfer_fixture.hpp"
#include "tests/support/chat_standin.hpp"

using namespace zelto;
using namespace zelto::ai;
using namespace zelto::test;

namespace {

// The stored form of this key carries a leading space (see config), so the Authorization header
// proves trimming, and call checks that no returned text, success or error, ever contains it.
constexpr const char* KEY = "sk-test-4242";

// Builds inputs at exact lengths; repeat("字", 20001) is one character over the 20000-character
// input limit.
std::string repeat(const std::string& unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// A port nothing listens on.
std::uint16_t closed_port() {
  // The address is zero-initialised, so bind gets port 0 and the kernel picks a free loopback
  // port; getsockname reads the choice back, and closing without listen leaves nothing accepting
  // there, so connects are refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The default input has surrounding spaces; the expected user message carries it trimmed.
AiArgs summary(std::string input = "  需要总结的文字  ") {
  return AiArgs{"summary", std::move(input), std::nullopt, std::nullopt};
}

class AiRunTest : public TransferTest {
 protected:
  // With with_key, " " + KEY is sealed by the fake protection and base64-encoded, the same path a
  // saved key takes; without it encrypted_key stays empty, which the validation cases use for "no
  // key".
  AiConfig config(std::string provider, std::string base, std::string model = "m-1", bool with_key = true) {
    AiConfig c{std::move(provider), std::move(base), std::move(model), std::nullopt};
    if (with_key) c.encrypted_key = crypto::base64_encode(protection->protect(crypto::as_bytes(std::string(" ") + KEY)));
    return c;
  }

  // The answer's text, or the error text. No text ever carries the key.
  std::string call(const AiConfig& cfg, AiArgs args, std::map<std::string, std::string> env = {}) {
    // A fresh store per call means each call sees exactly cfg, and the deliver_answer hook records
    // answers under the mutex so tests can tell which runs reached the clipboard.
    auto store = std::make_shared<const AiStore>(dir.path() / "ai.json", cfg, protection);
    AiRunOptions options;
    options.exchange.timings = timings;
    options.exchange.env = program::env_table(std::move(env));
    options.deliver_answer = [this](const std::string& answer) {
      std::lock_guard lock(mutex);
      delivered.push_back(answer);
    };
    std::string out;
    try {
      // On success the result JSON is kept in last and its text returned; any exception's message
      // is returned instead, so answers and errors compare the same way.
      last = h.run(ai_run(store, std::move(args), options), std::chrono::seconds(30));
      out = last["text"];
    } catch (const std::exception& e) {
      out = e.what();
    }
    EXPECT_EQ(out.find(KEY), std::string::npos) << out;
    return out;
  }
  std::string call(const std::string& base, AiArgs args = summary(), std::map<std::string, std::string> env = {}) {
    return call(config("openai", base), std::move(args), std::move(env));
  }

  TempDir dir;
  std::shared_ptr<platform::fake::FakeDataProtection> protection =
      std::make_shared<platform::fake::FakeDataProtection>();
  // The stand-in is Python; on a loaded machine its TLS handshake alone took over 3 s.
  AiTimings timings{std::chrono::milliseconds(15000), std::chrono::milliseconds(60000)};
  ChatStandin standin;
  // Holds the last successful result only; a failing call leaves it unchanged.
  json::Ordered last;
  std::mutex mutex;
  std::vector<std::string> delivered;
};

// Must match byte for byte, since the whole request body is compared as text.
const char* SUMMARY_SYSTEM = "你是剪贴板内容整理助手。只输出简洁、准确的中文摘要，不解释过程，不使用 Markdown 标题。";

}  // namespace

// The expected body has its keys in sorted order, and no Expect header means the body goes out
// without waiting for a 100-continue.
TEST_F(AiRunTest, TheRequestOnTheWire) {
  EXPECT_EQ(call(standin.base("ok")), "这是回答。");
  EXPECT_EQ(json::to_compact(last), R"({"text":"这是回答。","provider":"openai","model":"m-1"})");

  auto reqs = standin.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const RecordedRequest& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/ok/v1/chat/completions");
  EXPECT_EQ(r.body, std::string(R"({"max_tokens":1600,"messages":[{"content":")") + SUMMARY_SYSTEM +
                        R"(","role":"system"},{"content":"请总结下面的内容：\n\n需要总结的文字","role":"user"}],)"
                        R"("model":"m-1","stream":false,"temperature":0.2})");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("User-Agent"), "Zelto desktop AI");
  EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + KEY);  // the trimmed key
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_EQ(r.header("Expect"), std::nullopt);
}

// An empty model for ollama becomes qwen2.5:7b, and no key means no Authorization header.
// ALL_PROXY points at a refused port, so the answer arriving shows the loopback endpoint went
// direct.
TEST_F(AiRunTest, OllamaWithoutKeyGoesDirectAndUnauthenticated) {
  const std::string answer = call(config("ollama", standin.base("ok"), "", false), summary(),
                                  {{"ALL_PROXY", "http://127.0.0.1:" + std::to_string(closed_port())}});
  EXPECT_EQ(answer, "这是回答。");
  EXPECT_EQ(json::to_compact(last), R"({"text":"这是回答。","provider":"ollama","model":"qwen2.5:7b"})");
  auto reqs = standin.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(json::parse(reqs[0].body)["model"], "qwen2.5:7b");
}

// Trailing slashes are dropped before /chat/completions is appended; a base already ending in that
// path is used as is, but the match is case-sensitive, so Chat/Completions gets the suffix added.
TEST_F(AiRunTest, Endpoints) {
  const std::string root = "http://127.0.0.1:" + std::to_string(standin.port());
  struct Case {
    std::string base, target;
  } cases[] = {
      {root + "/ok/v1///", "/ok/v1/chat/completions"},
      {root + "/ok/chat/completions", "/ok/chat/completions"},
      {root + "/ok/Chat/Completions", "/ok/Chat/Completions/chat/completions"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.base), "这是回答。") << c.base;
  auto reqs = standin.requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(reqs[i].target, cases[i].target);
}

// Action names are trimmed and lowercased (" Summary " works), translate defaults to 中文 and trims
// a given language, and a blank question falls back to a default prompt; messages[1] is the user
// message.
TEST_F(AiRunTest, ActionsAndTheirDefaults) {
  struct Case {
    AiArgs args;
    std::string user;
  } cases[] = {
      {AiArgs{" Summary ", "x", std::nullopt, std::nullopt}, "请总结下面的内容：\n\nx"},
      {AiArgs{"translate", "x", std::nullopt, std::nullopt}, "请翻译成中文：\n\nx"},
      {AiArgs{"translate", "x", std::nullopt, " 英文 "}, "请翻译成英文：\n\nx"},
      {AiArgs{"rewrite", "x", std::nullopt, std::nullopt}, "要求：表达更清晰、简洁，保持原意\n\n原文：\nx"},
      {AiArgs{"ask", "x", "   ", std::nullopt}, "问题：请解释这段内容\n\n文本：\nx"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(standin.base("ok"), c.args), "这是回答。");
  auto reqs = standin.requests();
  ASSERT_EQ(reqs.size(), std::size(cases));
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    EXPECT_EQ(json::parse(reqs[i].body)["messages"][1]["content"], cases[i].user) << i;
  }
}

// Every case must fail before a request is sent, which the empty request list at the end checks. A
// missing key is reported even when the provider is also missing, and names in errors are
// lowercased ("Claude" becomes claude).
TEST_F(AiRunTest, ValidationFailuresSendNothing) {
  const std::string base = standin.base("ok");
  AiConfig broken_key = config("openai", base);
  broken_key.encrypted_key = "not base64!";
  AiConfig not_utf8 = config("openai", base, "m", false);
  not_utf8.encrypted_key = crypto::base64_encode(std::vector<std::uint8_t>{'F', 'A', 'K', 'E', 0xfe ^ 0x5a});
  struct Case {
    const char* name;
    AiConfig cfg;
    AiArgs args;
    std::string error;
  } cases[] = {
      {"no key", config("openai", base, "m", false), summary(), "请先在设置中填写 AI API Key"},
      {"no provider, no key", config("", base, "m", false), summary(), "请先在设置中填写 AI API Key"},
      {"key not base64", broken_key, summary(), "AI Key 数据损坏，请重新填写"},
      {"key not utf-8", not_utf8, summary(), "AI Key 解密失败，请重新填写"},
      {"unknown provider", config("Claude", base), summary(), "不支持的 AI 供应商：claude"},
      {"no base", config("openai", "  "), summary(), "OpenAI 兼容接口需要填写 Base URL"},
      {"no model", config("openai", base, ""), summary(), "OpenAI 兼容接口需要填写模型名"},
      {"blank input", config("openai", base), summary(" \n "), "没有可交给 AI 的文本"},
      {"long input", config("openai", base), summary(repeat("字", 20001)), "文本超过 20000 个字符，请缩短后再试"},
      {"unknown action", config("openai", base), AiArgs{"Poem", "x", std::nullopt, std::nullopt},
       "不支持的 AI 操作：poem"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.cfg, c.args), c.error) << c.name;

  // The fake's unprotect then throws this text, and ai_run passes it through unchanged.
  protection->fail_unprotect = "找不到保护 AI Key 的密钥，请重新填写";
  EXPECT_EQ(call(base), "找不到保护 AI Key 的密钥，请重新填写");

  EXPECT_TRUE(standin.requests().empty());
  EXPECT_TRUE(delivered.empty());
}

// A 20000-character answer passes whole. Blank, empty and null answers share one message. Error
// bodies are cut: the 502 page to 240 characters, and the hostile body has its line break turned
// into a space and is cut to 1000 characters with the ellipsis, 11 + 988 + 1.
TEST_F(AiRunTest, Answers) {
  const std::string page_head = "<html><head><title>502 Bad Gateway</title></head><body>";
  struct Case {
    std::string mode, result;
  } cases[] = {
      {"long", repeat("长", 20000)},
      {"blank", "AI 没有返回文本结果"},
      {"empty_choices", "AI 没有返回文本结果"},
      {"null_content", "AI 没有返回文本结果"},
      {"html", "AI 返回了非 JSON 数据: expected value at line 1 column 1"},
      {"sse", "AI 返回了非 JSON 数据: expected value at line 1 column 1"},
      {"err401", "AI 请求失败: HTTP 401：bad key"},
      {"err400", "AI 请求失败: HTTP 400：top-level text"},
      {"err502", "AI 请求失败: HTTP 502：" + page_head + repeat("网", 240 - page_head.size())},
      {"errhostile", "AI 请求失败: HTTP 500：line1 line2" + repeat("z", 1000 - 11 - 1) + "…"},
  };
  // Only the long mode succeeds, so delivered must end with exactly that one answer.
  for (const auto& c : cases) EXPECT_EQ(call(standin.base(c.mode)), c.result) << c.mode;
  // Only the one answer reached the clipboard.
  EXPECT_EQ(delivered, std::vector<std::string>{repeat("长", 20000)});
}

// The total limit is dropped to 500 ms so the stalled server times out quickly, then raised again
// so the refused and closed cases fail on their own causes rather than on time.
TEST_F(AiRunTest, TransportFailures) {
  timings.ai_total = std::chrono::milliseconds(500);
  std::string stalled = call(standin.base("stall"));
  EXPECT_EQ(stalled, "AI 请求失败: 网络错误：连接服务器超时");

  timings.ai_total = std::chrono::milliseconds(10000);
  std::string refused = call("http://127.0.0.1:" + std::to_string(closed_port()) + "/v1");
  EXPECT_EQ(refused, "AI 请求失败: 网络错误：无法连接服务器");

  EXPECT_EQ(call(standin.base("close")), "AI 请求失败: 与服务器的连接中断");

  EXPECT_TRUE(delivered.empty());
}

TEST_F(AiRunTest, RepliesAreCapped) {
  for (const char* mode : {"huge", "hugecl"}) EXPECT_EQ(call(standin.base(mode)), "AI 请求失败: 回复超过 4 MiB") << mode;
}

// Three checks on one redirect to another port: the method and body follow it, but Authorization
// does not.
TEST_F(AiRunTest, Redirects) {
  ChatStandin other;
  EXPECT_EQ(call(standin.base("to-" + std::to_string(other.port()))), "这是回答。");
  auto first = standin.requests();
  auto second = other.requests();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(first[0].header("Authorization"), std::string("Bearer ") + KEY);
  // Followed with method and body, but the key stays with the first port.
  EXPECT_EQ(second[0].method, "POST");
  EXPECT_EQ(second[0].target, "/ok/v1/chat/completions");
  EXPECT_EQ(second[0].body, first[0].body);
  EXPECT_EQ(second[0].header("Authorization"), std::nullopt);

  // Within the same host and port the key goes along.
  EXPECT_EQ(call(standin.base("loop-1")), "绕了一圈");
  // The list accumulates: one request from the first call, then the loop-1 request and its
  // redirected follow-up, which still carries the key because host and port are unchanged.
  auto loop = standin.requests();
  ASSERT_EQ(loop.size(), 3u);
  EXPECT_EQ(loop[2].header("Authorization"), std::string("Bearer ") + KEY);

  // A redirect to file: fails inside the transfer (a network error), while a file: base is
  // rejected before any connection, hence the different texts.
  EXPECT_EQ(call(standin.base("tofile")), "AI 请求失败: 网络错误：地址不是 http 或 https");
  EXPECT_EQ(call("file:///etc"), "AI 请求失败: 地址不是 http 或 https");

  // Ten redirects are followed, the eleventh is refused.
  EXPECT_EQ(call(standin.base("loop-10")), "绕了一圈");
  EXPECT_EQ(call(standin.base("loop-11")), "AI 请求失败: 网络错误：服务器重定向次数过多");
  EXPECT_EQ(delivered, (std::vector<std::string>{"这是回答。", "绕了一圈", "绕了一圈"}));
}

// The self-signed certificate fails verification during the handshake, so the handler records no
// request.
TEST_F(AiRunTest, CertificatesAreChecked) {
  TempDir certs;
  ChatStandin secure(make_self_signed(certs.path()));
  EXPECT_EQ(call(secure.base("ok")), "AI 请求失败: 网络错误：服务器证书无法验证");
  EXPECT_TRUE(secure.requests().empty());
}

TEST_F(AiRunTest, Proxies) {
  ChatStandin proxy;
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  const std::string port = std::to_string(standin.port());

  // Loopback endpoints bypass ALL_PROXY.
  EXPECT_EQ(call(standin.base("ok"), summary(), {{"ALL_PROXY", proxy_url}}), "这是回答。");
  EXPECT_EQ(call("http://localhost:" + port + "/ok/v1", summary(), {{"all_proxy", proxy_url}}), "这是回答。");
  EXPECT_TRUE(proxy.requests().empty());
  EXPECT_EQ(standin.requests().size(), 2u);

  // Another loopback address goes through it, with ALL_PROXY and with the
  // upper-case HTTP_PROXY that libcurl alone would ignore.
  const std::string other = "http://127.0.0.2:" + port + "/ok/v1";
  EXPECT_EQ(call(other, summary(), {{"ALL_PROXY", proxy_url}}), "经由代理的回答");
  EXPECT_EQ(call(other, summary(), {{"HTTP_PROXY", proxy_url}}), "经由代理的回答");
  auto via = proxy.requests();
  ASSERT_EQ(via.size(), 2u);
  for (const auto& r : via) {
    EXPECT_EQ(r.target, other + "/chat/completions");
    EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + KEY);
  }

  // NO_PROXY exempts a host: the request goes straight to 127.0.0.2, where nothing listens.
  std::string exempt = call(other, summary(), {{"ALL_PROXY", proxy_url}, {"NO_PROXY", "127.0.0.2"}});
  EXPECT_EQ(exempt, "AI 请求失败: 网络错误：无法连接服务器");
  EXPECT_EQ(proxy.requests().size(), 2u);
}

// Connected peers prove that a successful answer is handed only to deliver_answer: no peer gets a
// message and the engine reports no event.
TEST_F(AiRunTest, ASuccessfulAnswerOnlyReachesTheClipboard) {
  ScriptedPeer& phone = connect("Pixel", "android");
  ScriptedPeer& pc = connect("Desk", "windows");
  EXPECT_EQ(call(standin.base("ok")), "这是回答。");
  EXPECT_EQ(delivered, std::vector<std::string>{"这是回答。"});
  phone.expect_silence(std::chrono::milliseconds(200));
  pc.expect_silence(std::chrono::milliseconds(50));
  EXPECT_FALSE(h.next_event(std::chrono::milliseconds(50)).has_value());
}
