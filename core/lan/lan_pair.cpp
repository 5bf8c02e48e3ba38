/*
 * Pairs with another PC over one TCP connection. lan_pair normalises the address, refuses an empty
 * host and runs exchange. exchange sends this PC's public key and nonce, reads the other side's
 * key answer, shows the code derived from both, then waits for the other user's decision. On
 * pair_ok the peer is stored with a PSK derived from the P-256 shared secret and the transcript,
 * its key-mismatch mark is cleared, and a Paired event is emitted. Every failure becomes one
 * "pairing failed" error, except a failed save, which keeps its own prefix through SaveFailed.
 */
#include "core/lan/lan_pair.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include "core/crypto/crypto.hpp"
#include "core/engine/outbound.hpp"
#include "core/engine/pairing.hpp"
#include "core/engine/plain_fields.hpp"
#include "core/protocol/stream_io.hpp"
#include "core/rt/timeout.hpp"

namespace zelto::lan {

namespace {

const char* const EMPTY_ADDRESS_TEXT = "没有填写对方电脑的地址";
const char* const OWN_ADDRESS_TEXT = "这是本机的地址，请填写另一台电脑的地址";

// A save that failed: reported under its own prefix.
struct SaveFailed : Error {
  using Error::Error;
};

// What the other PC said about itself in its key answer.
struct KeyAnswer {
  crypto::Bytes pub;
  crypto::Bytes nonce;
  std::string id, name, platform;
};

PairingEphemeral make_ephemeral(Engine& e) {
  // A configured source fixes the key pair and nonce; otherwise each pairing gets a fresh P-256
  // pair and a random nonce.
  if (e.options.pairing_ephemeral) return e.options.pairing_ephemeral();
  PairingEphemeral out;
  out.keys = crypto::p256_keypair();
  crypto::random_fill(out.nonce);
  return out;
}

// Connects, sends the request and reads the key answer.
net::awaitable<KeyAnswer> request_keys(std::shared_ptr<Engine> engine, std::shared_ptr<tcp::socket> socket,
                                       std::string endpoint, std::shared_ptr<const PairingEphemeral> mine) {
  Engine& e = *engine;
  std::vector<tcp::endpoint> found = co_await dial_endpoints(endpoint, system_lookup);
  if (found.empty()) throw Error("could not resolve to any address");
  // This PC would ask itself and wait for its own user: a name or address
  // that reaches it is never dialled.
  std::vector<std::string> own;
  if (e.options.interfaces)
    if (std::optional<std::vector<IfAddr>> list = e.options.interfaces())
      for (const IfAddr& a : *list) own.push_back(a.addr);
  // If any one of the resolved endpoints reaches this PC, the whole dial is refused before
  // connect.
  for (const tcp::endpoint& to : found)
    if (is_own_endpoint(to, e.options.bind_address, e.port, own)) throw Error(OWN_ADDRESS_TEXT);
  boost::system::error_code ec;
  co_await net::async_connect(*socket, found, net::redirect_error(net::use_awaitable, ec));
  rt::close_on_exec(*socket);
  if (ec) throw Error(system_error_text(ec));

  json::Value request{{"id", get_device_id(e)},
                      {"mode", "code"},
                      {"name", get_device_name(e)},
                      {"nonce", crypto::base64_encode(mine->nonce)},
                      {"platform", "windows"},
                      {"port", e.port},
                      {"pub", crypto::base64_encode(mine->keys.public_key)},
                      {"t", "pair"},
                      {"v", 1}};
  co_await proto::write_plain_frame(*socket, request);
  json::Value answer = co_await proto::read_plain_frame(*socket);

  KeyAnswer out;
  // A missing pub or nonce is not refused here; it is decoded from an empty text.
  out.pub = crypto::base64_decode(field_text(answer, "pub").value_or(""));
  out.nonce = crypto::base64_decode(field_text(answer, "nonce").value_or(""));
  // The answering engine names itself here; its pair_ok carries nothing more.
  std::optional<std::string> id = field_text(answer, "id");
  // The peer record is keyed by this id, so an answer without one ends the exchange.
  if (!id) throw Error("missing id");
  out.id = std::move(*id);
  out.name = field_text(answer, "name").value_or("设备");
  out.platform = field_text(answer, "platform").value_or("windows");
  co_return out;
}

// A coroutine of its own so that with_timeout can bound this single read.
net::awaitable<json::Value> read_decision(std::shared_ptr<tcp::socket> socket) {
  co_return co_await proto::read_plain_frame(*socket);
}

// Stores the peer: another id under the same name and address goes, then the
// new record replaces any of its own id. A failed save puts the list back.
void store_peer(Engine& e, const Peer& peer) {
  // The stale check, both edits, the save and the rollback all run inside one config.with call.
  e.config.with([&](Config& c) {
    std::vector<Peer> before = c.peers;
    std::set<std::string> stale;
    for (const Peer& p : c.peers)
      if (p.id != peer.id && p.name == peer.name && p.last_addr && p.last_addr == peer.last_addr) stale.insert(p.id);
    std::erase_if(c.peers, [&](const Peer& p) { return stale.contains(p.id); });
    upsert_peer(c, peer);
    try {
      save_config(c);
    } catch (const std::exception& x) {
      // before was copied ahead of both edits, so a failed save undoes the stale removal and the
      // upsert alike.
      c.peers = std::move(before);
      throw SaveFailed(full_error_text(x));
    }
  });
}

net::awaitable<json::Value> exchange(std::shared_ptr<Engine> engine, std::string endpoint, CodeShown on_code) {
  Engine& e = *engine;
  auto socket = std::make_shared<tcp::socket>(e.executor());
  // Passed by shared_ptr copy into request_keys, so that coroutine holds its own references to the
  // socket and keys.
  auto mine = std::make_shared<const PairingEphemeral>(make_ephemeral(e));

  KeyAnswer theirs;
  try {
    // One timeout covers resolving, the own-address check, connecting, the request and the key
    // answer together.
    theirs = co_await rt::with_timeout(request_keys(engine, socket, endpoint, mine), e.options.timings.lan_pair_connect);
  } catch (const rt::TimeoutError&) {
    throw Error("timed out");
  }
  const std::array<std::uint8_t, 32> shared = crypto::p256_shared_secret(mine->keys.secret, theirs.pub);
  // This PC requested: its values come first.
  const crypto::Digest transcript = pairing_transcript(mine->keys.public_key, theirs.pub, mine->nonce, theirs.nonce);
  // The code is shown before the decision is read; the other user compares it while this side
  // waits.
  if (on_code) on_code(endpoint, crypto::pairing_code(transcript));

  json::Value decision;
  try {
    decision = co_await rt::with_timeout(read_decision(socket), e.options.timings.lan_pair_decision);
  } catch (const rt::TimeoutError&) {
    throw Error("timed out");
  }
  // Any frame other than pair_ok is a rejection, including one with no t at all, and nothing is
  // stored.
  if (field_text(decision, "t") != "pair_ok") throw Error("pairing rejected");

  Peer peer;
  peer.id = theirs.id;
  peer.name = theirs.name;
  peer.platform = theirs.platform;
  // The PSK comes from the shared secret and the transcript, with no extra input.
  peer.psk = crypto::base64_encode(crypto::derive_psk(shared, std::nullopt, transcript));
  peer.last_addr = endpoint;
  // A SaveFailed thrown here skips the mismatch clearing and the event.
  store_peer(e, peer);
  clear_key_mismatch(e, peer.id);
  emit_event(e, ev::Paired{peer.id, peer.name});

  boost::system::error_code ignored;
  // Errors from shutting down are ignored; the peer is already stored.
  socket->shutdown(tcp::socket::shutdown_both, ignored);
  socket->close(ignored);
  co_return json::Value{{"addr", endpoint}, {"id", peer.id}, {"name", peer.name}, {"platform", peer.platform}};
}

}  // namespace

std::string pair_endpoint(const std::string& addr) { return dial_address(addr); }

bool is_own_endpoint(const tcp::endpoint& to, const std::string& bind_address, std::uint16_t own_port,
                     const std::vector<std::string>& own_addresses) {
  if (to.port() != own_port) return false;
  net::ip::address addr = to.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
  boost::system::error_code ec;
  const net::ip::address bound = net::ip::make_address(bind_address, ec);
  // A bind address that does not parse is never treated as this PC.
  if (ec) return false;
  if (bound.is_v4() != addr.is_v4()) return false;
  if (!bound.is_unspecified()) {
    if (addr == bound) return true;
    return addr.is_unspecified() && addr.is_v4() && bound == net::ip::make_address_v4("127.0.0.1");
  }
  if (addr.is_loopback() || addr.is_unspecified()) return true;
  for (const std::string& own : own_addresses) {
    // Own addresses that do not parse are skipped.
    net::ip::address a = net::ip::make_address(own, ec);
    if (!ec && a == addr) return true;
  }
  return false;
}

net::awaitable<json::Value> lan_pair(std::shared_ptr<Engine> engine, std::string addr, CodeShown on_code) {
  const std::string endpoint = pair_endpoint(addr);
  std::optional<std::string> failure;
  json::Value result;
  try {
    // No host: the resolver would take it for this PC.
    const std::string host = parse_dial_target(endpoint).host;
    // A host made only of whitespace counts as empty too.
    if (host.find_first_not_of(" \t\r\n") == std::string::npos) throw Error(EMPTY_ADDRESS_TEXT);
    result = co_await exchange(engine, endpoint, std::move(on_code));
  } catch (const SaveFailed& x) {
    throw Error("保存设备失败：" + std::string(x.what()));
  } catch (const std::exception& x) {
    // full_error_text keeps the cause's text behind the prefix; nothing was stored on this path.
    failure = "配对失败：" + full_error_text(x);
  }
  if (failure) throw Error(*failure);
  co_return result;
}

}  // namespace zelto::lan
