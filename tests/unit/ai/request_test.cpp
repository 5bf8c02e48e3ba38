// The AI request as data: validation texts, endpoints, prompts, the body,
// reading answers and error bodies, and the choice of proxy.
#include "core/ai/request.hpp"

#include <gtest/gtest.h>

#include "core/ai/exchange.hpp"
#include "core/util/error.hpp"
#include "tests/support/error_text.hpp"

using namespace zelto;
using namespace zelto::ai;

namespace {

// Builds long inputs for the length limits. With a multi-byte character like 文, counts in
// characters and in bytes differ, which the limit checks depend on.
std::string repeat(const std::string& unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

AiConfig config(std::string provider, std::string base = "", std::string model = "") {
  return AiConfig{std::move(provider), std::move(base), std::move(model), std::nullopt};
}

// Instruction and language default to absent, and the prompts then use their own defaults.
AiArgs args(std::string action, std::string input, std::optional<std::string> instruction = std::nullopt,
            std::optional<std::string> language = std::nullopt) {
  return AiArgs{std::move(action), std::move(input), std::move(instruction), std::move(language)};
}

const char* SUMMARY_SYSTEM = "你是剪贴板内容整理助手。只输出简洁、准确的中文摘要，不解释过程，不使用 Markdown 标题。";

}  // namespace

TEST(AiRequest, BodyBytesAndDefaults) {
  AiRequest r = build_ai_request(config(""), "  sk-1  ", args(" Summary ", "  第一行\n第二行 "));
  EXPECT_EQ(r.provider, "deepseek");
  EXPECT_EQ(r.endpoint, "https://api.deepseek.com/v1/chat/completions");
  EXPECT_EQ(r.model, "deepseek-chat");
  EXPECT_EQ(r.key, "sk-1");
  EXPECT_EQ(r.body, std::string(R"({"max_tokens":1600,"messages":[{"content":")") + SUMMARY_SYSTEM +
                        R"(","role":"system"},{"content":"请总结下面的内容：\n\n第一行\n第二行","role":"user"}],)"
                        R"("model":"deepseek-chat","stream":false,"temperature":0.2})");

  // ollama takes an empty key, and its default endpoint is port 11434 on the loopback address.
  AiRequest local = build_ai_request(config("ollama"), "", args("ask", "x"));
  EXPECT_EQ(local.endpoint, "http://127.0.0.1:11434/v1/chat/completions");
  EXPECT_EQ(local.model, "qwen2.5:7b");
  EXPECT_EQ(local.key, "");
}

// Spaces and trailing slashes are trimmed from the base, then /chat/completions is appended unless
// the base already ends with it. The check is case-sensitive, so /Chat/Completions gets the suffix
// added after it.
TEST(AiRequest, Endpoints) {
  struct Case {
    std::string base, endpoint;
  } cases[] = {
      {"http://h:1/v1///", "http://h:1/v1/chat/completions"},
      {"http://h:1/v1", "http://h:1/v1/chat/completions"},
      {"  http://h:1/v1/  ", "http://h:1/v1/chat/completions"},
      {"http://h:1/x/chat/completions", "http://h:1/x/chat/completions"},
      {"http://h:1/x/chat/completions/", "http://h:1/x/chat/completions"},
      {"http://h:1/x/Chat/Completions", "http://h:1/x/Chat/Completions/chat/completions"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_ai_request(config("openai", c.base, "m"), "k", args("ask", "x")).endpoint, c.endpoint) << c.base;
  }
}

// translate takes the trimmed language, falling back to 中文 when it is missing or blank, and
// ignores the instruction. rewrite and ask use the trimmed instruction as the requirement or the
// question, each with its own default when blank. summary ignores both.
TEST(AiRequest, ActionPrompts) {
  struct Case {
    AiArgs in;
    std::string system_prefix, user;
  } cases[] = {
      {args("translate", "hi"), "你是专业翻译。", "请翻译成中文：\n\nhi"},
      {args("translate", "hi", "ignored", " 英文 "), "你是专业翻译。", "请翻译成英文：\n\nhi"},
      {args("translate", "hi", std::nullopt, "  "), "你是专业翻译。", "请翻译成中文：\n\nhi"},
      {args("rewrite", "hi"), "你是文字编辑。", "要求：表达更清晰、简洁，保持原意\n\n原文：\nhi"},
      {args("rewrite", "hi", " 更正式 ", "英文"), "你是文字编辑。", "要求：更正式\n\n原文：\nhi"},
      {args("ask", "hi", "   "), "你是严谨的阅读助手。", "问题：请解释这段内容\n\n文本：\nhi"},
      {args("ASK", "hi", "是谁写的？"), "你是严谨的阅读助手。", "问题：是谁写的？\n\n文本：\nhi"},
      {args("summary", "hi", "ignored", "英文"), "你是剪贴板内容整理助手。", "请总结下面的内容：\n\nhi"},
  };
  for (const auto& c : cases) {
    AiRequest r = build_ai_request(config("deepseek"), "k", c.in);
    json::Value body = json::parse(r.body);
    const std::string system = body["messages"][0]["content"];
    // rfind from position 0 returns 0 only when the system prompt starts with the expected prefix.
    EXPECT_EQ(system.rfind(c.system_prefix, 0), 0u) << system;
    EXPECT_EQ(body["messages"][1]["content"], c.user) << c.in.action;
    EXPECT_EQ(body["messages"][0]["role"], "system");
    EXPECT_EQ(body["messages"][1]["role"], "user");
  }
  // Every system prompt exactly.
  EXPECT_EQ(action_prompt("translate", "x", {}, {})->system,
            "你是专业翻译。只输出译文，保留原文结构、代码、链接和专有名词，不添加解释。");
  EXPECT_EQ(action_prompt("rewrite", "x", {}, {})->system, "你是文字编辑。只输出改写后的内容，不添加前言或解释。");
  EXPECT_EQ(action_prompt("ask", "x", {}, {})->system,
            "你是严谨的阅读助手。优先依据用户提供的文本回答；文本不足时明确说明。");
  EXPECT_EQ(action_prompt("summary", "x", {}, {})->system, SUMMARY_SYSTEM);
}

// Only the exact lowercase ollama escapes the key check, since Ollama without a key is refused. An
// unknown provider or action is echoed back trimmed and lowercased. A base of only slashes and
// spaces counts as missing, and so does a blank model.
TEST(AiRequest, ValidationErrors) {
  struct Case {
    const char* name;
    AiConfig cfg;
    std::string key;
    AiArgs in;
    std::string error;
  } cases[] = {
      {"no key", config("deepseek"), "", args("ask", "x"), "请先在设置中填写 AI API Key"},
      {"no key, no provider", config(""), "", args("ask", "x"), "请先在设置中填写 AI API Key"},
      {"no key, openai", config("openai", "http://h", "m"), "", args("ask", "x"), "请先在设置中填写 AI API Key"},
      {"ollama spelled otherwise", config("Ollama"), "", args("ask", "x"), "请先在设置中填写 AI API Key"},
      {"unknown provider", config(" Mistral "), "k", args("ask", "x"), "不支持的 AI 供应商：mistral"},
      {"openai without base", config("openai", "", "m"), "k", args("ask", "x"), "OpenAI 兼容接口需要填写 Base URL"},
      {"openai base of slashes", config("openai", " /// ", "m"), "k", args("ask", "x"),
       "OpenAI 兼容接口需要填写 Base URL"},
      {"openai without model", config("openai", "http://h", "  "), "k", args("ask", "x"),
       "OpenAI 兼容接口需要填写模型名"},
      {"blank input", config("deepseek"), "k", args("ask", " \n\t "), "没有可交给 AI 的文本"},
      {"long input", config("deepseek"), "k", args("ask", repeat("文", 20001)), "文本超过 20000 个字符，请缩短后再试"},
      {"unknown action", config("deepseek"), "k", args(" Explain ", "x"), "不支持的 AI 操作：explain"},
      {"empty action", config("deepseek"), "k", args("", "x"), "不支持的 AI 操作："},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(test::error_text_of([&] { build_ai_request(c.cfg, c.key, c.in); }), c.error) << c.name;
  }
  // The input is counted after trimming.
  EXPECT_NO_THROW(build_ai_request(config("deepseek"), "k", args("ask", "  " + repeat("文", 20000) + "\n")));
}

// chat places a raw JSON value at choices[0].message.content, so cases can supply content that is
// not a string.
TEST(AiRequest, Answers) {
  auto chat = [](const std::string& content_json) {
    return R"({"choices":[{"message":{"role":"assistant","content":)" + content_json + "}}]}";
  };
  // The answer is trimmed and cut to 20000 characters, as the 25000-character case shows.
  EXPECT_EQ(read_ai_answer(chat(R"("\n  答案 \n")")), "答案");
  EXPECT_EQ(read_ai_answer(chat("\"" + repeat("长", 25000) + "\"")), repeat("长", 20000));
  // Any well-formed JSON without a non-blank string at choices[0].message.content gives the same
  // no-result error. Text that isn't JSON, including a streamed SSE reply, reports the parser's
  // message with its line and column.
  struct Case {
    const char* name;
    std::string body, error;
  } cases[] = {
      {"blank", chat(R"(" \n\t ")"), "AI 没有返回文本结果"},
      {"null content", chat("null"), "AI 没有返回文本结果"},
      {"number content", chat("7"), "AI 没有返回文本结果"},
      {"empty choices", R"({"choices":[]})", "AI 没有返回文本结果"},
      {"no choices", R"({"id":"x"})", "AI 没有返回文本结果"},
      {"choices not an array", R"({"choices":{}})", "AI 没有返回文本结果"},
      {"no message", R"({"choices":[{"text":"x"}]})", "AI 没有返回文本结果"},
      {"an array", "[]", "AI 没有返回文本结果"},
      {"html", "<!doctype html><html></html>", "AI 返回了非 JSON 数据: expected value at line 1 column 1"},
      {"sse", "data: {\"choices\":[]}\n\ndata: [DONE]\n\n", "AI 返回了非 JSON 数据: expected value at line 1 column 1"},
      {"empty", "", "AI 返回了非 JSON 数据: EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(test::error_text_of([&] { read_ai_answer(c.body); }), c.error) << c.name;
}

// The shown text prefers error.message when it is a string, then a top-level message, then the raw
// body. A raw body is cut to 240 characters: here the 43-character head plus 197 of 网. A message
// is cut to 999 characters followed by an ellipsis.
TEST(AiRequest, ErrorBodies) {
  const std::string head = "<html><head><title>502</title></head><body>";
  const std::string page = head + repeat("网", 300);
  struct Case {
    long status;
    std::string body, text;
  } cases[] = {
      {401, R"({"error":{"message":"bad key"}})", "AI 请求失败: HTTP 401：bad key"},
      {400, R"({"message":"top-level text"})", "AI 请求失败: HTTP 400：top-level text"},
      {400, R"({"error":{"message":7},"message":"fallback"})", "AI 请求失败: HTTP 400：fallback"},
      {429, R"({"error":"slow down"})", R"(AI 请求失败: HTTP 429：{"error":"slow down"})"},
      {502, page, "AI 请求失败: HTTP 502：" + head + repeat("网", 240 - head.size())},
      {500, "", "AI 请求失败: HTTP 500："},
      {500, "bad \xff byte", "AI 请求失败: HTTP 500：bad \xEF\xBF\xBD byte"},
      // The server's words reach the page cleaned: no escapes, bidi controls or line breaks.
      {500, R"({"error":{"message":"\u001b]8;;https://e/\u0007x\u202e\r\ny\u001b[2J"}})", "AI 请求失败: HTTP 500：x y"},
      {503, "<p>\x1b[31mdown\nagain</p>", "AI 请求失败: HTTP 503：<p>down again</p>"},
      {500, R"({"message":")" + repeat("长", 5000) + R"("})", "AI 请求失败: HTTP 500：" + repeat("长", 999) + "…"},
  };
  // Invalid UTF-8 becomes U+FFFD. In the cleaning case, the whole OSC 8 sequence up to its BEL,
  // the bidi override and the screen-clearing sequence all vanish, and the CR LF pair becomes one
  // space, leaving x y.
  for (const auto& c : cases) EXPECT_EQ(http_error_text(c.status, c.body), c.text) << c.body.substr(0, 30);
}

TEST(AiRequest, ProxyChoice) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string endpoint, proxy;
  } cases[] = {
      {"none set", {}, "https://api.example.com/v1", ""},
      {"all proxy", {{"ALL_PROXY", "http://p:1"}}, "https://api.example.com/v1", "http://p:1"},
      {"scheme first", {{"ALL_PROXY", "http://all:1"}, {"https_proxy", "http://s:1"}}, "https://a/v1", "http://s:1"},
      {"upper before lower", {{"HTTPS_PROXY", "http://U:1"}, {"https_proxy", "http://l:1"}}, "https://a/v1",
       "http://U:1"},
      {"upper http", {{"HTTP_PROXY", "http://U:1"}, {"http_proxy", "http://l:1"}}, "http://a/v1", "http://U:1"},
      {"lower all", {{"all_proxy", "socks5://l:1"}}, "http://a/v1", "socks5://l:1"},
      {"other scheme's variable", {{"HTTPS_PROXY", "http://s:1"}}, "http://a/v1", ""},
      {"empty counts as unset", {{"HTTP_PROXY", ""}, {"http_proxy", "http://l:1"}}, "http://a/v1", "http://l:1"},
      {"loopback", {{"ALL_PROXY", "http://p:1"}}, "http://127.0.0.1:11434/v1", ""},
      {"localhost", {{"HTTP_PROXY", "http://p:1"}}, "http://localhost:8/v1", ""},
      {"other loopback address", {{"ALL_PROXY", "http://p:1"}}, "http://127.0.0.2:8/v1", "http://p:1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_proxy(c.endpoint, program::env_table(c.env)), c.proxy) << c.name;
  }
}
