/*
 * Reads an accepted connection's first plain frame within the first_frame timing and dispatches on
 * its "t" field. A hello whose id is "probe" is answered at once; other hellos run the server side
 * of the hello handshake; pairing and ADB requests go to their own handlers. The slot, when given,
 * is told when the first frame is complete, when a one-shot request is done, and when the peer is
 * authenticated. The hello handshake exchanges nonces in plain frames and derives session keys
 * from the peer's psk and both nonces. It then trades sealed auth frames and hands the socket to
 * run_session.
 */
#include "core/engine/inbound.hpp"

#include "core/crypto/crypto.hpp"
#include "core/engine/pairing.hpp"
#include "core/engine/plain_fields.hpp"
#include "core/engine/session.hpp"
#include "core/engine/wake.hpp"
#include "core/protocol/stream_io.hpp"
#include "core/rt/timeout.hpp"
#include "core/util/text.hpp"

namespace zelto {


net::awaitable<void> handle_connection(std::shared_ptr<Engine> engine, std::shared_ptr<tcp::socket> socket,
                                       tcp::endpoint remote, std::shared_ptr<HandshakeSlot> slot) {
  json::Value first;
  try {
    first = co_await rt::with_timeout(proto::read_plain_frame(*socket), engine->options.timings.first_frame);
  } catch (const rt::TimeoutError&) {
    // The timeout is rethrown as an Error whose text names what was awaited.
    throw Error("timed out waiting for the first frame");
  }
  // This is reported before dispatch, so every kind of first frame, a probe included, stops
  // counting as silent.
  if (slot) slot->reached_first_frame();
  std::optional<std::string> kind = field_text(first, "t");
  if (kind == "hello") {
    if (field_text(first, "id").value_or("") == "probe") {
      json::Value answer{{"probe", true}, {"t", "hello"}, {"v", 1}};
      co_await proto::write_plain_frame(*socket, answer);
      // finished() comes only after the answer was written: if the write throws, the end counts a
      // failure.
      if (slot) slot->finished();
      co_return;
    }
    co_await hello_handshake(engine, socket, remote, std::move(first), std::move(slot));
  } else if (kind == "pair") {
    co_await handle_pair_request(engine, socket, remote, std::move(first), std::move(slot));
  } else if (kind == "adb_wake") {
    co_await handle_adb_wake(engine, socket, remote, std::move(first));
    // The ADB handlers get no slot; their place is marked finished only when they return without
    // throwing.
    if (slot) slot->finished();
  } else if (kind == "adb_pair") {
    co_await handle_adb_pair(engine, socket, remote, std::move(first));
    if (slot) slot->finished();
  } else {
    // A frame without "t" reads "None"; one with "t":"x" reads Some with "x" debug-quoted.
    throw Error("unexpected first frame " + (kind ? "Some(" + text::debug_quoted(*kind) + ")" : std::string("None")));
  }
}

net::awaitable<void> hello_handshake(std::shared_ptr<Engine> engine, std::shared_ptr<tcp::socket> socket,
                                     tcp::endpoint remote, json::Value hello, std::shared_ptr<HandshakeSlot> slot) {
  Engine& e = *engine;
  const std::string id = field_text(hello, "id").value_or("");
  crypto::Bytes client_nonce = crypto::base64_decode(field_text(hello, "nonce").value_or(""));

  std::optional<Peer> peer = e.config.with([&](Config& c) -> std::optional<Peer> {
    const Peer* p = find_peer(c.peers, id);
    return p ? std::optional<Peer>(*p) : std::nullopt;
  });
  if (!peer) {
    json::Value refusal{{"code", "unknown_device"}, {"t", "error"}};
    co_await proto::write_plain_frame(*socket, refusal);
    throw Error("unknown device " + id);
  }
  // An unknown id and a nonce that does not decode to 32 bytes both end the connection before it
  // claims, so neither holds a claim share.
  if (client_nonce.size() != 32) throw Error("bad nonce");
  // Anyone who has seen the id can send this hello: it may have no place.
  if (slot && !slot->claim_hello(id, last_authenticated_address(e, id))) co_return;

  crypto::Bytes server_nonce = crypto::random_bytes(32);
  json::Value answer{{"id", get_device_id(e)}, {"nonce", crypto::base64_encode(server_nonce)}, {"t", "hello"}, {"v", 1}};
  co_await proto::write_plain_frame(*socket, answer);

  crypto::Bytes psk = crypto::base64_decode(peer->psk);
  crypto::SessionKeys keys = crypto::session_keys(psk, client_nonce, server_nonce);
  // The server receives with the first half and sends with the second.
  proto::SealedDirection reader(keys.client_to_server());
  proto::SealedDirection writer(keys.server_to_client());

  proto::WireMessage auth(json::Value{{"name", get_device_name(e)}, {"platform", "windows"}, {"t", "auth"}});
  co_await proto::write_frame(*socket, writer, auth);

  proto::WireMessage theirs;
  bool mismatch = false;
  try {
    theirs = co_await rt::with_timeout(proto::read_frame(*socket, reader), e.options.timings.peer_auth);
  } catch (const rt::TimeoutError&) {
    throw Error("timed out waiting for auth");
  } catch (const crypto::DecryptError&) {
    // A frame that does not decrypt is only flagged here, so the key failure is noted before the
    // error is thrown.
    mismatch = true;
  }
  if (mismatch) {
    // Anyone who knows the id can send a frame that does not open: only
    // repeated failures make a mismatch to show.
    note_key_failure(e, id, peer->display_name(), ip_text(remote));
    throw Error("key mismatch with " + id);
  }
  if (proto::message_kind(theirs) != "auth") throw Error("expected auth");

  note_authenticated(e, id, ip_text(remote));
  // The place is freed before the session runs, so a long session never holds a handshake place.
  if (slot) slot->authenticated();
  co_await run_session(engine, id, remote, socket, std::move(reader), std::move(writer));
}

}  // namespace zelto
