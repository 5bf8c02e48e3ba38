// The whole program told to stop while an update download hangs: file
// commands answer meanwhile, a second install is refused, and the program
// ends promptly with the download killed and its temporary folder gone.
#include <csignal>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "core/crypto/hash.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/page_client.hpp"
#include "tests/support/program_place.hpp"
#include "tests/support/temp_dir.hpp"

using namespace zelto;
using namespace zelto::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::json;

TEST(Program, QuitDuringAHungUpdateDownload) {
  ProgramPlace p;
  HttpsServer server;
  const fs::path temp = p.t / "tmp";
  fs::create_directories(temp);
  server.set_routes(
      {{"/v1/update?platform=linux",
        {{"body", Json{{"data",
                        {{"version", "0.7.0"},
                         {"url", server.base_url() + "/files/zelto-0.7.0"},
                         {"sha256", crypto::sha256_hex(crypto::as_bytes(std::string("release")))}}}}
                      .dump()}}},
       // One byte a second, without end.
       {"/files/zelto-0.7.0", {{"endless", true}, {"length", false}, {"rate", 1}}}});

  ChildProcess zelto({program_binary(), "--data", p.data.string(), "--hidden"},
                     p.headless_env({"ZELTO_PAGE_HOST=1", "ZELTO_API_BASE=" + server.base_url(),
                                     "CURL_CA_BUNDLE=" + server.ca_file(), "TMPDIR=" + temp.string(), "https_proxy=",
                                     "HTTPS_PROXY=", "http_proxy=", "HTTP_PROXY=", "all_proxy=", "ALL_PROXY="}));
  const std::string url = wait_for_line(zelto, "[page-host] ", 60s);
  PageClient installer_page(url);
  PageClient page(url);

  std::optional<PageClient::Reply> installed;
  std::thread installer([&] { installed = installer_page.invoke("install_update", Json{{"version", "0.7.0"}}, 120s); });
  const bool downloading = wait_until(
      [&] { return server.requests().find("GET /files/zelto-0.7.0") != std::string::npos && !fs::is_empty(temp); },
      60s);
  EXPECT_TRUE(downloading) << zelto.err_so_far();

  auto again = page.invoke("install_update", Json{{"version", "0.7.0"}});
  ASSERT_TRUE(again) << zelto.err_so_far();
  EXPECT_FALSE(again->ok);
  EXPECT_EQ(again->value, "正在安装更新，请等待当前安装结束");
  auto listed = page.invoke("local_list", Json{{"path", "/"}});
  ASSERT_TRUE(listed) << zelto.err_so_far();
  EXPECT_TRUE(listed->ok) << listed->value;

  const auto asked = std::chrono::steady_clock::now();
  zelto.signal(SIGTERM);
  ChildResult ended = zelto.wait(60000ms);
  const auto took = std::chrono::steady_clock::now() - asked;
  installer.join();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  // The download alone would run for a minute more (the speed floor), and
  // for half an hour at most: a quit that waited for it would show here.
  EXPECT_LT(took, 15000ms);
  EXPECT_TRUE(fs::is_empty(temp)) << "the download folder stays behind";
  // Answered before the page went, or not at all.
  if (installed) {
    EXPECT_FALSE(installed->ok);
  }
}
