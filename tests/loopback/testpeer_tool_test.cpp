// The command-line test peer (tools/testpeer) run as a program against the
// scripted peer acting as the PC.
#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "tests/support/child_process.hpp"
#include "tests/support/pair_responder.hpp"
#include "core/crypto/hash.hpp"
#include "core/json/reader.hpp"
#include "tests/support/peer/peer_files.hpp"
#include "tests/support/peer/peer_messages.hpp"
#include "tests/support/program_place.hpp"
#include "tests/support/temp_dir.hpp"

namespace zelto::test {
namespace {

namespace fs = std::filesystem;

// Path of the built tool. SetUp fails each test early if it is not there.
const char* const TESTPEER = testpeer_binary();
// Limit for every child wait and every accept on the scripted PC.
constexpr Millis TOOL_CHILD_LIMIT{30000};

// Holds a phone identity and a scripted PC that shares its psk. SetUp starts the PC listening and
// picks the identity file path, and save_phone writes that file so the tool connects to the PC.
// Each test starts the tool as a child and then plays the PC's side.
class TestpeerToolTest : public ::testing::Test {
 protected:
  TestpeerToolTest() : phone(PeerIdentity::fresh("CLI Phone", "android")), pc(PeerIdentity::fresh("Desk", "windows")) {
    // The PC takes the phone's psk, so sessions opened with the saved phone identity pass the
    // handshake.
    pc.identity().psk = phone.psk;
  }

  void SetUp() override {
    ASSERT_TRUE(fs::exists(TESTPEER)) << TESTPEER;
    // The listening port is written into the identity file and into URIs.
    port = pc.listen();
    identity = (dir / "me.json").string();
  }

  void save_phone() {
    // The saved contact points the tool at this PC's id, name, host and port.
    save_identity(identity, IdentityFile{phone, PcContact{pc.identity().id, "Desk", "127.0.0.1", port}});
  }

  // The binary becomes argv[0]. The child runs on its own, so the test must accept on `pc` before
  // waiting for it.
  std::unique_ptr<ChildProcess> start(std::vector<std::string> args) {
    args.insert(args.begin(), TESTPEER);
    return std::make_unique<ChildProcess>(std::move(args));
  }

  TempDir dir;
  PeerIdentity phone;
  ScriptedPeer pc;
  std::uint16_t port = 0;
  std::string identity;
};

TEST_F(TestpeerToolTest, UsageErrorsAreOneLineAndExitWithTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, "testpeer: no command (see testpeer --help)\n"},
      {{"fly"}, "testpeer: unknown command fly (see testpeer --help)\n"},
      {{"pair", "--bogus", "1"}, "testpeer: unknown option --bogus\n"},
      {{"pair", "--uri"}, "testpeer: --uri needs a value\n"},
      {{"pair", "--uri", "x"}, "testpeer: pair needs --identity\n"},
      {{"probe", "--host", "127.0.0.1", "--port", "70000"}, "testpeer: --port is not a number up to 65535: 70000\n"},
  };
  // Each usage error exits with code 2 and writes exactly the one expected stderr line.
  for (Case& c : cases) {
    c.args.insert(c.args.begin(), TESTPEER);
    ChildResult r = run_child(c.args, TOOL_CHILD_LIMIT);
    EXPECT_EQ(r.exit_code, 2) << c.err;
    EXPECT_EQ(r.err, c.err);
  }
  // --help succeeds with exit code 0 and prints its usage on stdout.
  ChildResult help = run_child({TESTPEER, "--help"}, TOOL_CHILD_LIMIT);
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("Usage: testpeer COMMAND"), std::string::npos);
}

TEST_F(TestpeerToolTest, FailuresExitWithOneAndSayWhy) {
  // A missing identity file is a runtime failure, with exit code 1, not a usage error.
  ChildResult r = run_child({TESTPEER, "send-text", "hi", "--identity", (dir / "none.json").string()}, TOOL_CHILD_LIMIT);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "testpeer: cannot read identity file " + (dir / "none.json").string() + "\n");

  save_phone();
  auto child = start({"send-text", "hi", "--identity", identity});
  pc.accept(TOOL_CHILD_LIMIT);
  // The PC reads the tool's plain hello and answers with an error instead of completing the
  // handshake.
  pc.read_hello();
  pc.send_plain(json::Value{{"code", "unknown_device"}, {"t", "error"}});
  pc.close();
  r = child->wait(TOOL_CHILD_LIMIT);
  EXPECT_EQ(r.exit_code, 1);
  // The tool prints the refusal's header as compact JSON with sorted keys.
  EXPECT_EQ(r.err, "testpeer: session refused: {\"code\":\"unknown_device\",\"t\":\"error\"}\n");
}

TEST_F(TestpeerToolTest, QrPairingStoresTheDerivedPsk) {
  // A fresh 32-byte token travels base64url-encoded in the URI. The responder accepts only that
  // token.
  crypto::Bytes token = crypto::random_bytes(32);
  std::string uri = "kelvornad://pair?v=1&h=127.0.0.1&p=" + std::to_string(port) + "&id=" + pc.identity().id +
                    "&n=Desk&t=" + crypto::base64url_encode(token);
  auto child = start({"pair", "--uri", uri, "--identity", identity, "--name", "CLI Phone"});
  pc.accept(TOOL_CHILD_LIMIT);
  PairResponse resp = respond_to_pairing(pc, {.tokens = {token}});
  ChildResult r = child->wait(TOOL_CHILD_LIMIT);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  IdentityFile stored = load_identity(identity);
  // The psk the tool stored must equal the one the responder derived, and the stored id must be
  // the one the tool sent in its request.
  EXPECT_EQ(stored.me.psk, resp.psk);
  EXPECT_EQ(stored.me.name, "CLI Phone");
  EXPECT_EQ(stored.me.id, resp.request["id"]);
  ASSERT_TRUE(stored.pc);
  EXPECT_EQ(stored.pc->port, port);
  EXPECT_EQ(stored.pc->id, pc.identity().id);
}

TEST_F(TestpeerToolTest, CodePairingPrintsTheCodeThePcShows) {
  auto child = start({"pair-code", "--host", "127.0.0.1", "--port", std::to_string(port), "--identity", identity});
  pc.accept(TOOL_CHILD_LIMIT);
  // Code mode carries no token. The responder accepts by code and returns the code it used.
  PairResponse resp = respond_to_pairing(pc, {.tokens = {}, .accept_code = true});
  ChildResult r = child->wait(TOOL_CHILD_LIMIT);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The first stdout line must be the code the PC side produced.
  EXPECT_EQ(r.out.rfind("code: " + resp.code + "\n", 0), 0u) << r.out;
  EXPECT_EQ(load_identity(identity).me.psk, resp.psk);
}

// --app marks the requester as an app that may only browse files, in both
// pairing modes, and the stored identity keeps it for later sessions.
TEST_F(TestpeerToolTest, AppOptionGoesIntoThePairRequestAndTheIdentity) {
  crypto::Bytes token = crypto::random_bytes(32);
  std::string uri = "kelvornad://pair?v=1&h=127.0.0.1&p=" + std::to_string(port) + "&id=" + pc.identity().id +
                    "&n=Desk&t=" + crypto::base64url_encode(token);
  struct Case {
    std::vector<std::string> args;
    bool by_code;
  };
  // A separate file for the code case, so the two pairings do not share a stored identity.
  std::string code_identity = (dir / "code.json").string();
  for (const Case& c : {Case{{"pair", "--uri", uri, "--identity", identity, "--app", "quillfen"}, false},
                        Case{{"pair-code", "--host", "127.0.0.1", "--port", std::to_string(port), "--identity",
                              code_identity, "--app", "quillfen"},
                             true}}) {
    auto child = start(c.args);
    pc.accept(TOOL_CHILD_LIMIT);
    PairResponse resp = c.by_code ? respond_to_pairing(pc, {.tokens = {}, .accept_code = true})
                                  : respond_to_pairing(pc, {.tokens = {token}});
    ChildResult r = child->wait(TOOL_CHILD_LIMIT);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The app name is in the pairing request itself, not only in the saved identity.
    ASSERT_TRUE(resp.request.contains("app")) << resp.request.dump();
    EXPECT_EQ(resp.request["app"], "quillfen");
    IdentityFile stored = load_identity(c.by_code ? code_identity : identity);
    EXPECT_EQ(stored.me.app, std::optional<std::string>("quillfen"));
  }
  // An empty --app is a usage error, with exit code 2.
  ChildResult empty = run_child({TESTPEER, "pair", "--uri", uri, "--identity", identity, "--app", ""}, TOOL_CHILD_LIMIT);
  EXPECT_EQ(empty.exit_code, 2);
  EXPECT_EQ(empty.err, "testpeer: --app needs a name\n");
}

TEST_F(TestpeerToolTest, SendTextWaitsUntilThePcHandledIt) {
  save_phone();
  auto child = start({"send-text", "hello there", "--identity", identity});
  pc.accept(TOOL_CHILD_LIMIT);
  pc.server_handshake();
  WireMessage clip = pc.expect("clip.text");
  EXPECT_EQ(std::string(clip.payload.begin(), clip.payload.end()), "hello there");
  // After the clip, the tool pings, and its pong is what confirms the PC handled the clip.
  EXPECT_EQ(pc.expect("ping").header, (json::Value{{"t", "ping"}}));
  // Not answered yet: the tool is still waiting.
  EXPECT_NO_THROW(pc.expect_silence(Millis{200}));
  // Only this pong lets the tool close and exit.
  pc.send(json::Value{{"t", "pong"}});
  pc.expect_closed(TOOL_CHILD_LIMIT);
  ChildResult r = child->wait(TOOL_CHILD_LIMIT);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "connected to \"Desk\" (windows)\nsent\n");
}

TEST_F(TestpeerToolTest, ConnectPrintsMessagesAndAnswersPings) {
  save_phone();
  // --count 2 makes the tool stop after two messages, here the clip and the ping.
  auto child = start({"connect", "--count", "2", "--identity", identity});
  pc.accept(TOOL_CHILD_LIMIT);
  pc.server_handshake();
  pc.send(clip_text_message("yo", "0123456789abcdef"));
  pc.send(json::Value{{"t", "ping"}});
  // The ping is answered before the tool closes the session.
  EXPECT_EQ(pc.expect("pong").header, (json::Value{{"t", "pong"}}));
  pc.expect_closed(TOOL_CHILD_LIMIT);
  ChildResult r = child->wait(TOOL_CHILD_LIMIT);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Each message is printed as its compact header, then the payload length and, for clip text, the
  // text.
  EXPECT_EQ(r.out,
            "connected to \"Desk\" (windows)\n"
            "{\"hash\":\"" + crypto::sha256_hex(crypto::as_bytes("yo")) +
                "\",\"id\":\"0123456789abcdef\",\"t\":\"clip.text\"} + 2 payload bytes text \"yo\"\n"
                "{\"t\":\"ping\"}\n");
}

TEST_F(TestpeerToolTest, SendFileStreamsTheFile) {
  save_phone();
  // 300000 bytes, more than one 262144-byte chunk, the chunk size the resume test's counts bear
  // out.
  std::string content(300000, 'z');
  write_file(dir / "big.bin", content);
  auto child = start({"send-file", (dir / "big.bin").string(), "--identity", identity, "--album", "Camera"});
  pc.accept(TOOL_CHILD_LIMIT);
  pc.server_handshake();
  // Auto pong answers the tool's pings while the file is received.
  pc.set_auto_pong(true);
  ReceivedFile got = receive_file(pc);
  EXPECT_EQ(got.offer.name, "big.bin");
  EXPECT_EQ(got.offer.album, "Camera");
  EXPECT_EQ(std::string(got.content.begin(), got.content.end()), content);
  pc.expect_closed(TOOL_CHILD_LIMIT);
  EXPECT_EQ(child->wait(TOOL_CHILD_LIMIT).exit_code, 0);
}

TEST_F(TestpeerToolTest, ReceiveKeepsOfferedNamesInsideTheFolder) {
  save_phone();
  fs::create_directory(dir / "in");
  auto child = start({"receive", "--dir", (dir / "in").string(), "--count", "2", "--identity", identity});
  pc.accept(TOOL_CHILD_LIMIT);
  pc.server_handshake();
  // A name climbing out with `..\` parts and holding `?` still lands inside the folder, as
  // `a_.txt`.
  EXPECT_TRUE(send_file(pc, "..\\..\\a?.txt", crypto::as_bytes("one")).accepted);
  // The same cleaned name arriving again gets ` (1)` before the extension instead of overwriting.
  EXPECT_TRUE(send_file(pc, "a?.txt", crypto::as_bytes("two")).accepted);
  pc.expect_closed(TOOL_CHILD_LIMIT);
  ChildResult r = child->wait(TOOL_CHILD_LIMIT);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(read_file(dir / "in" / "a_.txt"), "one");
  EXPECT_EQ(read_file(dir / "in" / "a_ (1).txt"), "two");
  // Exactly the two files, so nothing was written outside or beside them.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "in"), fs::directory_iterator()), 2);
}

// Bytes that differ from offset to offset, several chunks long.
std::string varied(std::size_t n) {
  std::string s(n, '\0');
  // The low byte of i*131 shifts by one every 4093 bytes, so equal offsets in different
  // 262144-byte chunks mostly hold different bytes.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 4093) & 0xff);
  return s;
}

TEST_F(TestpeerToolTest, SendFileResumesAfterWhatThePcHolds) {
  // The file is read from disk as it is sent: the prefix the PC holds is
  // hashed from the file, not sent, and the digest still covers it.
  save_phone();
  // 12 * 262144 + 7 = 3145735 bytes.
  const std::string content = varied(12 * 262144 + 7);
  write_file(dir / "movie.bin", content);
  auto child = start({"send-file", (dir / "movie.bin").string(), "--identity", identity});
  pc.accept(TOOL_CHILD_LIMIT);
  pc.server_handshake();
  pc.set_auto_pong(true);
  FileOffer offer = expect_offer(pc, TOOL_CHILD_LIMIT);
  EXPECT_EQ(offer.size, content.size());
  // The PC claims to hold 1048579 bytes, 4 * 262144 + 3, a prefix that does not end on a chunk
  // boundary.
  crypto::Bytes prefix(content.begin(), content.begin() + 1048579);
  ReceivedFile got = accept_offer(pc, offer, prefix, TOOL_CHILD_LIMIT);
  // 3145735 - 1048579 = 2097156 = 8 * 262144 + 4, which makes nine chunks.
  EXPECT_EQ(got.chunks, 9u);  // 2,097,156 bytes after the prefix
  EXPECT_EQ(std::string(got.content.begin(), got.content.end()), content);
  pc.expect_closed(TOOL_CHILD_LIMIT);
  ChildResult r = child->wait(TOOL_CHILD_LIMIT);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The summary gives the whole size, prefix included, and the offer's id.
  EXPECT_NE(r.out.find("sent " + std::to_string(content.size()) + " bytes as " + offer.id), std::string::npos) << r.out;
}

TEST_F(TestpeerToolTest, ReceiveWritesAsItGoesAndRemovesAFileThatFailsItsCheck) {
  enum class How { whole, wrong_digest, cut_short };
  struct Case {
    std::string name;
    std::size_t size;
    How how;
  } cases[] = {{"big.bin", 14 * 262144 + 1, How::whole},
               {"bad.bin", 3 * 262144, How::wrong_digest},
               {"short.bin", 3 * 262144, How::cut_short},
               {"empty.bin", 0, How::whole}};
  for (const Case& c : cases) {
    // Each case gets a new listener with the same PC identity, and the identity file is rewritten
    // to point at its port.
    ScriptedPeer pc_side(pc.identity());
    const std::uint16_t p = pc_side.listen();
    save_identity(identity, IdentityFile{phone, PcContact{pc.identity().id, "Desk", "127.0.0.1", p}});
    const fs::path in = dir / ("in-" + c.name);
    fs::create_directory(in);
    auto child = start({"receive", "--dir", in.string(), "--count", "1", "--identity", identity});
    pc_side.accept(TOOL_CHILD_LIMIT);
    pc_side.server_handshake();
    pc_side.set_auto_pong(true);
    const std::string content = varied(c.size);
    if (c.how == How::cut_short) {
      // The first chunk only, then the end with the digest of the whole file.
      pc_side.send(json::Value{{"id", "cut"}, {"name", c.name}, {"size", c.size}, {"t", "file.offer"}});
      pc_side.wait_for("file.accept", TOOL_CHILD_LIMIT);
      pc_side.send(json::Value{{"id", "cut"}, {"seq", 0}, {"t", "chunk"}},
                   crypto::Bytes(content.begin(), content.begin() + 262144));
      // The end message carries the digest of the whole file although only the first chunk was
      // sent.
      pc_side.send(json::Value{{"id", "cut"}, {"sha256", crypto::sha256_hex(crypto::as_bytes(content))}, {"t", "end"}});
    } else {
      SendPlan plan;
      // The file is sent whole, but the end message carries a wrong digest.
      plan.corrupt_digest = c.how == How::wrong_digest;
      EXPECT_TRUE(send_file(pc_side, c.name, crypto::as_bytes(content), plan, TOOL_CHILD_LIMIT).accepted);
    }
    pc_side.expect_closed(TOOL_CHILD_LIMIT);
    ChildResult r = child->wait(TOOL_CHILD_LIMIT);
    const bool fails = c.how != How::whole;
    if (fails) {
      EXPECT_EQ(r.exit_code, 1) << c.name;
      // A failed check is reported on stderr with the removed file's path and exit code 1.
      EXPECT_NE(r.err.find("carries sha256"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("removed " + (in / c.name).string()), std::string::npos) << r.err;
      EXPECT_FALSE(fs::exists(in / c.name)) << "a file that failed its check was left behind";
    } else {
      EXPECT_EQ(r.exit_code, 0) << c.name << ": " << r.err;
      EXPECT_EQ(read_file(in / c.name), content) << c.name;
      EXPECT_NE(r.out.find("(" + std::to_string(c.size) + " bytes)"), std::string::npos) << r.out;
    }
    // The folder is empty after a failure and holds the one file after success.
    EXPECT_EQ(std::distance(fs::directory_iterator(in), fs::directory_iterator()), fails ? 0 : 1) << c.name;
  }
}

TEST_F(TestpeerToolTest, ServePhoneAnswersFromItsFolder) {
  save_phone();
  fs::create_directories(dir / "root" / "sdcard" / "DCIM");
  write_file(dir / "root" / "sdcard" / "DCIM" / "a.jpg", "AAAA");
  write_file(dir / "root" / "sdcard" / "DCIM" / "b.jpg", "B");
  write_file(dir / "root" / "sdcard" / "DCIM" / "c.jpg", "C");
  // The root folder stands for the phone's `/`, so `/sdcard/DCIM` resolves inside it. --page 2
  // limits each listing answer to two entries.
  auto child = start({"serve-phone", "--root", (dir / "root").string(), "--page", "2", "--identity", identity});
  pc.accept(TOOL_CHILD_LIMIT);
  pc.server_handshake();
  pc.set_auto_pong(true);

  // A listing in pages of two.
  pc.send(json::Value{{"t", "fs"}, {"rid", "r1"}, {"op", "list"}, {"path", "/sdcard/DCIM"}, {"offset", 0}});
  WireMessage page = pc.expect("fs.res");
  EXPECT_EQ(page.header["ok"], true);
  // `next` is the offset at which the following page starts.
  EXPECT_EQ(page.header["next"], 2);
  // The entries arrive as a JSON payload. `n` is the name and `s` the size, so a.jpg has 4 bytes.
  json::Value entries = json::parse(std::string(page.payload.begin(), page.payload.end()));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["n"], "a.jpg");
  EXPECT_EQ(entries[0]["s"], 4);

  // A pull: the answer, then the file under the request's id.
  pc.send(json::Value{{"t", "fs"}, {"rid", "r2"}, {"op", "pull"}, {"path", "/sdcard/DCIM/a.jpg"}});
  WireMessage answer = pc.expect("fs.res");
  EXPECT_EQ(answer.header["size"], 4);
  WireMessage chunk = pc.expect("chunk");
  // The pulled file's chunks carry the request's rid as their id.
  EXPECT_EQ(chunk.header["id"], "r2");
  EXPECT_EQ(std::string(chunk.payload.begin(), chunk.payload.end()), "AAAA");
  EXPECT_EQ(pc.expect("end").header["sha256"], crypto::sha256_hex(crypto::as_bytes("AAAA")));

  // An offer into a folder, and an error of the phone's own.
  pc.send(json::Value{{"t", "file.offer"}, {"id", "f1"}, {"name", "up.txt"}, {"size", 2}, {"dir", "/sdcard/DCIM"}});
  EXPECT_EQ(pc.expect("file.accept").header["id"], "f1");
  pc.send(json::Value{{"t", "chunk"}, {"id", "f1"}, {"seq", 0}}, crypto::Bytes{'u', 'p'});
  pc.send(json::Value{{"t", "end"}, {"id", "f1"}, {"sha256", crypto::sha256_hex(crypto::as_bytes("up"))}});
  // mkdir on an existing folder fails with the phone's own error text.
  pc.send(json::Value{{"t", "fs"}, {"rid", "r3"}, {"op", "mkdir"}, {"path", "/sdcard/DCIM"}});
  WireMessage refused = pc.expect("fs.res");
  EXPECT_EQ(refused.header, (json::Value{{"t", "fs.res"}, {"rid", "r3"}, {"ok", false}, {"error", "已存在同名文件或文件夹"}}));
  pc.close();
  ChildResult r = child->wait(TOOL_CHILD_LIMIT);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The uploaded file landed under the root at the offered folder.
  EXPECT_EQ(read_file(dir / "root" / "sdcard" / "DCIM" / "up.txt"), "up");
  EXPECT_NE(r.out.find("fs list /sdcard/DCIM\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("pulled /sdcard/DCIM/a.jpg\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("received /sdcard/DCIM/up.txt\n"), std::string::npos) << r.out;
}

TEST_F(TestpeerToolTest, ServePhoneFailsRequestsUnderTheChosenPathWithTheChosenText) {
  save_phone();
  fs::create_directories(dir / "root" / "sdcard" / "Bad" / "in");
  fs::create_directories(dir / "root" / "sdcard" / "Badly");
  // The failure text is passed through verbatim, markup and all.
  const std::string text = "<b>不行</b>";
  auto child = start({"serve-phone", "--root", (dir / "root").string(), "--fail", "/sdcard/Bad", "--fail-text", text,
                      "--identity", identity});
  pc.accept(TOOL_CHILD_LIMIT);
  pc.server_handshake();
  pc.set_auto_pong(true);

  struct Case {
    json::Value request;
    bool fails;
  };
  // A path matches when it is the chosen folder or lies beneath it, including a rename target and
  // one path in a delete batch. `/sdcard/Badly` shares the characters but is a different folder.
  const Case cases[] = {
      {{{"op", "list"}, {"path", "/sdcard/Bad"}}, true},
      {{{"op", "list"}, {"path", "/sdcard/Bad/in"}}, true},
      {{{"op", "mkdir"}, {"path", "/sdcard/Bad/new"}}, true},
      {{{"op", "rename"}, {"path", "/sdcard/Badly"}, {"to", "/sdcard/Bad/x"}}, true},
      {{{"op", "delete"}, {"paths", json::Value::array({"/sdcard/Badly", "/sdcard/Bad"})}}, true},
      {{{"op", "list"}, {"path", "/sdcard/Badly"}}, false},  // a sibling sharing the prefix
      {{{"op", "list"}, {"path", "/sdcard"}}, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    json::Value request = c.request;
    request["t"] = "fs";
    // Each request gets its own rid, r1, r2 and so on, which the answer must echo.
    request["rid"] = "r" + std::to_string(++n);
    pc.send(request);
    WireMessage answer = pc.expect("fs.res");
    EXPECT_EQ(answer.header["rid"], request["rid"]);
    EXPECT_EQ(answer.header["ok"], !c.fails) << request.dump();
    if (c.fails) {
      EXPECT_EQ(answer.header["error"], text) << request.dump();
    }
  }
  // The failed batch deleted neither path, not even the one outside the chosen folder.
  EXPECT_TRUE(fs::is_directory(dir / "root" / "sdcard" / "Badly")) << "a failed delete removes nothing";
  pc.close();
  EXPECT_EQ(child->wait(TOOL_CHILD_LIMIT).exit_code, 0);
}

TEST_F(TestpeerToolTest, ProbeAndWakePrintTheAnswer) {
  auto probe = start({"probe", "--host", "127.0.0.1", "--port", std::to_string(port)});
  pc.accept(TOOL_CHILD_LIMIT);
  // The probe's plain hello carries the id `probe`, and the answer is printed as compact JSON.
  EXPECT_EQ(pc.recv_plain()["id"], "probe");
  pc.send_plain(json::Value{{"probe", true}, {"t", "hello"}, {"v", 1}});
  ChildResult r = probe->wait(TOOL_CHILD_LIMIT);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "{\"probe\":true,\"t\":\"hello\",\"v\":1}\n");

  save_phone();
  auto wake = start({"wake", "--adb-port", "37000", "--identity", identity});
  pc.accept(TOOL_CHILD_LIMIT);
  json::Value req = pc.recv_plain();
  // The wake request carries the --adb-port value and the saved phone's id.
  EXPECT_EQ(req["port"], 37000);
  EXPECT_EQ(req["id"], phone.id);
  // A wake_rejected answer makes the tool exit with code 1.
  pc.send_plain(json::Value{{"code", "bad_request"}, {"t", "wake_rejected"}});
  r = wake->wait(TOOL_CHILD_LIMIT);
  EXPECT_EQ(r.exit_code, 1);
}

}  // namespace
}  // namespace zelto::test
