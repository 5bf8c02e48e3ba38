// testpeer: a phone or another PC on the command line, speaking the LAN
// protocol to a running program (which listens on 53317).
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/files/disk.hpp"
#include "core/files/received_names.hpp"
#include "core/json/writer.hpp"
#include "core/util/error.hpp"
#include "core/util/text.hpp"
#include "tests/support/peer/peer_files.hpp"
#include "tests/support/peer/peer_messages.hpp"
#include "tests/support/peer/peer_pairing.hpp"
#include "tests/support/peer/phone_server.hpp"

namespace {

using namespace zelto;
using namespace zelto::test;

// Drives a running program from the command line the way a paired phone or PC would. main parses
// argv into Args, run picks the handler by command word, and each cmd_ function builds a
// ScriptedPeer, connects and carries out one exchange. The pairing commands write an IdentityFile
// holding our identity with its psk plus the PC's id, name, host and port. The session commands
// load that file, refuse it when it has no psk, and run the client handshake in open_session
// before sending or receiving. Usage mistakes exit with 2, and any other failure exits with 1.
constexpr const char* HELP = R"(testpeer - a phone or PC speaking the LAN protocol, for trying a running program by hand

Usage: testpeer COMMAND [OPTIONS]

Commands:
  pair --uri URI --identity FILE        pair by QR link (kelvornad://pair?...); stores the psk
  pair-code --host H --identity FILE    pair by code; prints the code to compare on the PC
  connect --identity FILE               open a session and print every message until interrupted
  send-text TEXT --identity FILE        send a clipboard text
  send-file PATH --identity FILE        offer a file and send it once accepted
  receive --dir DIR --identity FILE     accept offered files into DIR until interrupted
  probe --host H                        send the LAN probe greeting and print the answer
  wake --adb-port N --identity FILE     send a signed adb_wake request
  serve-phone --root DIR --identity FILE
                                        serve DIR as the phone's storage ("/sdcard/a.jpg" is DIR/sdcard/a.jpg):
                                        answer the PC's file requests and pulls, save offered files, until the
                                        PC closes the session; prints one line per event

Options:
  --host H            the PC's address (default: the one stored at pairing, else 127.0.0.1)
  --port P            the PC's port (default: stored, else 53317)
  --name N            our device name when pairing (default "testpeer")
  --platform P        "android" (default) or "windows" when pairing
  --app A             pair as app A (e.g. "quillfen"): a peer that may only browse the PC's files
  --count N           connect: stop after N messages; receive: after N files
  --pc-dir D          send-file: upload into this folder of the PC (needs remote browsing on)
  --album A           send-file: the album name to offer
  --offer-name N      send-file: the file name to offer (default: PATH's own)
  --timeout MS        limit of every wait, in milliseconds (default 10000)
  --page N            serve-phone: entries per listing page (default 500)
  --delay PATH        serve-phone: hold back this phone path (a pull of it, a file offered under it)
  --delay-ms MS       serve-phone: for this long (default 2000)
  --old-app           serve-phone: leave "status", "ring", "media" and "open" unanswered, as an older phone app
  --fail PATH         serve-phone: answer each file request (not a pull) naming this phone path, or one under it, with an error
  --fail-text TEXT    serve-phone: that error's text (default "failed")
  --refuse OP         serve-phone: refuse this op with "不支持的操作：OP", as an app without it
  --help              this text
)";

// A string member of a message from the PC; empty when absent or of another type.
std::string text_of(const json::Value& v, const char* key) {
  // A non-object message, a missing key and a non-string value all give the same empty result, so
  // callers cannot tell them apart.
  if (!v.is_object()) return {};
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Whether a request's "path", "to" or one of its "paths" is `root` or lies under it.
bool names_path_under(const json::Value& request, const std::string& root) {
  // Matches the root itself or anything below it at a '/' boundary: root "/sdcard/a" matches
  // "/sdcard/a/b.jpg" but not "/sdcard/ab.jpg".
  auto under = [&](const std::string& p) {
    return p == root || (p.size() > root.size() && p.compare(0, root.size(), root) == 0 && p[root.size()] == '/');
  };
  if (under(text_of(request, "path")) || under(text_of(request, "to"))) return true;
  // "paths" counts only when it is an array; non-string elements in it are skipped.
  auto paths = request.find("paths");
  if (paths == request.end() || !paths->is_array()) return false;
  for (const json::Value& p : *paths)
    if (p.is_string() && under(p.get<std::string>())) return true;
  return false;
}

// Kept apart from other errors so main can report bad command lines with exit code 2 instead of 1.
struct UsageError : Error {
  using Error::Error;
};

// command is the first bare word and positional holds the later ones. options is keyed without the
// leading dashes, so a repeated option keeps its last value.
struct Args {
  std::string command;
  std::vector<std::string> positional;
  std::map<std::string, std::string> options;

  std::optional<std::string> get(const std::string& key) const {
    auto it = options.find(key);
    return it == options.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  std::string need(const std::string& key) const {
    auto v = get(key);
    if (!v) throw UsageError(command + " needs --" + key);
    return *v;
  }
  // Only plain digits pass: no sign, no spaces, at most 19 of them. Any 19-digit number is below
  // 2^64, so stoull never overflows here. The max check then applies, so "--port 70000" against
  // 65535 throws a UsageError.
  std::uint64_t number(const std::string& key, std::uint64_t fallback, std::uint64_t max) const {
    auto v = get(key);
    if (!v) return fallback;
    if (v->empty() || v->size() > 19 || v->find_first_not_of("0123456789") != std::string::npos ||
        std::stoull(*v) > max)
      throw UsageError("--" + key + " is not a number up to " + std::to_string(max) + ": " + *v);
    return std::stoull(*v);
  }
  // Throws for both zero and extra bare words, so "send-text a b" is refused rather than sending
  // "a".
  std::string single_positional(const char* what) const {
    if (positional.size() != 1) throw UsageError(command + " needs exactly one " + what);
    return positional[0];
  }
};

// Only options that take a value are listed here; the flag "old-app" is handled by parse_args on
// its own.
const char* const KNOWN_OPTIONS[] = {"uri",  "identity", "host", "port",  "name",  "platform", "count",
                                     "dir",  "pc-dir",   "album", "timeout", "adb-port", "root",
                                     "page", "delay",    "delay-ms", "app",   "fail", "fail-text",
                                     "refuse", "offer-name"};

// Options, the command and positionals may come in any order. "send-text --identity id.json hi"
// gives command send-text, identity id.json and positional hi. A help flag anywhere returns at
// once and ignores the rest.
Args parse_args(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      a.command = "help";
      return a;
    }
    if (arg.rfind("--", 0) == 0) {
      std::string key = arg.substr(2);
      bool known = false;
      for (const char* k : KNOWN_OPTIONS) known = known || key == k;
      // Tested before the unknown check because this flag is not listed and takes no value; only
      // its presence matters.
      if (key == "old-app") {
        a.options[key] = "";
        continue;
      }
      if (!known) throw UsageError("unknown option " + arg);
      if (i + 1 >= argc) throw UsageError(arg + " needs a value");
      // The next word is taken as the value even if it starts with "--".
      a.options[key] = argv[++i];
    } else if (a.command.empty()) {
      a.command = arg;
    } else {
      a.positional.push_back(arg);
    }
  }
  if (a.command.empty()) throw UsageError("no command (see testpeer --help)");
  return a;
}

// Defaults to 10000 ms, and at most 86400000 ms (one day) is accepted.
Millis limit_of(const Args& a) { return Millis(a.number("timeout", 10000, 86400000)); }

// Where to reach the PC: options first, then what pairing stored.
struct Target {
  std::string host;
  std::uint16_t port;
};

Target target_of(const Args& a, const IdentityFile* id) {
  Target t{"127.0.0.1", 53317};
  if (id && id->pc) {
    if (!id->pc->host.empty()) t.host = id->pc->host;
    t.port = id->pc->port;
  }
  if (auto h = a.get("host")) t.host = *h;
  t.port = static_cast<std::uint16_t>(a.number("port", t.port, 65535));
  return t;
}

// The identity to pair with: the stored one (its id kept, its old psk dropped) or a new one.
PeerIdentity identity_for_pairing(const Args& a, const std::string& path) {
  // An existing file is loaded, and a load failure throws. Its id is kept, but --name, --platform
  // and --app override what it stored.
  PeerIdentity me;
  if (::access(path.c_str(), F_OK) == 0) {
    me = load_identity(path).me;
  } else {
    me = PeerIdentity::fresh(a.get("name").value_or("testpeer"), a.get("platform").value_or("android"));
  }
  if (auto n = a.get("name")) me.name = *n;
  if (auto p = a.get("platform")) me.platform = *p;
  if (auto app = a.get("app")) {
    if (app->empty()) throw UsageError("--app needs a name");
    me.app = *app;
  }
  // Checked after merging, so a stored identity with another platform is refused as well.
  if (me.platform != "android" && me.platform != "windows") throw UsageError("--platform is android or windows");
  me.psk.clear();
  return me;
}

// The PC's id and name come from its pairing reply, and missing fields become empty. Host and port
// are the ones actually reached, so later commands find the PC through target_of. The identity
// file is overwritten.
void store_pairing(const std::string& path, const ScriptedPeer& peer, const PairingRequester& req, const Target& t) {
  const json::Value& pc = req.pc_pair();
  PcContact contact{text_of(pc, "id"), text_of(pc, "name"), t.host, t.port};
  save_identity(path, IdentityFile{peer.identity(), contact});
  std::cout << "paired with " << text::debug_quoted(contact.name) << " (" << contact.id << "); identity saved to "
            << path << std::endl;
}

// --host replaces the link's host list, and --port replaces the link's port. Hosts are tried in
// order and the first one that connects is used.
int cmd_pair(const Args& a) {
  std::string path = a.need("identity");
  PairingUri uri = parse_pairing_uri(a.need("uri"));
  ScriptedPeer peer(identity_for_pairing(a, path));
  std::vector<std::string> hosts = uri.hosts;
  if (auto h = a.get("host")) hosts = {*h};
  Target t{"", static_cast<std::uint16_t>(a.number("port", uri.port, 65535))};
  std::string last_error = "the link names no address (use --host)";
  // Only the last failure's text survives. With an empty host list the preset message is what gets
  // reported.
  for (const std::string& h : hosts) {
    try {
      peer.connect(t.port, limit_of(a), h);
      t.host = h;
      break;
    } catch (const Error& e) {
      last_error = h + ":" + std::to_string(t.port) + ": " + e.full_text();
    }
  }
  if (!peer.is_connected()) throw Error(last_error);
  PairingRequester req(peer);
  PairPlan plan;
  plan.limit = limit_of(a);
  if (!req.pair_qr(uri.token, plan)) throw Error("the PC rejected the pairing");
  store_pairing(path, peer, req, t);
  return 0;
}

// --host is required. Stored pairing data is not consulted, so the port is --port or 53317.
int cmd_pair_code(const Args& a) {
  std::string path = a.need("identity");
  a.need("host");
  Target t = target_of(a, nullptr);
  ScriptedPeer peer(identity_for_pairing(a, path));
  peer.connect(t.port, limit_of(a), t.host);
  PairingRequester req(peer);
  PairPlan plan;
  plan.limit = limit_of(a);
  std::cout << "code: " << req.start(PairMode::Code, plan) << std::endl;
  std::cout << "compare it with the code on the PC and answer there" << std::endl;
  // The PC waits 120 s for the user's answer.
  if (!req.finish(Millis(130000))) throw Error("the PC rejected the pairing");
  store_pairing(path, peer, req, t);
  return 0;
}

// Connects and runs the client handshake with the stored identity.
IdentityFile open_session(const Args& a, ScriptedPeer*& out, std::unique_ptr<ScriptedPeer>& holder) {
  IdentityFile id = load_identity(a.need("identity"));
  if (id.me.psk.empty()) throw Error("the identity has no psk; pair first");
  Target t = target_of(a, &id);
  holder = std::make_unique<ScriptedPeer>(id.me);
  out = holder.get();
  out->connect(t.port, limit_of(a), t.host);
  HandshakePlan plan;
  plan.limit = limit_of(a);
  WireMessage auth = out->client_handshake(plan);
  out->set_auto_pong(true);
  std::cout << "connected to " << text::debug_quoted(proto::header_str(auth, "name").value_or("")) << " ("
            << proto::header_str(auth, "platform").value_or("") << ")" << std::endl;
  return id;
}

// A ping answered by a pong means every message sent before it was handled.
void round_trip(ScriptedPeer& peer, Millis limit) {
  peer.send(json::Value{{"t", "ping"}});
  peer.wait_for("pong", limit);
}

// The clip text is decoded leniently as UTF-8, so invalid bytes still print.
void print_message(const WireMessage& m) {
  std::cout << describe(m);
  if (proto::message_kind(m) == "clip.text") std::cout << " text " << text::debug_quoted(text::utf8_lossy(m.payload));
  std::cout << std::endl;
}

int cmd_connect(const Args& a) {
  ScriptedPeer* peer;
  std::unique_ptr<ScriptedPeer> holder;
  open_session(a, peer, holder);
  peer->set_auto_pong(false);  // pings are printed and answered here
  // A count of 0 means no limit: messages are printed until the process is interrupted or a
  // receive fails.
  std::uint64_t count = a.number("count", 0, UINT64_MAX);
  for (std::uint64_t n = 0; count == 0 || n < count; ++n) {
    // Waits in one-hour slices with no end, so an idle session never runs into the --timeout
    // limit. That limit then applies only to reading the message.
    while (!peer->wait_readable(Millis(3600000))) {
    }
    WireMessage m = peer->recv(limit_of(a));
    print_message(m);
    // Auto-pong is off here, so the ping is printed first and answered after it.
    if (proto::message_kind(m) == "ping") peer->send(json::Value{{"t", "pong"}});
  }
  return 0;
}

int cmd_send_text(const Args& a) {
  std::string text = a.single_positional("TEXT");
  ScriptedPeer* peer;
  std::unique_ptr<ScriptedPeer> holder;
  open_session(a, peer, holder);
  // The round trip after sending keeps the process alive until the PC has handled the text.
  peer->send(clip_text_message(text));
  round_trip(*peer, limit_of(a));
  std::cout << "sent" << std::endl;
  return 0;
}

// Reads `fd` at `offset` until `n` bytes or the end of the file.
std::size_t read_at(int fd, const std::string& path, std::uint64_t offset, std::uint8_t* dst, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, dst + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throw Error("read " + path + ": " + std::strerror(errno));
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

int cmd_send_file(const Args& a) {
  std::string path = a.single_positional("PATH");
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) throw Error(path + " is not a regular file");
  // The file is read chunk by chunk while it is sent (and hashed on the way),
  // never held whole.
  files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw Error("cannot read " + path + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw Error("cannot read " + path + ": " + std::strerror(errno));
  // The offered size is taken from the open descriptor at this moment.
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  ScriptedPeer* peer;
  std::unique_ptr<ScriptedPeer> holder;
  open_session(a, peer, holder);
  peer->set_recording(false);
  SendPlan plan;
  plan.dir = a.get("pc-dir");
  plan.album = a.get("album");
  // By default the offer carries only the last component of PATH.
  std::string name = a.get("offer-name").value_or(std::filesystem::path(path).filename().string());
  SendResult r = send_file_from(
      *peer, name, size,
      [&](std::uint64_t offset, std::uint8_t* dst, std::size_t n) { return read_at(fd.get(), path, offset, dst, n); },
      plan, limit_of(a));
  if (!r.accepted) throw Error("the PC rejected the file: " + describe(r.answer));
  if (plan.dir) {
    // A folder upload is answered with file.done or file.failed.
    auto done = [&](const WireMessage& m) {
      std::string k = proto::message_kind(m);
      return (k == "file.done" || k == "file.failed") && proto::header_str(m, "id") == r.id;
    };
    WireMessage result = peer->wait_for(done, "the result of " + r.id, limit_of(a));
    print_message(result);
    // file.failed has already been printed, and it ends the run with exit code 1.
    if (proto::message_kind(result) != "file.done") return 1;
  } else {
    round_trip(*peer, limit_of(a));
  }
  std::cout << "sent " << size << " bytes as " << r.id << std::endl;
  return 0;
}

// Writes all of `data` to `fd`.
void write_all(int fd, const std::filesystem::path& path, crypto::ByteView data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw Error("write " + path.string() + ": " + std::strerror(errno));
    data = data.subspan(static_cast<std::size_t>(n));
  }
}

// 4 << 20 = 4194304 bytes (4 MiB) of written data between writeback starts.
constexpr std::uint64_t WRITE_BEHIND = std::uint64_t(4) << 20;

int cmd_receive(const Args& a) {
  std::filesystem::path dir = a.need("dir");
  // Checked before connecting, so a wrong folder fails without opening a session.
  if (!std::filesystem::is_directory(dir)) throw Error(dir.string() + " is not a folder");
  std::uint64_t count = a.number("count", 0, UINT64_MAX);
  ScriptedPeer* peer;
  std::unique_ptr<ScriptedPeer> holder;
  open_session(a, peer, holder);
  peer->set_recording(false);
  for (std::uint64_t n = 0; count == 0 || n < count; ++n) {
    while (!peer->wait_readable(Millis(3600000))) {
    }
    FileOffer offer = expect_offer(*peer, limit_of(a));
    // The offered name comes from the other side: only its last component, cleaned.
    files::CreatedFile created = files::create_unique_file(files::Disk(), dir, files::safe_file_name(offer.name));
    const std::filesystem::path path = created.path();
    files::UniqueFd fd(created.take());
    // Each chunk goes to the file as it arrives and into the digest; a
    // transfer that fails (a wrong digest, chunks out of order, a write
    // error, the session ending) leaves no partial file behind.
    StreamedFile got;
    // written counts bytes written so far, and handed counts bytes already passed to writeback.
    // After 4194304 bytes, the range [0, 4194304) is started and handed becomes 4194304. The next
    // start comes when written reaches 8388608.
    std::uint64_t written = 0, handed = 0;
    try {
      got = accept_offer_into(
          *peer, offer,
          [&](crypto::ByteView chunk) {
            write_all(fd.get(), path, chunk);
            written += chunk.size();
            // Written data goes to the disk as it gathers, so the flush at the
            // end waits for the last stretch only, as the program's does.
            if (written - handed >= WRITE_BEHIND) {
              ::sync_file_range(fd.get(), static_cast<off_t>(handed), static_cast<off_t>(written - handed),
                                SYNC_FILE_RANGE_WRITE);
              handed = written;
            }
          },
          std::nullopt, limit_of(a));
      // Inside the try, so a failed flush also removes the file.
      if (::fsync(fd.get()) != 0) throw Error("flush " + path.string() + ": " + std::strerror(errno));
    } catch (...) {
      fd.reset();
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
      std::cerr << "testpeer: " << text::debug_quoted(offer.name) << " not received; removed " << path.string()
                << std::endl;
      throw;
    }
    std::cout << "received " << text::debug_quoted(offer.name) << " -> " << path.string() << " (" << got.bytes
              << " bytes";
    if (offer.album) std::cout << ", album " << text::debug_quoted(*offer.album);
    std::cout << ")" << std::endl;
  }
  return 0;
}

// A fresh identity is used, so no pairing is needed. Exit code 0 means the answer's "t" was
// "hello", and any other answer gives 1.
int cmd_probe(const Args& a) {
  a.need("host");
  Target t = target_of(a, nullptr);
  ScriptedPeer peer(PeerIdentity::fresh());
  peer.connect(t.port, limit_of(a), t.host);
  peer.send_plain(probe_greeting());
  json::Value answer = peer.recv_plain(limit_of(a));
  std::cout << json::to_compact(answer) << std::endl;
  return text_of(answer, "t") == "hello" ? 0 : 1;
}

// Unlike open_session, the identity's psk is not checked here. --adb-port defaults to 0, and the
// message carries the current Unix time.
int cmd_wake(const Args& a) {
  IdentityFile id = load_identity(a.need("identity"));
  Target t = target_of(a, &id);
  std::uint64_t adb_port = a.number("adb-port", 0, 65535);
  ScriptedPeer peer(id.me);
  peer.connect(t.port, limit_of(a), t.host);
  peer.send_plain(adb_wake_message(id.me, adb_port, unix_now()));
  json::Value answer = peer.recv_plain(limit_of(a));
  std::cout << json::to_compact(answer) << std::endl;
  return text_of(answer, "t") == "wake_ok" ? 0 : 1;
}

int cmd_serve_phone(const Args& a) {
  PhoneServerOptions options;
  options.root = a.need("root");
  if (!std::filesystem::is_directory(options.root)) throw Error(options.root.string() + " is not a folder");
  // number accepts 0, so the lower bound of 1 is checked on the next line.
  options.page = static_cast<std::size_t>(a.number("page", 500, 1000000));
  if (options.page == 0) throw UsageError("--page must be at least 1");
  options.delay_path = a.get("delay");
  options.delay = Millis(a.number("delay-ms", 2000, 86400000));
  // "--old-app" is stored with an empty value, so its mere presence switches device ops off.
  options.device_ops = !a.get("old-app");
  // Only one op can be refused, because repeated --refuse options keep the last value.
  if (auto op = a.get("refuse")) options.refused.insert(*op);
  ScriptedPeer* peer;
  std::unique_ptr<ScriptedPeer> holder;
  open_session(a, peer, holder);
  PhoneServer server(*peer, options);
  if (auto fail = a.get("fail")) {
    const std::string text = a.get("fail-text").value_or("failed");
    // A matching request is answered by throwing the error text. Any other request gets nullopt
    // and is handled as usual.
    server.script = [path = *fail, text](const std::string&, const json::Value& request) -> std::optional<PhoneReply> {
      if (names_path_under(request, path)) throw Error(text);
      return std::nullopt;
    };
  }
  server.on_line = [](const std::string& line) { std::cout << line << std::endl; };
  // Nothing in this function ever sets stop, so serve returns only by its own means.
  std::atomic<bool> stop{false};
  server.serve(stop);
  return 0;
}

// An unknown command throws UsageError, so it exits with code 2.
int run(const Args& a) {
  if (a.command == "help") {
    std::cout << HELP;
    return 0;
  }
  if (a.command == "pair") return cmd_pair(a);
  if (a.command == "pair-code") return cmd_pair_code(a);
  if (a.command == "connect") return cmd_connect(a);
  if (a.command == "send-text") return cmd_send_text(a);
  if (a.command == "send-file") return cmd_send_file(a);
  if (a.command == "receive") return cmd_receive(a);
  if (a.command == "probe") return cmd_probe(a);
  if (a.command == "wake") return cmd_wake(a);
  if (a.command == "serve-phone") return cmd_serve_phone(a);
  throw UsageError("unknown command " + a.command + " (see testpeer --help)");
}

}  // namespace

// UsageError is caught first so it gets exit code 2 and its bare message. Every other
// std::exception prints its full error text and exits with 1.
int main(int argc, char** argv) {
  try {
    return run(parse_args(argc, argv));
  } catch (const UsageError& e) {
    std::cerr << "testpeer: " << e.what() << std::endl;
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "testpeer: " << full_error_text(e) << std::endl;
    return 1;
  }
}
