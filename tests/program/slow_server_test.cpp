// The whole program while the update server does not answer (a network whose
// DNS never answers looks the same to the program): the app's download QR code
// waits for the manifest, and every other command is answered meanwhile; the
// QR code comes once the server answers. A failed fetch says why in the
// program's words and leaves curl's own in app.log.
#include <csignal>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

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

TEST(Program, ASilentUpdateServerHoldsUpNothingElse) {
  ProgramPlace p;
  HttpsServer server;
  const fs::path gate = p.t / "gate";
  const std::string manifest = "/v1/update?platform=linux";
  server.set_routes(
      {{manifest,
        {{"hold", gate.string()},
         {"body", Json{{"data", {{"version", "0.7.0"}, {"page", "https://example.invalid/app"}}}}.dump()}}}});

  ChildProcess zelto({program_binary(), "--data", p.data.string(), "--hidden"},
                     p.headless_env({"ZELTO_PAGE_HOST=1", "ZELTO_API_BASE=" + server.base_url(),
                                     "CURL_CA_BUNDLE=" + server.ca_file(), "https_proxy=", "HTTPS_PROXY=",
                                     "http_proxy=", "HTTP_PROXY=", "all_proxy=", "ALL_PROXY="}));
  const std::string url = wait_for_line(zelto, "[page-host] ", 60s);
  PageClient sheet(url);
  PageClient page(url);

  std::optional<PageClient::Reply> qr;
  std::thread asking([&] { qr = sheet.invoke("apk_qr", Json::object(), 120s); });
  // However the test ends, the server answers and the asking thread is joined.
  struct Release {
    const fs::path& gate;
    std::thread& asking;
    void now() {
      if (!fs::exists(gate)) write_file(gate, "");
      if (asking.joinable()) asking.join();
    }
    ~Release() { now(); }
  } release{gate, asking};
  const bool fetching =
      wait_until([&] { return server.requests().find("GET " + manifest) != std::string::npos; }, 60s);
  EXPECT_TRUE(fetching) << zelto.err_so_far();

  // curl gives up on its own after 25 s: well before that, everything else
  // answers while the server holds its answer back.
  for (const char* command : {"get_state", "pairing_qr", "clip_history", "snippet_list"}) {
    auto answer = page.invoke(command, Json::object(), 15s);
    ASSERT_TRUE(answer) << command << " got no answer while the manifest was awaited" << zelto.err_so_far();
    EXPECT_TRUE(answer->ok) << command << ": " << answer->value;
  }
  EXPECT_FALSE(qr.has_value()) << "answered before the server did";

  release.now();
  ASSERT_TRUE(qr) << zelto.err_so_far();
  ASSERT_TRUE(qr->ok) << qr->value;
  EXPECT_EQ(qr->value["url"], "https://example.invalid/app");

  // A failed check: the cause in the program's words, curl's own in app.log.
  server.set_routes({{manifest, {{"status", 404}}}});
  auto checked = page.invoke("check_update", Json::object());
  ASSERT_TRUE(checked) << zelto.err_so_far();
  EXPECT_FALSE(checked->ok);
  EXPECT_EQ(checked->value, "无法连接更新服务器：服务器返回 HTTP 404");
  ASSERT_TRUE(wait_until([&] { return read_file(p.data / "app.log").find("curl: (22)") != std::string::npos; }, 10s))
      << read_file(p.data / "app.log");

  zelto.signal(SIGTERM);
  EXPECT_EQ(zelto.wait(20000ms).exit_code, 0);
}
