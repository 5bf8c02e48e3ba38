/*
 * Holds the engine's shared-state helpers. Most accessors read or change one guarded member inside
 * its with() lock and return copies, so callers never keep a reference into locked data. The file
 * also tracks the runs of live sessions for shutdown, issues pairing tokens and the pairing URI,
 * and counts handshake key failures per peer before raising a single KeyMismatch event. It unpairs
 * peers, resolves waiting transfer callers when events arrive, and formats endpoints and error
 * codes.
 */
#include "core/engine/engine.hpp"

#include <unistd.h>

#include "core/crypto/crypto.hpp"
#include "core/engine/fs_requests.hpp"
#include "core/engine/tables.hpp"
#include "core/net/local_addresses.hpp"
#include "core/program/process.hpp"
#include "core/util/percent.hpp"
#include "core/util/text.hpp"
#include "core/util/os_error.hpp"

namespace zelto {

namespace {

files::Disk disk_of(const EngineOptions& options) {
  files::Disk disk(options.drives);
  disk.set_places(options.places);
  return disk;
}

}  // namespace

// disk_of reads the options member, which was already moved in, so options must be declared before
// pcfs_host in Engine.
Engine::Engine(rt::Runtime& rt_, EngineOptions opts, Config cfg)
    : runtime(rt_),
      options(std::move(opts)),
      config(std::move(cfg)),
      pcfs_host(std::shared_ptr<const files::PcfsHost>(std::make_shared<files::PlainHost>(disk_of(options)))) {}

// The place is looked up on whichever host is current at call time, which set_pcfs_host may have
// replaced.
rt::Place Engine::folder_place(const std::string& native) {
  return current_pcfs_host(*this)->disk().place_of(native);
}

void Engine::diag(const std::string& line) const {
  // Lines carry texts a peer sent (device ids, names): one line each, always.
  const std::string safe = text::escape_controls(line);
  // Escaping happens before either sink, so a diagnostics callback also receives the one-line
  // form.
  if (options.diagnostics) {
    options.diagnostics(safe);
  } else {
    program::stderr_line(safe);  // one write: lines of other threads never split it
  }
}

bool LiveSessions::add(std::uint64_t run, std::shared_ptr<SessionStop> stop) {
  std::lock_guard lock(m_);
  // Once close() has run, no run can register, so the list that close() returned stays complete.
  if (closed_) return false;
  // A run id added twice keeps only the newer stop handle.
  runs_.insert_or_assign(run, std::move(stop));
  return true;
}

void LiveSessions::remove(std::uint64_t run) {
  std::shared_ptr<SessionStop> gone;  // released after the lock
  {
    std::lock_guard lock(m_);
    auto it = runs_.find(run);
    if (it == runs_.end()) return;
    gone = std::move(it->second);
    runs_.erase(it);
  }
  cv_.notify_all();
}

std::vector<std::shared_ptr<SessionStop>> LiveSessions::close() {
  // closed_ is set and the list is copied under one lock, so each run is either in the list or
  // refused by add().
  std::lock_guard lock(m_);
  closed_ = true;
  std::vector<std::shared_ptr<SessionStop>> out;
  for (auto& [run, stop] : runs_) out.push_back(stop);
  return out;
}

// Returns false when the limit passes with runs still registered.
bool LiveSessions::wait_empty(std::chrono::milliseconds limit) {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, limit, [this] { return runs_.empty(); });
}

std::string get_device_id(Engine& e) {
  return e.config.with([](Config& c) { return c.device_id; });
}

std::string get_device_name(Engine& e) {
  return e.config.with([](Config& c) { return c.name; });
}

std::vector<Peer> list_peers(Engine& e) {
  return e.config.with([](Config& c) { return c.peers; });
}

std::optional<Peer> find_peer_copy(Engine& e, const std::string& peer_id) {
  return e.config.with([&](Config& c) -> std::optional<Peer> {
    const Peer* p = find_peer(c.peers, peer_id);
    return p ? std::optional<Peer>(*p) : std::nullopt;
  });
}

std::vector<ConnectedPeer> connected_peers(Engine& e) {
  return e.sessions.with([](std::map<std::string, Session>& s) {
    std::vector<ConnectedPeer> out;
    for (const auto& [id, session] : s) out.push_back({id, session.name, ip_text(session.addr)});
    return out;
  });
}

std::optional<SessionSender> session_sender(Engine& e, const std::string& peer_id) {
  std::optional<SessionLink> link = session_link(e, peer_id);
  if (!link) return std::nullopt;
  return std::move(link->sender);
}

std::optional<SessionLink> session_link(Engine& e, const std::string& peer_id) {
  return e.sessions.with([&](std::map<std::string, Session>& s) -> std::optional<SessionLink> {
    auto it = s.find(peer_id);
    if (it == s.end()) return std::nullopt;
    return SessionLink{it->second.sender, it->second.id};
  });
}

bool session_is_current(Engine& e, const std::string& peer_id, std::uint64_t session_id) {
  return e.sessions.with([&](std::map<std::string, Session>& s) {
    auto it = s.find(peer_id);
    return it != s.end() && it->second.id == session_id;
  });
}

net::awaitable<bool> send_on_session(std::shared_ptr<Engine> engine, std::string peer_id, SessionLink session,
                                     proto::WireMessage m) {
  // A session that replaced the linked one has a different id, so nothing is sent to it and false
  // is returned.
  if (!session_is_current(*engine, peer_id, session.id)) co_return false;
  co_return co_await session.sender.send(std::move(m));
}

net::awaitable<bool> send_header(SessionSender& sender, json::Value header) {
  proto::WireMessage m(std::move(header));
  co_return co_await sender.send(std::move(m));
}

Settings get_settings(Engine& e) {
  return e.config.with([](Config& c) { return clone_settings(c.settings); });
}

bool remote_browse_allowed(Engine& e) {
  return e.config.with([](Config& c) { return c.settings.allow_remote_browse; });
}

void set_pcfs_host(Engine& e, std::shared_ptr<const files::PcfsHost> host) {
  e.pcfs_host.with([&](std::shared_ptr<const files::PcfsHost>& h) { h = std::move(host); });
}

std::shared_ptr<const files::PcfsHost> current_pcfs_host(Engine& e) {
  return e.pcfs_host.with([](std::shared_ptr<const files::PcfsHost>& h) { return h; });
}

void answer_pair_request(Engine& e, std::uint64_t req, bool accept) {
  // An unknown request id yields no waiter, and the answer is dropped.
  auto waiter = e.pair_waiters.with([&](std::map<std::uint64_t, rt::OneShotSender<bool>>& w) { return take_entry(w, req); });
  if (waiter) waiter->send(accept);
}

std::string issue_pair_token(Engine& e, std::uint64_t lifetime_seconds) {
  PairToken t;
  crypto::random_fill(t.token);
  auto now = e.options.clocks.steady->now();
  t.expiry = now + std::chrono::seconds(lifetime_seconds);
  e.pair_tokens.with([&](std::vector<PairToken>& tokens) {
    // Expired tokens are pruned only when a new one is issued; an expiry equal to now counts as
    // expired.
    std::erase_if(tokens, [&](const PairToken& x) { return x.expiry <= now; });
    tokens.push_back(t);
  });
  return crypto::base64url_encode(t.token);
}

std::vector<std::string> local_ipv4s(Engine& e) { return lan::local_ipv4s(e.options.interfaces); }

std::string pairing_uri(Engine& e) {
  // URI tokens live 300 seconds. The addresses are joined by commas, and the name is
  // percent-encoded while the id and token are inserted as they are.
  std::string token = issue_pair_token(e, 300);
  std::string ips;
  for (const auto& ip : local_ipv4s(e)) {
    if (!ips.empty()) ips += ',';
    ips += ip;
  }
  auto [id, name] = e.config.with([](Config& c) { return std::make_pair(c.device_id, c.name); });
  return "kelvornad://pair?v=1&h=" + ips + "&p=" + std::to_string(e.port) + "&id=" + id +
         "&n=" + percent_encode(name) + "&t=" + token;
}

std::optional<std::string> last_authenticated_address(Engine& e, const std::string& id) {
  std::optional<std::string> here = e.authenticated_from.with(
      [&](std::map<std::string, std::string>& a) -> std::optional<std::string> {
        auto it = a.find(id);
        return it == a.end() ? std::nullopt : std::optional<std::string>(it->second);
      });
  // An address proven in this process takes precedence over the one stored with the peer.
  if (here) return here;
  std::optional<Peer> p = find_peer_copy(e, id);
  if (!p || !p->last_addr || p->last_addr->empty()) return std::nullopt;
  const std::string& stored = *p->last_addr;
  // A session stores a phone's address alone; a pairing that named a port
  // (a PC's always: where it listens) stores the address, a colon and the port.
  if (p->platform != "windows") {
    // A phone's stored value that parses as a bare IPv4 or IPv6 address is returned unchanged,
    // because cutting at the last colon would damage an IPv6 address.
    boost::system::error_code ec;
    net::ip::make_address(stored, ec);
    if (!ec) return stored;
  }
  // For [::1]:5000, the cut at the last colon leaves [::1] and the brackets are then stripped to
  // ::1; with no colon at all, substr(0, npos) keeps the whole string.
  std::string host = stored.substr(0, stored.rfind(':'));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

void note_authenticated(Engine& e, const std::string& id, const std::string& address) {
  // Its key proved right, in whichever direction the handshake ran.
  clear_key_mismatch(e, id);
  e.authenticated_from.with([&](std::map<std::string, std::string>& a) { a.insert_or_assign(id, address); });
}

void note_key_failure(Engine& e, const std::string& id, const std::string& name, const std::string& address) {
  // A live session proves the key: the frame came from someone else.
  if (e.sessions.with([&](std::map<std::string, Session>& s) { return s.contains(id); })) return;
  // A peer with no known address never counts as home.
  const bool home = last_authenticated_address(e, id) == address;
  const rt::Limits& limits = e.options.limits;
  const auto now = e.options.clocks.steady->now();
  const bool due = e.key_failures.with([&](std::map<std::string, KeyFailures>& f) {
    KeyFailures& k = f[id];
    if (home) {
      // At home, failures count within a window of key_mismatch_period that starts at the first
      // failure; once the window is older, the count restarts at zero.
      if (k.count == 0 || now - k.first >= limits.key_mismatch_period) {
        k.count = 0;
        k.first = now;
      }
      return ++k.count >= limits.key_mismatch_failures;
    }
    // Failures from elsewhere are never reset here: they must reach key_mismatch_failures, and the
    // span since the first must also reach key_mismatch_span.
    if (k.elsewhere == 0) k.first_elsewhere = now;
    return ++k.elsewhere >= limits.key_mismatch_failures && now - k.first_elsewhere >= limits.key_mismatch_span;
  });
  if (!due) return;
  // The set makes the event fire once per peer until clear_key_mismatch removes the peer again.
  const bool fresh = e.key_mismatch.with([&](std::set<std::string>& k) { return k.insert(id).second; });
  if (fresh) emit_event(e, ev::KeyMismatch{id, name});
}

void clear_key_mismatch(Engine& e, const std::string& id) {
  e.key_mismatch.with([&](std::set<std::string>& k) { k.erase(id); });
  e.key_failures.with([&](std::map<std::string, KeyFailures>& f) { f.erase(id); });
}

void unpair_peer(Engine& e, const std::string& peer_id) {
  auto removed = e.sessions.with([&](std::map<std::string, Session>& s) { return take_entry(s, peer_id); });
  if (removed) {
    // try_send queues the notice without waiting, and its result is not checked.
    removed->sender.try_send(proto::WireMessage(json::Value{{"t", "unpaired"}}));
    // The run itself notices only at its next frame; nobody waits for that.
    const std::uint64_t session_id = removed->id;
    removed.reset();
    end_session_requests(e, session_id);
  }
  // This runs even when no session was live, so the peer's failure counts go with it.
  clear_key_mismatch(e, peer_id);
  e.config.with([&](Config& c) {
    std::erase_if(c.peers, [&](const Peer& p) { return p.id == peer_id; });
    // The save runs inside the config lock, so the file matches the in-memory list; a save error
    // propagates to the caller.
    save_config(c);
  });
}

void emit_event(Engine& e, Event event) {
  // For FileDone and FileFailed only, the transfer's waiter is resolved before the event is
  // queued.
  if (auto* done = std::get_if<ev::FileDone>(&event)) {
    finish_transfer(e, done->id, TransferOutcome::success(done->path));
  } else if (auto* failed = std::get_if<ev::FileFailed>(&event)) {
    finish_transfer(e, failed->id, TransferOutcome::failure(failed->reason));
  }
  e.events.push(std::move(event));
}

void finish_transfer(Engine& e, const std::string& transfer_id, TransferOutcome outcome) {
  auto waiter = e.transfer_waiters.with(
      [&](std::map<std::string, rt::OneShotSender<TransferOutcome>>& w) { return take_entry(w, transfer_id); });
  if (waiter) waiter->send(std::move(outcome));
}

void remember_started(Engine& e, const std::string& transfer_id) {
  e.started_transfers.with([&](std::set<std::string>& s) {
    // Once more than 4096 ids are held, the whole set is cleared before the insert, so its size
    // stays bounded but all older ids are forgotten at once.
    if (s.size() > 4096) s.clear();
    s.insert(transfer_id);
  });
}

std::string ip_text(const tcp::endpoint& ep) { return ep.address().to_string(); }

std::string endpoint_text(const tcp::endpoint& ep) {
  // IPv6 addresses are bracketed so the port's colon stays unambiguous, as in [::1]:80.
  const bool v6 = ep.address().is_v6();
  std::string out;
  if (v6) out += '[';
  out += ep.address().to_string();
  if (v6) out += ']';
  out += ':';
  out += std::to_string(ep.port());
  return out;
}

std::string system_error_text(const boost::system::error_code& ec) {
  // System-category codes are described by os_error_text; codes of other categories use their own
  // message.
  if (ec.category() == boost::system::system_category()) return os_error_text(ec.value());
  return ec.message();
}

}  // namespace zelto
