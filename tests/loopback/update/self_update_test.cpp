// The self-update: version order, proxy candidates and header parsing as
// tables; then check and install against an HTTPS server on 127.0.0.1 with a
// throwaway CA, run through Debian's curl.
#include "core/update/self_update.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/crypto/hash.hpp"
#include "core/proc/child.hpp"
#include "core/update/leftover.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace zelto::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// version_runs turns each run of decimal digits into one number and skips everything else, so
// "v1.2-beta3" gives 1, 2, 3. A run too big for uint32 is dropped rather than wrapped:
// "99999999999" vanishes, 4294967296 (one past the uint32 maximum) vanishes, and 4294967295 stays.
TEST(VersionOrder, DigitRuns) {
  EXPECT_EQ(version_runs("v1.2-beta3"), (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(version_runs("beta"), std::vector<std::uint32_t>{});
  EXPECT_EQ(version_runs("1.99999999999.2"), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(version_runs("4294967295.4294967296"), (std::vector<std::uint32_t>{4294967295u}));
}

// Semantic-version order: each pair is checked both ways round.
TEST(VersionOrder, ReleasesPreReleasesZerosAndBuildMetadata) {
  // The table pins down several rules. Leading zeros and trailing ".0" parts don't count, so
  // "0.6.014" and "0.7.0" are equal to "0.6.14" and "0.7". Text after "+" is ignored. A
  // pre-release ranks below its own release but above the previous release. Numeric pre-release
  // parts compare as numbers (rc.2 below rc.10) and rank below alphanumeric ones.
  struct Case {
    const char* a;
    const char* b;
    int order;  // sign of a against b
  } cases[] = {
      {"0.6.14", "0.6.14", 0},
      {"0.6.14.1", "0.6.14", 1},
      {"0.7", "0.6.14", 1},
      {"0.6.9", "0.6.14", -1},
      {"1.0", "0.99.99", 1},
      {"0.0.0", "0.6.14", -1},
      {"v0.6.15", "0.6.14", 1},
      {"0.6.14.0", "0.6.14", 0},
      {"0.7.0", "0.7", 0},
      {"0.6.014", "0.6.14", 0},
      {"0.6.14+build2", "0.6.14", 0},
      {"0.6.14-rc1+build2", "0.6.14-rc1", 0},
      {"0.6.14-rc1", "0.6.14", -1},
      {"0.6.14-rc1", "0.6.13", 1},
      {"0.6.15-rc1", "0.6.14", 1},
      {"0.6.14rc1", "0.6.14", -1},
      {"0.6.14.0-rc1", "0.6.14", -1},
      {"0.6.14-rc.2", "0.6.14-rc.10", -1},
      {"0.6.14-alpha", "0.6.14-alpha.1", -1},
      {"0.6.14-1", "0.6.14-alpha", -1},
      {"0.6.14-alpha", "0.6.14-beta", -1},
      {"99999999999.0", "4294967295.9", 1},
  };
  // The last case expects a major of 99999999999 to rank above 4294967295, even though
  // version_runs would drop that overflowing run.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    // Any magnitude folds to -1, 0 or 1, so a compare result of 7 becomes 1 and only the direction
    // is checked.
    auto sign = [](int v) { return (v > 0) - (v < 0); };
    EXPECT_EQ(sign(version_compare(c.a, c.b)), c.order);
    // Swapping the arguments must flip the sign, so a comparison that leans toward either side
    // fails here.
    EXPECT_EQ(sign(version_compare(c.b, c.a)), -c.order);
    // version_newer must agree with a strictly positive compare, so equal pairs such as "0.7.0"
    // and "0.7" are not newer.
    EXPECT_EQ(version_newer(c.a, c.b), c.order > 0);
  }
}

// Every list ends with std::nullopt, the direct attempt that ClosedProxyFallsBackToDirect relies
// on.
TEST(ProxyCandidates, ServerTextTable) {
  using V = std::vector<ProxyCandidate>;
  struct Case {
    const char* server;
    V candidates;
  } cases[] = {
      {"", V{std::nullopt}},
      {"   ", V{std::nullopt}},
      {"proxy:8080", V{"http://proxy:8080", std::nullopt}},
      {" socks5://p:1080 ", V{"socks5://p:1080", std::nullopt}},
      {"http=h:80;https=s:443", V{"http://s:443", std::nullopt}},
      {"HTTP = h:80 ; ftp=f:21", V{"http://h:80", std::nullopt}},
      {"socks=s:1080", V{"socks5h://s:1080", std::nullopt}},
      {"https=;http=h:80", V{"http://h:80", std::nullopt}},
      {"ftp=f:21", V{std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(proxy_candidates_from(c.server), c.candidates) << c.server;

  // The upper-case HTTPS_PROXY is used although http_proxy is set and https_proxy is present but
  // empty. An empty value doesn't hide the other spelling.
  EXPECT_EQ(proxy_candidates(program::env_table({{"HTTPS_PROXY", "b:2"}, {"http_proxy", "c:3"}, {"https_proxy", ""}})),
            (V{"http://b:2", std::nullopt}));
  // ALL_PROXY is used when no scheme-specific variable is set, and its socks5h scheme is kept.
  EXPECT_EQ(proxy_candidates(program::env_table({{"ALL_PROXY", "socks5h://a:1"}})), (V{"socks5h://a:1", std::nullopt}));
  EXPECT_EQ(proxy_candidates(program::env_table({})), V{std::nullopt});
}

TEST(ContentLength, LastHeaderWins) {
  // Both header blocks are scanned and the last Content-Length wins. The redirect's 0 gives way to
  // "+1234", which is read despite the lower-case name, the plus sign and the extra spaces.
  EXPECT_EQ(content_length("HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\nHTTP/1.1 200 OK\r\n"
                           "content-length:  +1234 \r\n\r\n"),
            1234u);
  // A missing header and a value with trailing junk ("12x") both give 0, which is also what an
  // unknown size reports.
  EXPECT_EQ(content_length("HTTP/1.0 200 OK\r\nServer: x\r\n\r\n"), 0u);
  EXPECT_EQ(content_length("Content-Length: 12x\r\n"), 0u);
}

// Only a --data option with a non-blank value is carried into a restart, and argv[0] is never
// included.
TEST(RestartArguments, DataFolderIsPassedOn) {
  EXPECT_EQ(restart_arguments({"zelto", "--data", "/d x"}), (std::vector<std::string>{"--data", "/d x"}));
  EXPECT_EQ(restart_arguments({"zelto", "--hidden"}), std::vector<std::string>{});
  EXPECT_EQ(restart_arguments({"zelto", "--data"}), std::vector<std::string>{});
  EXPECT_EQ(restart_arguments({"zelto", "--data", "  "}), std::vector<std::string>{});
  // After --send every argument is a file name, so "--data" there is not an option.
  EXPECT_EQ(restart_arguments({"zelto", "--send", "--data", "x"}), std::vector<std::string>{});  // file names
}

// A served release and a stand-in executable to replace.
class Update : public ::testing::Test {
 protected:
  // The release is a shell script padded with '#' lines to 300,028 bytes (27 + 300,000 + 1). The
  // padding is shell comments, so the installed file still prints "new release".
  void SetUp() override {
    release_ = "#!/bin/sh\necho new release\n" + std::string(300000, '#') + "\n";
    test::write_file(dir_ / "release", release_);
    exe_ = dir_ / "app" / "zelto";
    fs::create_directories(exe_.parent_path());
    // The old program's mode, 0751, is what later tests expect the replacement to keep.
    test::write_file(exe_, "old program");
    ::chmod(exe_.c_str(), 0751);
    // temp_ must exist before any install, because expect_untouched checks that it ends empty.
    fs::create_directories(temp_);
    opts_.api_base = server_.base_url();
    // An empty env table keeps this process's own proxy settings out of candidate selection.
    opts_.env = program::env_table({});
    // curl only trusts the local server through this CA bundle. A later std::nullopt entry for the
    // same name removes it, which is how the failure test produces curl error 60.
    opts_.curl_env = {{"CURL_CA_BUNDLE", server_.ca_file()}};
    // Each proxy variable is removed from curl's environment in both spellings, so no inherited
    // proxy reaches the local server.
    for (const char* v : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
      opts_.curl_env.emplace_back(v, std::nullopt);
    opts_.exe = exe_;
    opts_.temp_base = temp_;
    opts_.progress_period = 20ms;
    opts_.progress = [this](std::uint64_t done, std::uint64_t total) { progress_.emplace_back(done, total); };
  }

  // A hex SHA-256 of the served body. SuccessReplacesTheExecutable upper-cases it to show the
  // check ignores hex case.
  std::string digest() const { return crypto::sha256_hex(crypto::as_bytes(release_)); }

  // The one-argument form serves the release file. The two-argument form lets a test put a status,
  // a redirect, an endless body or a rate at the download path instead.
  void serve(json data) { serve(std::move(data), json{{"body_file", (dir_ / "release").string()}}); }
  void serve(json data, json file_route) {
    json routes;
    // set_routes replaces every route, so any other path answers 404, as CheckFailures shows with
    // an empty route table.
    routes["/v1/update?platform=linux"] = {{"body", json{{"code", 0}, {"data", std::move(data)}}.dump()}};
    routes["/files/zelto-0.7.0"] = std::move(file_route);
    server_.set_routes(routes);
  }
  // The url always points at the zelto-0.7.0 route whatever version is given, so only the version
  // text changes between cases.
  json release(std::string version = "0.7.0") const {
    return {{"version", version},
            {"url", server_.base_url() + "/files/zelto-0.7.0"},
            {"sha256", digest()},
            {"page", "https://example.invalid/app"}};
  }

  // A refused or failed install must leave no trace. The program keeps its text, no leftover copy
  // exists, the download folder is empty, and the program's folder holds nothing but exe_.
  void expect_untouched() {
    EXPECT_EQ(test::read_file(exe_), "old program");
    EXPECT_FALSE(fs::exists(update::update_leftover_path(exe_)));
    EXPECT_TRUE(fs::is_empty(temp_)) << "the download folder stays behind";
    for (const auto& e : fs::directory_iterator(exe_.parent_path())) EXPECT_EQ(e.path(), exe_);
  }

  // dir_ is declared before temp_, whose initialiser reads it, and members are built in
  // declaration order.
  test::TempDir dir_;
  test::HttpsServer server_;
  std::string release_;
  fs::path exe_;
  fs::path temp_ = dir_ / "tmp";
  Options opts_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress_;
};

// current is always 0.6.14 in the expected answers. A non-string or missing version reports
// "0.0.0", not newer.
TEST_F(Update, CheckAnswersTheVersions) {
  struct Case {
    json data;
    std::string latest;
    bool newer;
  } cases[] = {
      {json{{"version", "0.6.15"}}, "0.6.15", true},
      {json{{"version", "0.6.14"}}, "0.6.14", false},
      {json{{"version", "0.6.14.1"}}, "0.6.14.1", true},
      {json{{"version", "0.6.14.0"}}, "0.6.14.0", false},
      {json{{"version", "0.6.14+build2"}}, "0.6.14+build2", false},
      {json{{"version", "0.6.14-rc1"}}, "0.6.14-rc1", false},
      {json{{"version", "0.6.15-rc1"}}, "0.6.15-rc1", true},
      {json{{"version", 7}}, "0.0.0", false},
      {json::object(), "0.0.0", false},
      // The server's text as the page shows it: no terminal escape, no bidi
      // control turning "发现新版本 v…" around, at most 1,000 characters.
      {json{{"version", "0.7.0\x1b[2J\xE2\x80\xAE" "evil"}}, "0.7.0evil", true},
      {json{{"version", "0.7.0\x07\x1b]0;title\x07-rc1\xE2\x81\xA6"}}, "0.7.0-rc1", true},
      {json{{"version", "0.7." + std::string(100000, '1') + "\n"}}, "0.7." + std::string(995, '1') + "…", true},
  };
  // Escape sequences are removed whole, "[2J" included, along with BEL and the bidi controls. The
  // long case keeps "0.7." plus 995 ones plus "…", which is 1,000 characters, and the newline goes
  // with the cut.
  for (const auto& c : cases) {
    serve(c.data);
    auto r = check_update(opts_);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(*r.value, (json{{"current", "0.6.14"}, {"latest", c.latest}, {"newer", c.newer}})) << c.data;
  }
  // The server's request log must show a GET of exactly the manifest path with its query.
  EXPECT_NE(server_.requests().find("GET /v1/update?platform=linux\n"), std::string::npos) << server_.requests();
}

TEST_F(Update, CheckFailures) {
  // Each call swaps in new routes and returns only the error text of a check that must fail.
  auto answer = [&](json routes) {
    server_.set_routes(routes);
    auto r = check_update(opts_);
    EXPECT_FALSE(r.ok());
    return r.error;
  };
  const std::string path = "/v1/update?platform=linux";
  // A version with no digit run ("beta") is treated as no release at all.
  EXPECT_EQ(answer({{path, {{"body", json{{"data", {{"version", "beta"}}}}.dump()}}}}), "服务器尚未发布桌面更新");
  EXPECT_EQ(answer({{path, {{"body", "{\"code\":0}"}}}}), "更新清单缺少 data");
  EXPECT_EQ(answer({{path, {{"body", "[1]"}}}}), "更新清单缺少 data");
  EXPECT_EQ(answer({{path, {{"body", "<html>"}}}}), "更新清单格式错误：expected value at line 1 column 1");
  EXPECT_EQ(answer({{path, {{"body", "{\"data\":{}} x"}}}}).rfind("更新清单格式错误：trailing characters", 0), 0u);
  // This manifest is valid JSON, yet padding it past 1 << 20 (1,048,576) characters makes it fail
  // as a format error. The body's size alone refuses it.
  std::string huge = "{\"data\":{\"version\":\"0.7\"},\"pad\":\"" + std::string(1 << 20, 'x') + "\"}";
  EXPECT_EQ(answer({{path, {{"body", huge}}}}).rfind("更新清单格式错误：", 0), 0u);
  EXPECT_EQ(answer(json::object()), "无法连接更新服务器：服务器返回 HTTP 404");
  EXPECT_EQ(answer({{path, {{"status", 503}}}}), "无法连接更新服务器：服务器返回 HTTP 503");
  EXPECT_EQ(answer({{path, {{"status", 302}, {"headers", {{"Location", "http://127.0.0.1:9/x"}}}}}}),
            "无法连接更新服务器：服务器地址不是 HTTPS");
}

// Why a check failed, in the program's words; curl's own words go to the log.
TEST_F(Update, FailuresSayWhyAndCurlsWordsGoToTheLog) {
  std::vector<std::string> lines;
  opts_.log = [&](std::string_view line) { lines.emplace_back(line); };
  // A server that answers TLS with plain text.
  test::TempDir plain;
  // Each case must produce exactly one "[update] " log line carrying curl's own text. Port 9
  // refuses the connection (curl 7), removing the CA bundle fails verification (60), a missing
  // path gives 404 (22), and a PATH with no curl fails to start it.
  struct Case {
    std::string base;
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::string error;
    std::string logged;  // what curl's own line holds
  } cases[] = {
      {"https://127.0.0.1:9", {}, "无法连接更新服务器：无法连接服务器", "curl: (7)"},
      {server_.base_url(), {{"CURL_CA_BUNDLE", std::nullopt}}, "无法连接更新服务器：服务器证书无法验证", "curl: (60)"},
      {server_.base_url() + "/missing", {}, "无法连接更新服务器：服务器返回 HTTP 404", "curl: (22)"},
      {server_.base_url(), {{"PATH", (dir_ / "empty").string()}},
       "无法连接更新服务器：找不到 curl。请安装 Debian 软件包 curl（sudo apt install curl）", "No such file or directory"},
  };
  serve(json{{"version", "0.7.0"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Each case works on a copy, so environment entries added for one case don't carry into the
    // next.
    Options o = opts_;
    o.api_base = c.base;
    for (const auto& e : c.env) o.curl_env.push_back(e);
    lines.clear();
    EXPECT_EQ(check_update(o).error, c.error);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("[update] ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(c.logged), std::string::npos) << lines[0];
  }
}

// The page asks for the version it was shown, the cleaned one: that is the
// release installed, and the server's raw text is no other version.
TEST_F(Update, TheCleanedVersionIsTheOneInstalled) {
  const std::string raw = "0.7.0\x1b[2J\xE2\x80\xAE" "evil";
  serve(release(raw));
  // The raw manifest text doesn't match, because the requested version is compared with the
  // cleaned form of the server's version.
  EXPECT_EQ(install_update(raw, opts_).error, "请求的版本不是当前桌面发布版本");
  expect_untouched();
  auto checked = check_update(opts_);
  ASSERT_TRUE(checked.ok()) << checked.error;
  const std::string shown = (*checked.value)["latest"];
  EXPECT_EQ(shown, "0.7.0evil");
  // The text check_update showed, "0.7.0evil", is accepted and installs the release.
  auto r = install_update(shown, opts_);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(test::read_file(exe_), release_);
}

TEST_F(Update, ClosedProxyFallsBackToDirect) {
  serve(json{{"version", "0.6.15"}});
  // The proxy on closed port 9 fails, and the trailing direct candidate still gets the answer.
  opts_.env = program::env_table({{"https_proxy", "127.0.0.1:9"}});
  auto r = check_update(opts_);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ((*r.value)["latest"], "0.6.15");
}

TEST_F(Update, ManifestRefusals) {
  // Returns a copy of the release manifest with key replaced, or erased when the value is null
  // (nullptr becomes JSON null).
  auto with = [&](const char* key, json value) {
    json d = release();
    if (value.is_null())
      d.erase(key);
    else
      d[key] = value;
    return d;
  };
  // Covered refusals: another version or none; a url that is missing, plain http or just
  // "https:/"; a digest that is missing, 63 characters long or not hex; and a url ending in
  // "/files/" with no file name.
  struct Case {
    json data;
    std::string requested;
    std::string error;
  } cases[] = {
      {release("0.7.1"), "0.7.0", "请求的版本不是当前桌面发布版本"},
      {with("version", nullptr), "0.7.0", "请求的版本不是当前桌面发布版本"},
      {with("url", nullptr), "0.7.0", "更新清单缺少下载地址"},
      {with("url", "http://127.0.0.1/x"), "0.7.0", "更新清单缺少下载地址"},
      {with("url", "https:/"), "0.7.0", "更新清单缺少下载地址"},
      {with("sha256", nullptr), "0.7.0", "更新清单缺少 SHA-256"},
      {with("sha256", std::string(63, 'a')), "0.7.0", "更新清单缺少 SHA-256"},
      {with("sha256", std::string(64, 'g')), "0.7.0", "更新清单缺少 SHA-256"},
      {with("url", server_.base_url() + "/files/"), "0.7.0", "下载地址无效"},
  };
  for (const auto& c : cases) {
    serve(c.data);
    EXPECT_EQ(install_update(c.requested, opts_).error, c.error) << c.data;
    expect_untouched();
  }
}

TEST_F(Update, DownloadFailures) {
  std::vector<std::string> lines;
  opts_.log = [&](std::string_view line) { lines.emplace_back(line); };
  // A 404 from the file route stops the install before anything is replaced.
  serve(release(), json{{"status", 404}});
  auto r = install_update("0.7.0", opts_);
  EXPECT_EQ(r.error, "下载失败：服务器返回 HTTP 404");
  expect_untouched();

  // A redirect to plain HTTP is not followed.
  serve(release(), json{{"status", 302}, {"headers", {{"Location", "http://127.0.0.1:9/zelto"}}}});
  r = install_update("0.7.0", opts_);
  EXPECT_EQ(r.error, "下载失败：服务器地址不是 HTTPS");
  expect_untouched();
  // curl's own words of both are in the log.
  std::string logged;
  // Both failures logged curl's own exit text, 22 for the 404 and 1 for the refused http redirect.
  for (const auto& l : lines) logged += l + "\n";
  EXPECT_NE(logged.find("curl: (22)"), std::string::npos) << logged;
  EXPECT_NE(logged.find("curl: (1)"), std::string::npos) << logged;
}

TEST_F(Update, DigestMismatchInstallsNothing) {
  json d = release();
  // The download completes, but the digest is of other text, so the check after the download
  // refuses it.
  d["sha256"] = crypto::sha256_hex(crypto::as_bytes(std::string("something else")));
  serve(d);
  EXPECT_EQ(install_update("0.7.0", opts_).error, "下载的文件校验失败，请重试");
  expect_untouched();
}

TEST_F(Update, RefusedRenameLeavesTheProgram) {
  serve(release());
  // The rename hook fails with EACCES. The error carries strerror's text and the number 13, and
  // the old mode stays 0751.
  opts_.rename = [](const char*, const char*) {
    errno = EACCES;
    return -1;
  };
  EXPECT_EQ(install_update("0.7.0", opts_).error, "无法替换程序文件：Permission denied (os error 13)");
  expect_untouched();
  EXPECT_EQ(fs::status(exe_).permissions(), static_cast<fs::perms>(0751));
}

TEST_F(Update, SuccessReplacesTheExecutable) {
  json d = release();
  std::string upper = digest();
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  d["sha256"] = upper;
  serve(d);
  auto r = install_update("0.7.0", opts_);
  ASSERT_TRUE(r.ok()) << r.error;
  // On success, the old program is kept at update_leftover_path and the new file takes the old
  // mode 0751. Progress never passes the size and ends at (300,028, 300,028).
  EXPECT_EQ(r.value->exe, exe_);
  EXPECT_EQ(test::read_file(exe_), release_);
  EXPECT_EQ(fs::status(exe_).permissions(), static_cast<fs::perms>(0751));
  EXPECT_EQ(test::read_file(update::update_leftover_path(exe_)), "old program");
  EXPECT_TRUE(fs::is_empty(temp_));
  ASSERT_FALSE(progress_.empty());
  EXPECT_EQ(progress_.back(), std::make_pair(std::uint64_t{release_.size()}, std::uint64_t{release_.size()}));
  for (auto [done, total] : progress_) {
    EXPECT_EQ(total, release_.size());
    EXPECT_LE(done, release_.size());
  }
  // The new file runs.
  proc::Finished f = proc::run(proc::Command{.program = exe_.string()});
  // Running the installed file shows it is a working script, not just the right bytes.
  EXPECT_EQ(f.out, "new release\n");
}

TEST_F(Update, UnannouncedSizeGivesTotalZero) {
  // Without Content-Length, each progress report has total 0, while done still reaches the full
  // size.
  serve(release(), json{{"body_file", (dir_ / "release").string()}, {"length", false}});
  auto r = install_update("0.7.0", opts_);
  ASSERT_TRUE(r.ok()) << r.error;
  ASSERT_FALSE(progress_.empty());
  for (auto [done, total] : progress_) EXPECT_EQ(total, 0u);
  EXPECT_EQ(progress_.back().first, release_.size());
}

TEST_F(Update, DownloadsEndAtTheirLimits) {
  // The floor is 1,000 bytes within 1 s, and the cap is 1 << 20 = 1,048,576, the number in the
  // first message. A manifest size of release_.size() - 1 = 300,027 becomes the cap, whether or
  // not the server announces a length.
  opts_.limits.low_speed_bytes = 1000;
  opts_.limits.low_speed_time = 1s;
  opts_.limits.size_cap = 1 << 20;
  const std::string body = (dir_ / "release").string();
  const std::string smaller = std::to_string(release_.size() - 1);
  struct Case {
    json manifest_size;  // null: none
    json route;
    std::string error;   // the whole text, or its beginning when it ends in "…"
  } cases[] = {
      // No length, and it never ends: the cap.
      {nullptr, {{"endless", true}, {"length", false}}, "下载失败：文件大小超出上限（1048576 字节）"},
      // One byte a second, never ending: below the speed floor.
      {nullptr, {{"endless", true}, {"length", false}, {"rate", 1}}, "下载失败：下载超时"},
      // Larger than the manifest says: announced, and not announced.
      {release_.size() - 1, {{"body_file", body}}, "下载失败：文件大小超出上限（" + smaller + " 字节）"},
      {release_.size() - 1, {{"body_file", body}, {"length", false}}, "下载失败：文件大小超出上限（" + smaller + " 字节）"},
  };
  for (const auto& c : cases) {
    json d = release();
    if (!c.manifest_size.is_null()) d["size"] = c.manifest_size;
    serve(d, c.route);
    std::string error = install_update("0.7.0", opts_).error;
    if (c.error.ends_with("…")) {
      // Subtracting std::string("…").size() removes the ellipsis's three UTF-8 bytes before the
      // prefix compare.
      EXPECT_EQ(error.rfind(c.error.substr(0, c.error.size() - std::string("…").size()), 0), 0u) << error;
    } else {
      EXPECT_EQ(error, c.error) << c.route;
    }
    expect_untouched();
  }

  // Fast enough, within every size, and never done: the time limit.
  opts_.limits.total = 2s;
  // At 20,000 bytes a second the download stays above the 1,000-byte floor and under a 1 << 40
  // cap, so only the 2 s total ends it.
  opts_.limits.size_cap = std::uint64_t(1) << 40;
  serve(release(), json{{"endless", true}, {"length", false}, {"rate", 20000}});
  EXPECT_EQ(install_update("0.7.0", opts_).error, "下载失败：下载超时");
  expect_untouched();

  // The manifest's size, when it is right and within the cap, lets the release in.
  opts_.limits.size_cap = release_.size();
  // A cap equal to the exact size, with a manifest size that is right, still installs, so a
  // download of exactly the cap is allowed.
  json d = release();
  d["size"] = release_.size();
  serve(d);
  auto r = install_update("0.7.0", opts_);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(test::read_file(exe_), release_);
}

TEST_F(Update, OnlyANewerVersionIsInstalled) {
  // The server offers each of these as its release, with a matching digest.
  for (const char* version : {"0.0.1", "0.6.14", "0.6.9", "v0.6.14", "0.6", "0.6.14-rc1", "0.6.14.0",
                              "0.6.14+build2"}) {
    // Every one of these is equal to or older than 0.6.14. The refusal comes before any request to
    // "/files/".
    SCOPED_TRACE(version);
    serve(release(version));
    EXPECT_EQ(install_update(version, opts_).error, "请求的版本不比当前版本新（当前 v0.6.14）");
    expect_untouched();
    EXPECT_EQ(server_.requests().find("/files/"), std::string::npos) << server_.requests();
  }
}

// The default cap is 512 << 20 = 536,870,912 bytes, below the 3 << 30 claim. The second case
// claims one byte over a 1,048,576 cap. Both are refused before any request to "/files/".
TEST_F(Update, ASizeClaimOverTheCapIsRefusedBeforeTheDownload) {
  // Were the claim believed, the endless body would run until the time limit.
  opts_.limits.total = 3s;
  struct Case {
    std::uint64_t cap;
    std::uint64_t claim;
  } cases[] = {
      {DownloadLimits{}.size_cap, std::uint64_t(3) << 30},
      {1 << 20, (1 << 20) + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.claim);
    opts_.limits.size_cap = c.cap;
    json d = release();
    d["size"] = c.claim;
    serve(d, json{{"endless", true}, {"length", false}});
    EXPECT_EQ(install_update("0.7.0", opts_).error, "下载失败：文件大小超出上限（" + std::to_string(c.cap) + " 字节）");
    expect_untouched();
    EXPECT_EQ(server_.requests().find("/files/"), std::string::npos) << server_.requests();
  }
  EXPECT_EQ(DownloadLimits{}.size_cap, std::uint64_t(512) << 20);
}

TEST_F(Update, AStopEndsARunningDownloadAndRemovesItsFolder) {
  // The endless body at 2,000 bytes a second keeps the download running until the stop arrives.
  serve(release(), json{{"endless", true}, {"length", false}, {"rate", 2000}});
  opts_.stop = std::make_shared<proc::Stopper>();
  std::atomic<std::uint64_t> arrived{0};
  opts_.progress = [&](std::uint64_t done, std::uint64_t) { arrived = done; };
  auto running = std::async(std::launch::async, [&] { return install_update("0.7.0", opts_); });
  // Waits up to 2,000 × 10 ms = 20 s for the first bytes, so the stop lands during the transfer.
  for (int i = 0; i < 2000 && arrived == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GT(arrived.load(), 0u) << "the download did not begin";
  // request() comes from another thread while install_update runs inside std::async. The 20 s wait
  // bounds how fast the stop must take effect.
  opts_.stop->request();
  ASSERT_EQ(running.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(running.get().error, "下载失败：已取消");
  expect_untouched();
  // Once stopped, nothing more is started.
  EXPECT_EQ(install_update("0.7.0", opts_).error, "无法连接更新服务器：已取消");
  EXPECT_EQ(check_update(opts_).error, "无法连接更新服务器：已取消");
}

TEST(RestartWaiter, StartsTheProgramAfterTheProcessEnded) {
  test::TempDir dir;
  auto record = dir / "record";
  auto exe = dir / "new zelto";
  // The script writes each argument on its own line to record.tmp, then moves it into place, so
  // the wait loop never reads a half-written record.
  test::write_file(exe, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" + record.string() +
                            ".tmp\"\nmv \"" + record.string() + ".tmp\" \"" + record.string() + "\"\n");
  ::chmod(exe.c_str(), 0755);
  // A short sleep process plays the program that must end before the restart. The path with a
  // space and the argument with "$x" must arrive unchanged.
  pid_t old = proc::spawn_detached(proc::Command{.program = "/bin/sleep", .args = {"0.5"}});
  start_restart_waiter(old, exe, {"--data", "/data dir/$x"});
  bool old_gone_first = false;
  // Polls up to 3,000 × 5 ms = 15 s for the record.
  for (int i = 0; i < 3000 && !fs::exists(record); ++i) std::this_thread::sleep_for(5ms);
  // kill with signal 0 only tests whether the pid still exists. A nonzero return means the old
  // process was gone by the time the record appeared.
  old_gone_first = ::kill(old, 0) != 0;
  EXPECT_TRUE(old_gone_first);
  EXPECT_EQ(test::read_file(record), "--data\n/data dir/$x\n");
}

}  // namespace
}  // namespace zelto::update
