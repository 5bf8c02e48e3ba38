#include "core/engine/pairing.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/engine/plain_fields.hpp"
#include "core/protocol/stream_io.hpp"
#include "core/rt/spawn.hpp"
#include "core/rt/timeout.hpp"

namespace zelto {

namespace {

// The reasons of pairFailed when a code request ends without the user: the
// requester left before it learned the answer, or nobody answered in time.
const char* const REQUESTER_LEFT = "对方已取消配对";
const char* const NO_ANSWER = "配对请求超时，已自动拒绝";

// "pair_rejected" to a requester that may have gone already.
net::awaitable<void> write_rejection_if_open(std::shared_ptr<tcp::socket> socket) {
  json::Value rejected{{"t", "pair_rejected"}};
  try {
    co_await proto::write_plain_frame(*socket, rejected);
  } catch (const Error&) {
    // closed by the requester
  }
}

// The requester's "pair" message with its defaults applied.
struct PairRequestFields {
  std::string id;
  std::string name;
  std::string platform;
  std::string mode;
  std::optional<std::string> app;
  std::optional<std::uint64_t> port;
  std::string pub;
  std::string nonce;
};

PairRequestFields read_request(const json::Value& first) {
  PairRequestFields r;
  std::optional<std::string> id = field_text(first, "id");
  if (!id) throw Error("missing id");
  r.id = std::move(*id);
  r.name = field_text(first, "name").value_or("Phone");
  r.platform = field_text(first, "platform").value_or("android");
  r.mode = field_text(first, "mode").value_or("");
  r.app = field_text(first, "app");
  r.port = field_unsigned(first, "port");
  r.pub = field_text(first, "pub").value_or("");
  r.nonce = field_text(first, "nonce").value_or("");
  return r;
}

PairingEphemeral fresh_ephemeral() {
  PairingEphemeral out;
  out.keys = crypto::p256_keypair();
  crypto::random_fill(out.nonce);
  return out;
}

// A token a matching proof took, and where it stood in the list.
struct TakenToken {
  PairToken token;
  std::size_t index = 0;
};

// Drops expired tokens, then tries every live one and takes out only the one
// whose requester proof equals `mac`.
std::optional<TakenToken> take_matching_token(Engine& e, const crypto::Bytes& mac, const crypto::Digest& transcript) {
  const auto now = e.options.clocks.steady->now();
  return e.pair_tokens.with([&](std::vector<PairToken>& tokens) -> std::optional<TakenToken> {
    std::erase_if(tokens, [&](const PairToken& t) { return t.expiry <= now; });
    std::optional<std::size_t> match;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      bool equal = crypto::ct_equal(pairing_proof(tokens[i].token, "client", transcript), mac);
      if (equal && !match) match = i;
    }
    if (!match) return std::nullopt;
    TakenToken taken{tokens[*match], *match};
    tokens.erase(tokens.begin() + static_cast<std::ptrdiff_t>(*match));
    return taken;
  });
}

// Only a pairing that succeeds uses its token up: after a later failure the
// token goes back where it stood, with its own expiry.
void return_token(Engine& e, const TakenToken& taken) {
  e.pair_tokens.with([&](std::vector<PairToken>& tokens) {
    const std::size_t at = std::min(taken.index, tokens.size());
    tokens.insert(tokens.begin() + static_cast<std::ptrdiff_t>(at), taken.token);
  });
}

// Mode "qr": the requester's proof frame (with the same limit as a first
// frame, so a silent host cannot hold the connection) checked against the
// live tokens. Returns the token that matched.
net::awaitable<TakenToken> check_qr_proof(std::shared_ptr<Engine> engine, std::shared_ptr<tcp::socket> socket,
                                          crypto::Digest transcript) {
  Engine& e = *engine;
  json::Value proof;
  try {
    proof = co_await rt::with_timeout(proto::read_plain_frame(*socket), e.options.timings.first_frame);
  } catch (const rt::TimeoutError&) {
    throw Error("timed out waiting for the pairing proof");
  }
  crypto::Bytes mac = crypto::base64_decode(field_text(proof, "mac").value_or(""));
  std::optional<TakenToken> token = take_matching_token(e, mac, transcript);
  if (!token) {
    json::Value rejected{{"t", "pair_rejected"}};
    co_await proto::write_plain_frame(*socket, rejected);
    emit_event(e, ev::PairFailed{"二维码无效或已过期"});
    throw Error("bad pairing token");
  }
  co_return *token;
}

// What became of a code pairing's wait for the user.
enum class UserAnswer { accepted, refused, no_answer, requester_left };

struct Asked {
  UserAnswer answer = UserAnswer::no_answer;
  std::uint64_t req = 0;  // the number the prompt carried
};

net::awaitable<rt::TimedRecv<bool>> await_answer(rt::OneShotReceiver<bool> rx, rt::Duration limit) {
  co_return co_await rx.recv_for(limit);
}

// Mode "code": shows the code and waits for the user's answer, watching the
// requester meanwhile: one that closes its connection (or sends anything)
// ends the wait. The waiter is registered before the event goes out, so an
// immediate answer is not lost.
net::awaitable<Asked> ask_user(std::shared_ptr<Engine> engine, std::shared_ptr<tcp::socket> socket, std::string name,
                               std::string platform, std::string code) {
  Engine& e = *engine;
  const std::uint64_t req = e.next_id.fetch_add(1);
  auto [tx, rx] = rt::make_oneshot<bool>();
  e.pair_waiters.with([&](std::map<std::uint64_t, rt::OneShotSender<bool>>& w) { w.insert_or_assign(req, std::move(tx)); });
  emit_event(e, ev::PairRequest{req, std::move(name), std::move(platform), std::move(code)});
  auto ex = co_await net::this_coro::executor;
  net::awaitable<rt::TimedRecv<bool>> answering = await_answer(std::move(rx), e.options.timings.pair_answer);
  auto [order, answer_error, answer, watch_ec] =
      co_await net::experimental::make_parallel_group(net::co_spawn(ex, std::move(answering), net::deferred),
                                                      socket->async_wait(tcp::socket::wait_read, net::deferred))
          .async_wait(net::experimental::wait_for_one(), net::use_awaitable);
  e.pair_waiters.with([&](std::map<std::uint64_t, rt::OneShotSender<bool>>& w) { w.erase(req); });
  (void)watch_ec;  // readable or failed: the requester is gone either way
  if (order[0] == 1) co_return Asked{UserAnswer::requester_left, req};
  if (answer_error) std::rethrow_exception(answer_error);
  if (!answer.has_value()) co_return Asked{UserAnswer::no_answer, req};
  co_return Asked{*answer.value ? UserAnswer::accepted : UserAnswer::refused, req};
}

// A saved peer and the record of the same id it replaced, if any.
struct StoredPeer {
  Peer peer;
  std::optional<Peer> previous;
  std::size_t previous_index = 0;
};

// Saves the new peer. A failed save leaves the peers as they were, in memory
// as on disk, so nobody is told "paired" with a key that a restart would lose.
StoredPeer store_peer(Engine& e, Peer peer) {
  return e.config.with([&](Config& c) {
    StoredPeer out{peer, std::nullopt, 0};
    auto old = std::find_if(c.peers.begin(), c.peers.end(), [&](const Peer& p) { return p.id == peer.id; });
    if (old != c.peers.end()) {
      out.previous = *old;
      out.previous_index = static_cast<std::size_t>(old - c.peers.begin());
    }
    std::vector<Peer> before = c.peers;
    upsert_peer(c, std::move(peer));
    try {
      save_config(c);
    } catch (...) {
      c.peers = std::move(before);
      throw;
    }
    return out;
  });
}

// Takes back a stored peer whose requester never got "pair_ok": the record it
// replaced returns to its place, a new id goes. A record changed meanwhile (by
// another pairing or an unpair) is left alone. A failed save is ignored: the
// memory holds the right list and the next save writes it.
void undo_store(Engine& e, const StoredPeer& stored) {
  e.config.with([&](Config& c) {
    auto ours = std::find_if(c.peers.begin(), c.peers.end(), [&](const Peer& p) { return p.id == stored.peer.id; });
    if (ours == c.peers.end() || ours->psk != stored.peer.psk) return;
    c.peers.erase(ours);
    if (stored.previous) {
      const std::size_t at = std::min(stored.previous_index, c.peers.size());
      c.peers.insert(c.peers.begin() + static_cast<std::ptrdiff_t>(at), *stored.previous);
    }
    try {
      save_config(c);
    } catch (const std::exception&) {
      // ignored, see above
    }
  });
}

}  // namespace

crypto::Digest pairing_transcript(crypto::ByteView requester_pub, crypto::ByteView pc_pub,
                                  crypto::ByteView requester_nonce, crypto::ByteView pc_nonce) {
  crypto::Sha256 h;
  h.update(requester_pub);
  h.update(pc_pub);
  h.update(requester_nonce);
  h.update(pc_nonce);
  return h.finish();
}

crypto::Digest pairing_proof(crypto::ByteView token, std::string_view side, const crypto::Digest& transcript) {
  return crypto::hmac_sha256(token, {crypto::as_bytes(side), transcript});
}

net::awaitable<void> handle_pair_request(std::shared_ptr<Engine> engine, std::shared_ptr<tcp::socket> socket,
                                         tcp::endpoint remote, json::Value first, std::shared_ptr<HandshakeSlot> slot) {
  Engine& e = *engine;
  PairRequestFields req = read_request(first);
  crypto::Bytes pub = crypto::base64_decode(req.pub);
  crypto::Bytes nonce = crypto::base64_decode(req.nonce);
  if (nonce.size() != 32) throw Error("bad nonce");

  crypto::p256_check_public(pub);

  // Anyone can ask: a pairing holds its connection while the requester
  // computes its proof or the user decides, so it needs a claim, and one
  // refused (or of a mode that could never finish) gets no key of this PC's.
  if (req.mode != "qr" && req.mode != "code") throw Error("unknown pairing mode " + req.mode);
  if (slot && !slot->claim_pairing(req.mode == "qr" ? Claim::qr_pairing : Claim::code_pairing)) {
    json::Value rejected{{"t", "pair_rejected"}};
    co_await proto::write_plain_frame(*socket, rejected);
    note_pairing_refusal(engine);
    co_return;
  }

  PairingEphemeral mine = e.options.pairing_ephemeral ? e.options.pairing_ephemeral() : fresh_ephemeral();

  json::Value answer{{"id", get_device_id(e)},
                     {"name", get_device_name(e)},
                     {"nonce", crypto::base64_encode(mine.nonce)},
                     {"platform", "windows"},
                     {"pub", crypto::base64_encode(mine.keys.public_key)},
                     {"t", "pair"},
                     {"v", 1}};
  co_await proto::write_plain_frame(*socket, answer);
  const crypto::Digest transcript = pairing_transcript(pub, mine.keys.public_key, nonce, mine.nonce);

  std::optional<TakenToken> token;
  // The prompt's number once the user was asked: every end of the request
  // is reported with it, so the prompt does not outlive the request.
  std::optional<std::uint64_t> asked_req;
  if (req.mode == "qr") {
    token = co_await check_qr_proof(engine, socket, transcript);
  } else {
    Asked asked = co_await ask_user(engine, socket, req.name, req.platform, crypto::pairing_code(transcript));
    asked_req = asked.req;
    if (asked.answer == UserAnswer::requester_left) {
      // Refused as if the user had said no; the page drops its prompt.
      // Its end is reported by that event alone: a requester that leaves
      // is no error of this PC's, and costs no line of its own.
      emit_event(e, ev::PairFailed{REQUESTER_LEFT, asked.req});
      co_await write_rejection_if_open(socket);
      co_return;
    }
    if (asked.answer == UserAnswer::no_answer) emit_event(e, ev::PairFailed{NO_ANSWER, asked.req});
    if (asked.answer != UserAnswer::accepted) {
      json::Value rejected{{"t", "pair_rejected"}};
      co_await proto::write_plain_frame(*socket, rejected);
      throw Error("pairing rejected");
    }
  }

  // The key agreement only for a request that proved its token or that the
  // user accepted: the code and the proofs need the transcript alone.
  const std::array<std::uint8_t, 32> shared = crypto::p256_shared_secret(mine.keys.secret, pub);
  e.key_agreements.fetch_add(1);
  std::optional<crypto::ByteView> extra;
  if (token) extra = crypto::ByteView(token->token.token);
  Peer peer;
  peer.id = req.id;
  peer.name = req.name;
  peer.platform = req.platform;
  peer.psk = crypto::base64_encode(crypto::derive_psk(shared, extra, transcript));
  // Port 0 names no listener: such a peer has no address to dial.
  if (req.port && *req.port >= 1 && *req.port <= 65535)
    peer.last_addr = ip_text(remote) + ":" + std::to_string(*req.port);
  peer.app = req.app;

  std::optional<StoredPeer> stored;
  std::exception_ptr save_error;
  std::string save_text;
  try {
    stored = store_peer(e, std::move(peer));
  } catch (const std::exception& x) {
    save_error = std::current_exception();
    save_text = full_error_text(x);
  }
  if (save_error) {
    if (token) return_token(e, *token);
    emit_event(e, ev::PairFailed{save_text, asked_req});
    json::Value rejected{{"t", "pair_rejected"}};
    co_await proto::write_plain_frame(*socket, rejected);
    std::rethrow_exception(save_error);
  }

  json::Value ok{{"t", "pair_ok"}};
  if (token) ok["mac"] = crypto::base64_encode(pairing_proof(token->token.token, "server", transcript));
  std::exception_ptr write_error;
  try {
    co_await proto::write_plain_frame(*socket, ok);
  } catch (...) {
    write_error = std::current_exception();
  }
  if (write_error) {
    // The requester (gone, likely while the user decided) never learned of
    // the new key: the pairing did not happen, and nothing of it stays.
    undo_store(e, *stored);
    if (token) return_token(e, *token);
    if (asked_req) emit_event(e, ev::PairFailed{REQUESTER_LEFT, asked_req});
    std::rethrow_exception(write_error);
  }
  // Only a pairing the requester was told of clears a mismatch; the address
  // it paired from is its own until it authenticates from another.
  note_authenticated(e, req.id, ip_text(remote));
  if (slot) slot->finished();
  emit_event(e, ev::Paired{req.id, req.name, asked_req});
}

}  // namespace zelto
