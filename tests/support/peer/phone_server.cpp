/*
 * Runs the phone's side of a sealed session. Each pass of serve first advances the timed work in
 * step_streams, then waits and hands one incoming message to handle. File-system requests are
 * answered as "fs.res" carrying the request's rid: refused ops, device ops, unanswered ops, pulls,
 * then the script or the PhoneFolder. Pulls being sent, offered files being received and held-back
 * offers sit in three maps keyed by rid or transfer id, so a "file.cancel" can look in all of
 * them. The log is kept under log_mutex_ so log() can be read while serving.
 */
#include "tests/support/peer/phone_server.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "core/crypto/hash.hpp"
#include "core/util/error.hpp"

namespace zelto::test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Bytes per "chunk" message: a 600000-byte pull goes out as 262144, 262144 and 75712 bytes over
// three passes of step_streams.
constexpr std::size_t CHUNK = 262144;

// Missing or non-string keys give "" instead of throwing, so absent request fields read as empty.
std::string str(const json::Value& h, const char* key) {
  auto it = h.find(key);
  return it != h.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Trailing slashes are dropped first: ("/sdcard/DCIM/", "a.jpg") gives "/sdcard/DCIM/a.jpg", and
// an empty dir gives "/a.jpg".
std::string joined(const std::string& dir, const std::string& name) {
  std::string d = dir;
  while (!d.empty() && d.back() == '/') d.pop_back();
  return d + "/" + name;
}

}  // namespace

// A pull in progress: the whole file is read up front into data, sent counts bytes already
// chunked, seq numbers the chunks from 0, start is the earliest send time, and hash covers exactly
// the bytes sent so far.
struct PhoneServer::Outgoing {
  std::string path;
  std::string data;
  std::size_t sent = 0;
  std::uint64_t seq = 0;
  Clock::time_point start;
  crypto::Sha256 hash;
};

// phone_path is only for log lines; file is the host file, removed on a hash mismatch or a cancel.
struct PhoneServer::Incoming {
  std::string phone_path;
  fs::path file;
  std::ofstream out;
  crypto::Sha256 hash;
};

struct PhoneServer::Offer {
  std::string id;
  std::string name;
  std::string dir;
  Clock::time_point due;
};

// folder_ is built from options_, not from the moved-from options, so options_ must stay declared
// before folder_.
PhoneServer::PhoneServer(ScriptedPeer& peer, PhoneServerOptions options)
    : peer_(peer), options_(std::move(options)), folder_(options_.root, options_.page) {}

PhoneServer::~PhoneServer() = default;

// Only the push is locked, so on_line runs outside the lock and may call log() without
// deadlocking.
void PhoneServer::note(const std::string& line) {
  {
    std::lock_guard lock(log_mutex_);
    log_.push_back(line);
  }
  if (on_line) on_line(line);
}

std::vector<std::string> PhoneServer::log() const {
  std::lock_guard lock(log_mutex_);
  return log_;
}

namespace {

constexpr int MEDIA_VOLUME_MAX = 15;

bool is_device_op(const std::string& op) { return op == "status" || op == "ring" || op == "media" || op == "open"; }

}  // namespace

// Returns nullopt only for ops without a branch here; handle_fs dereferences the result after
// is_device_op, so both lists must name the same ops.
std::optional<json::Value> PhoneServer::device_op(const std::string& op, const json::Value& request) {
  if (op == "status") {
    note("fs status");
    // Fixed values; nothing here tracks real state.
    return json::Value{{"battery", 76},           {"charging", true},    {"full", false},
                       {"storageFree", 2147483648ull}, {"storageTotal", 68719476736ull},
                       {"model", "Pixel 测试机"},  {"android", "14"}};
  }
  if (op == "ring") {
    auto it = request.find("stop");
    if (it == request.end() || !it->is_boolean()) throw Error("参数无效");
    // "stop": true ends ringing and false starts it; a missing or non-boolean "stop" is an error
    // reply.
    ringing_ = !it->get<bool>();
    note(std::string("fs ring ") + (ringing_ ? "start" : "stop"));
    return json::Value::object();
  }
  if (op == "media") {
    const std::string action = str(request, "action");
    note("fs media " + action);
    if (action == "volumeUp" || action == "volumeDown") {
      // Clamped to 0..15, starting from 7: volumeUp at 15 stays at 15, volumeDown at 0 stays at 0.
      media_volume_ = std::clamp(media_volume_ + (action == "volumeUp" ? 1 : -1), 0, MEDIA_VOLUME_MAX);
      return json::Value{{"volume", media_volume_}, {"max", MEDIA_VOLUME_MAX}};
    }
    if (action == "previous" || action == "playPause" || action == "next" || action == "lock")
      return json::Value::object();
    throw Error("不支持的按键：" + action);
  }
  if (op == "open") {
    const std::string url = str(request, "url");
    note("fs open " + url);
    if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) throw Error("无法打开这个链接");
    return json::Value::object();
  }
  return std::nullopt;
}

void PhoneServer::handle_fs(const WireMessage& m) {
  const std::string rid = str(m.header, "rid");
  const std::string op = str(m.header, "op");
  const std::string path = str(m.header, "path");
  // Checked before everything else, so a device op or "pull" in the refused set is refused too.
  if (options_.refused.count(op)) {
    note("fs " + op + " refused");
    peer_.send(json::Value{{"t", "fs.res"}, {"rid", rid}, {"ok", false}, {"error", "不支持的操作：" + op}});
    return;
  }
  if (is_device_op(op)) {
    // No reply at all; the PC has to give up on its own.
    if (!options_.device_ops) {
      note("fs " + op + " unanswered");
      return;
    }
    try {
      json::Value reply = *device_op(op, m.header);
      reply["t"] = "fs.res";
      reply["rid"] = rid;
      reply["ok"] = true;
      peer_.send(std::move(reply));
    } catch (const Error& e) {
      peer_.send(json::Value{{"t", "fs.res"}, {"rid", rid}, {"ok", false}, {"error", e.what()}});
    }
    return;
  }
  // Logged before the unanswered check, so unanswered ops still appear in the log.
  note("fs " + op + (path.empty() ? "" : " " + path));
  if (options_.unanswered.count(op)) return;
  if (op == "pull") {
    start_pull(rid, path);
    return;
  }
  try {
    std::optional<PhoneReply> scripted;
    // A script returning nullopt falls back to the folder; a zelto::Error it throws becomes an
    // error reply below.
    if (script) scripted = script(op, m.header);
    PhoneReply r = scripted ? std::move(*scripted) : folder_.handle(op, m.header);
    // These keys overwrite any of the same name in the reply's header.
    r.header["t"] = "fs.res";
    r.header["rid"] = rid;
    r.header["ok"] = true;
    peer_.send(std::move(r.header), std::move(r.payload));
  } catch (const Error& e) {
    peer_.send(json::Value{{"t", "fs.res"}, {"rid", rid}, {"ok", false}, {"error", e.what()}});
  }
}

// A failed read is answered at once as an error and leaves no stream behind.
void PhoneServer::start_pull(const std::string& rid, const std::string& path) {
  Outgoing out;
  try {
    out.data = folder_.read(path);
  } catch (const Error& e) {
    peer_.send(json::Value{{"t", "fs.res"}, {"rid", rid}, {"ok", false}, {"error", e.what()}});
    return;
  }
  note("pull " + path);
  out.path = path;
  // Only an exact match with delay_path is delayed; an unset delay_path never matches.
  out.start = Clock::now() + (options_.delay_path == path ? options_.delay : std::chrono::milliseconds(0));
  // With no '/', rfind gives npos, and npos + 1 wraps to 0, so the whole path becomes the name.
  std::string name = path.substr(path.rfind('/') + 1);
  // As a PC answers a pull: with the file's modification time.
  peer_.send(json::Value{{"t", "fs.res"},
                         {"rid", rid},
                         {"ok", true},
                         {"size", out.data.size()},
                         {"name", name},
                         {"m", folder_.modified(path)}});
  // Keyed by rid because the chunks and "end" carry it as "id", which is also what a "file.cancel"
  // names.
  outgoing_.emplace(rid, std::move(out));
}

void PhoneServer::accept(Offer offer) {
  // free_target picks a name not yet taken, so the phone path logged below uses that name, e.g. "a
  // (1).jpg".
  fs::path target = folder_.free_target(offer.dir, offer.name);
  Incoming in;
  in.phone_path = joined(offer.dir, target.filename().string());
  in.file = target;
  in.out.open(target, std::ios::binary | std::ios::trunc);
  if (!in.out) {
    peer_.send(json::Value{{"t", "file.reject"}, {"id", offer.id}, {"error", "无法写入"}});
    return;
  }
  // Registered before "file.accept" is sent, so chunks that follow the accept find their entry.
  incoming_.emplace(offer.id, std::move(in));
  peer_.send(json::Value{{"t", "file.accept"}, {"id", offer.id}});
}

void PhoneServer::handle(const WireMessage& m) {
  const std::string kind = proto::message_kind(m);
  if (kind == "ping") {
    peer_.send(json::Value{{"t", "pong"}});
  } else if (kind == "fs") {
    handle_fs(m);
  } else if (kind == "file.offer") {
    Offer offer{str(m.header, "id"), str(m.header, "name"), str(m.header, "dir"), Clock::now()};
    if (offer.dir.empty()) offer.dir = options_.default_dir;
    note("offer " + offer.id + " " + offer.name + " " + offer.dir);
    // Compared with the offered dir and name, not with the free_target name.
    if (options_.delay_path == joined(offer.dir, offer.name)) {
      offer.due += options_.delay;
      offers_.emplace(offer.id, std::move(offer));
    } else {
      accept(std::move(offer));
    }
  } else if (kind == "chunk") {
    auto it = incoming_.find(str(m.header, "id"));
    // Chunks for an unknown id (rejected or cancelled) are dropped.
    if (it == incoming_.end()) return;
    it->second.hash.update(m.payload);
    it->second.out.write(reinterpret_cast<const char*>(m.payload.data()), static_cast<std::streamsize>(m.payload.size()));
  } else if (kind == "end") {
    auto it = incoming_.find(str(m.header, "id"));
    if (it == incoming_.end()) return;
    // Moved out and erased first, so the entry is gone whatever the hash check says.
    Incoming in = std::move(it->second);
    incoming_.erase(it);
    in.out.close();
    // A missing "sha256" reads as "", which fails the comparison; the partial file is then
    // deleted.
    if (in.hash.finish_hex() == str(m.header, "sha256")) {
      note("received " + in.phone_path);
    } else {
      fs::remove(in.file);
      note("damaged " + in.phone_path);
    }
  } else if (kind == "file.cancel") {
    const std::string id = str(m.header, "id");
    note("cancel " + id);
    // The id is looked up in all three maps: a held offer is never accepted, a pull stops with no
    // "end", and a partial incoming file is deleted.
    offers_.erase(id);
    outgoing_.erase(id);
    auto it = incoming_.find(id);
    if (it != incoming_.end()) {
      it->second.out.close();
      fs::remove(it->second.file);
      incoming_.erase(it);
    }
  }
}

// Each due pull advances by one chunk per call, so several pulls interleave. "end" goes out on the
// pass after the last chunk; an empty file sends only "end".
void PhoneServer::step_streams() {
  const auto now = Clock::now();
  for (auto it = offers_.begin(); it != offers_.end();) {
    if (it->second.due > now) {
      ++it;
      continue;
    }
    Offer offer = std::move(it->second);
    it = offers_.erase(it);
    accept(std::move(offer));
  }
  for (auto it = outgoing_.begin(); it != outgoing_.end();) {
    Outgoing& out = it->second;
    if (out.start > now) {
      ++it;
      continue;
    }
    if (out.sent < out.data.size()) {
      std::size_t n = std::min(CHUNK, out.data.size() - out.sent);
      crypto::Bytes chunk(out.data.begin() + static_cast<std::ptrdiff_t>(out.sent),
                          out.data.begin() + static_cast<std::ptrdiff_t>(out.sent + n));
      out.hash.update(chunk);
      peer_.send(json::Value{{"t", "chunk"}, {"id", it->first}, {"seq", out.seq++}}, std::move(chunk));
      out.sent += n;
      ++it;
      continue;
    }
    peer_.send(json::Value{{"t", "end"}, {"id", it->first}, {"sha256", out.hash.finish_hex()}});
    note("pulled " + out.path);
    it = outgoing_.erase(it);
  }
}

// Capped at 100 ms so the stop flag is checked often, and 0 when something is already due, so
// chunks keep flowing without idle waits.
std::chrono::milliseconds PhoneServer::next_wait() const {
  const auto now = Clock::now();
  auto wait = std::chrono::milliseconds(100);
  auto until = [&](Clock::time_point t) {
    auto d = std::chrono::duration_cast<std::chrono::milliseconds>(t - now);
    return std::max(d, std::chrono::milliseconds(0));
  };
  for (const auto& [id, o] : offers_) wait = std::min(wait, until(o.due));
  for (const auto& [id, o] : outgoing_) wait = std::min(wait, until(o.start));
  return wait;
}

void PhoneServer::serve(const std::atomic<bool>& stop) {
  // Recording is off so a long serve does not keep every received message.
  peer_.set_recording(false);
  while (!stop) {
    step_streams();
    // A closed connection also counts as readable; the recv below then throws and serve returns.
    if (!peer_.wait_readable(next_wait())) continue;
    WireMessage m;
    try {
      m = peer_.recv(std::chrono::seconds(10));
    } catch (const Error&) {
      return;  // the PC closed the session
    }
    handle(m);
  }
}

}  // namespace zelto::test
