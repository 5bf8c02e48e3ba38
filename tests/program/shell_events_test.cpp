// The whole program through its page host: the pairing QR code read by an
// independent decoder pairs the Python peer; the peer's SMS code and app
// notification reach a recording notification server and the page; and an
// update installs a served program that is started with the data folder.
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "core/crypto/hash.hpp"
#include "core/util/error.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/notify_bus.hpp"
#include "tests/support/page_client.hpp"
#include "tests/support/program_place.hpp"
#include "tests/support/python_peer.hpp"
#include "tests/support/qr_read.hpp"
#include "tests/support/temp_dir.hpp"

using namespace zelto;
using namespace zelto::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {



}  // namespace

TEST(ShellEvents, QrPairingThenSmsAndNotificationReachTheDesktopAndThePage) {
  // The peer side runs as a Python script, so without its cryptography module there is nothing to
  // drive the program with and the test is skipped rather than failed.
  if (!python_peer_ready()) GTEST_SKIP() << "python3-cryptography is not installed";
  ProgramPlace p;
  PrivateBus bus(false);
  NotificationRecorder recorder(bus, {"body"});
  // The program is pointed at the private bus through DBUS_SESSION_BUS_ADDRESS, so every desktop
  // notification it sends ends up in the recorder's calls().
  ChildProcess zelto({program_binary(), "--data", p.data.string(), "--hidden"},
                     p.headless_env({"ZELTO_PAGE_HOST=1", "DBUS_SESSION_BUS_ADDRESS=" + bus.address()}));
  PageClient page(wait_for_line(zelto, "[page-host] ", 60s));

  auto qr = page.invoke("pairing_qr", Json::object());
  ASSERT_TRUE(qr && qr->ok) << zelto.err_so_far();
  // The QR image is read back by a separate decoder, so this checks that the drawn code carries
  // exactly the uri the same reply names.
  std::string uri = read_qr_svg(qr->value["svg"], p.t.path());
  ASSERT_EQ(uri, qr->value["uri"]);

  const std::string identity = (p.t / "phone.json").string();
  // The pair run stores the peer's identity in phone.json, and the session run below loads that
  // file to connect as the already paired phone.
  ChildResult paired = run_child({PYTHON, PEER_SCRIPT, "pair", "--uri", uri, "--identity", identity, "--host",
                                  "127.0.0.1", "--port", "53317", "--timeout", "20"},
                                 60000ms);
  ASSERT_EQ(paired.exit_code, 0) << paired.out << paired.err << zelto.err_so_far();

  // The script holds one JSON object per line: an SMS code and an app notification are sent, then
  // the peer sleeps one second before the script ends.
  write_file(p.t / "script.jsonl",
             Json{{"op", "send"}, {"header", {{"t", "sms.code"}, {"code", "123456"}, {"from", "10086"}}}}.dump() +
                 "\n" +
                 Json{{"op", "send"},
                      {"header", {{"t", "notif"}, {"pkg", "com.example.chat"}, {"app", "Chat"}, {"title", "Ann"},
                                  {"text", "hi & <b>"}}}}
                     .dump() +
                 "\n" + Json{{"op", "sleep"}, {"seconds", 1}}.dump() + "\n");
  ChildResult session = run_child({PYTHON, PEER_SCRIPT, "session", "--identity", identity, "--port", "53317",
                                   "--script", (p.t / "script.jsonl").string(), "--timeout", "20"},
                                  60000ms);
  ASSERT_EQ(session.exit_code, 0) << session.out << session.err;

  // Each page event is awaited by its type on the "engine" channel, so the SMS and the
  // notification may arrive in either order.
  auto sms = page.wait_event("engine", [](const Json& e) { return e.value("type", "") == "sms"; });
  ASSERT_TRUE(sms) << zelto.err_so_far();
  EXPECT_EQ((*sms)["code"], "123456");
  auto notif = page.wait_event("engine", [](const Json& e) { return e.value("type", "") == "phoneNotification"; });
  ASSERT_TRUE(notif);
  EXPECT_EQ((*notif)["pkg"], "com.example.chat");

  ASSERT_TRUE(wait_until([&] { return recorder.calls().size() >= 2; }, 20s)) << zelto.err_so_far();
  auto calls = recorder.calls();
  // The two notifications can come in either order. Sorting by summary puts "Chat · Ann" first,
  // because "C" (0x43) compares below the first UTF-8 byte of "验" (0xE9).
  std::sort(calls.begin(), calls.end(), [](const Json& a, const Json& b) { return a["summary"] < b["summary"]; });
  EXPECT_EQ(calls[0]["summary"], "Chat · Ann");
  // The body reaches the desktop exactly as the phone sent it, with the "&" and "<b>" still raw.
  EXPECT_EQ(calls[0]["body"], "hi & <b>");
  EXPECT_EQ(calls[1]["summary"], "验证码 123456");
  // rfind(..., 0) == 0 checks only that the body starts with the sender and the peer's name.
  // Whatever text follows is not checked.
  EXPECT_EQ(calls[1]["body"].get<std::string>().rfind("10086 · 来自Python Peer", 0), 0u) << calls[1];
  EXPECT_EQ(calls[1]["app_name"], "Zelto");
  EXPECT_EQ(calls[1]["hints"]["desktop-entry"], "zelto");

  zelto.signal(SIGTERM);
  EXPECT_EQ(zelto.wait(20000ms).exit_code, 0);
}

TEST(ShellEvents, InstallUpdateStartsTheNewProgramWithTheDataFolder) {
  ProgramPlace p;
  HttpsServer server;
  fs::path exe = p.t / "app" / "zelto";
  fs::create_directories(exe.parent_path());
  fs::copy_file(program_binary(), exe);
  ::chmod(exe.c_str(), 0755);
  // The served release is a shell script. It writes its arguments one per line to a .tmp file and
  // then renames it, so the record only appears once it is complete.
  const fs::path record = p.t / "restarted";
  const std::string release = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record.string() + ".tmp'\nmv '" +
                              record.string() + ".tmp' '" + record.string() + "'\n";
  write_file(p.t / "release", release);
  // The manifest's sha256 is computed from the very script text that is served, so the download
  // matches its checksum.
  server.set_routes({{"/v1/update?platform=linux",
                      {{"body", Json{{"data",
                                      {{"version", "0.7.0"},
                                       {"url", server.base_url() + "/files/zelto-0.7.0"},
                                       {"sha256", crypto::sha256_hex(crypto::as_bytes(release))}}}}
                                    .dump()}}},
                     {"/files/zelto-0.7.0", {{"body_file", (p.t / "release").string()}}}});

  // The program runs from its own copy under app/, so the update replaces that copy. The emptied
  // proxy variables keep curl talking straight to the local server, whose certificate
  // CURL_CA_BUNDLE trusts.
  ChildProcess zelto({exe.string(), "--data", p.data.string(), "--hidden"},
                     p.headless_env({"ZELTO_PAGE_HOST=1", "ZELTO_API_BASE=" + server.base_url(), "CURL_CA_BUNDLE=" + server.ca_file(), "https_proxy=",
                            "HTTPS_PROXY=", "http_proxy=", "HTTP_PROXY=", "all_proxy=", "ALL_PROXY="}));
  PageClient page(wait_for_line(zelto, "[page-host] ", 60s));
  auto checked = page.invoke("check_update", Json::object());
  ASSERT_TRUE(checked && checked->ok) << (checked ? checked->value.dump() : "") << zelto.err_so_far();
  EXPECT_EQ(checked->value, (Json{{"current", "0.6.14"}, {"latest", "0.7.0"}, {"newer", true}}));

  auto installed = page.invoke("install_update", Json{{"version", "0.7.0"}});
  if (installed) {  // the program may end before it answers
    EXPECT_TRUE(installed->ok) << installed->value;
  }
  // After installing, the old program is expected to exit on its own with status 0.
  ChildResult ended = zelto.wait(60000ms);
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  ASSERT_TRUE(wait_until([&] { return fs::exists(record); }, 30s)) << ended.err;
  // The record holds "--data" and the folder, one per line, so the new program was started with
  // the data folder and no other arguments.
  EXPECT_EQ(read_file(record), "--data\n" + p.data.string() + "\n");
  EXPECT_EQ(read_file(exe), release);
  // zelto.old is larger than the script, so it holds the previous binary that was moved aside.
  EXPECT_GT(fs::file_size(p.t / "app" / "zelto.old"), release.size());
}
