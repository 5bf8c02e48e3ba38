#pragma once
// Connections that are not authenticated yet: from accept until a hello
// handshake has seen the peer's auth, or until a probe, pairing or wake
// request ends. Anyone on the LAN can open them and send anything that needs
// no secret, so what they may hold is bounded, and this is the one rule that
// decides who keeps a place.
//
// Places. At most Limits::handshakes connections in all and
// Limits::handshakes_per_address from one address. A newcomer takes a free
// place; when none is free (in all, or of its address) the connection that
// stands last in the order below makes room, or, when that is the newcomer
// itself, the newcomer is closed. Among the connections of the newcomer's own
// address when that address is full, else among all:
//   1. one from a failing address before one from an address that is not;
//   2. one without a claim in its time before one with a claim in its time;
//   3. one that has had its time (silent past Timings::first_frame_grace,
//      past its first frame or claim for Timings::auth_grace) before one that
//      has not;
//   4. one from the address holding the most places;
//   5. the least advanced (silent, then past its first frame, then claiming);
//   6. the oldest.
// A newcomer stands as silent, in its time, of its address, newest. Two kinds
// never make room while they wait: a hello from the address its paired device
// last authenticated from (within auth_grace), and a code pairing waiting for
// the user. A device's last address is where it last authenticated or paired
// from (last_authenticated_address); devices sharing one are each at home.
//
// Failing address. Every connection that ends without authenticating or
// without what it came for (a probe answered, a pairing done, a wake taken)
// counts one failure for its address: closed to make room, refused, timed
// out, an error, a peer that leaves. Each failure halves every
// Timings::failure_half_life; the address is failing while they add up to
// Limits::failing_at, from its second failure within a half-life on. A flood
// whose connections are reopened as they close makes its addresses failing at
// their second connection; a device that connects now and then never is.
//
// Claims. A first frame that asks the PC to wait for the peer (a hello naming
// a paired device, which waits for its `auth`; a QR pairing, which waits for
// the proof) or for the user (a code pairing) is a claim, from bounded shares:
// Limits::hellos_per_paired_id hellos naming one id; Limits::qr_pairings QR
// pairings in all, qr_pairings_per_address from one address; Limits::claims
// hellos from elsewhere than their device's last address and QR pairings in
// all, claims_per_address from one address; Limits::pending_code_pairings
// code pairings in all, pending_code_pairings_per_address from one address.
// A claim over a share takes the place of a holder that gives way: one that
// has had its time gives way to any; one in its time, to a claim from an
// address that is not failing (one from a failing address first, then the
// oldest), and a hello from elsewhere also to its device's hello from its last
// address. That hello in its time never gives way, nor does a code pairing the
// user is deciding. Otherwise the claim is refused: a hello is closed, a
// pairing answered `pair_rejected`. A pairing gets a key of this PC's only
// with its claim, and the key agreement only once it proved its token or the
// user accepted it.
//
// The argument. A paired device's hello from the address it last
// authenticated from never makes room within auth_grace and takes the place
// of any hello naming its id from elsewhere: it gets its place and the time
// for its `auth` at once, whatever others send (they cannot send from that
// address). From any other address that is not failing, its connection stands
// before every connection from a failing address (1), and its hello takes a
// place. It keeps that place until as many claims from addresses not failing
// have come after it as the share holds (hellos_per_paired_id, claims); each
// address makes at most a few such claims a half-life (its claims fail, and
// its second failure makes it failing), so with A addresses the hello keeps
// its place for about share × half-life / (few × A): tens of milliseconds
// among a thousand addresses, far more than the round trip its `auth` needs.
// The same holds for a new phone's QR pairing and for a probe. A flood that
// reopens its connections as they close, from any number of addresses, cannot
// keep these out; what needs no secret buys no more than its share, a claim
// from a failing address holds only against others like it, and a refused
// claim costs no key. What this does not promise: a flood from enough
// addresses, each too slow to be failing, that together claim faster than the
// share per round trip, can still push out a device at a new address (from
// its last address it is served at once); and an address whose failures were
// forgotten (more than Limits::failure_addresses failing at once) stands as
// new.
//
// While the places are nearly all taken (Limits::handshake_pressure), a
// connection without a complete first frame gets
// Timings::first_frame_under_pressure instead of first_frame, oldest first,
// until the pressure is off again. A connection that makes room is cancelled
// on its own task, which closes its socket; nothing is written to it, and all
// such closes are counted in one log line per period. After a burst, once none
// is left, the memory they freed is handed back to the system.
#include <memory>
#include <optional>
#include <string>

#include "core/engine/engine.hpp"

namespace zelto {

class HandshakeSlot {
 public:
  // A place for a connection accepted from `address`, made by closing another
  // connection when none is free; null when the newcomer stands last (the
  // caller closes it).
  static std::shared_ptr<HandshakeSlot> take(const std::shared_ptr<Engine>& engine, const std::string& address);

  HandshakeSlot(std::shared_ptr<Engine> engine, std::uint64_t number);
  HandshakeSlot(const HandshakeSlot&) = delete;
  HandshakeSlot& operator=(const HandshakeSlot&) = delete;
  ~HandshakeSlot();

  // The task that serves the connection: cancelled when it makes room.
  void attach(rt::TaskHandle task);

  // Its first frame is complete: the shorter limit no longer applies.
  void reached_first_frame();

  // It is a hello naming paired device `id`, whose last authenticated
  // address is `last_address`, about to be answered. False when its claim is
  // refused: its caller ends it without a line.
  bool claim_hello(const std::string& id, const std::optional<std::string>& last_address);
  // It is a pairing of `kind` (qr_pairing or code_pairing) about to be
  // answered. False when its claim is refused: its caller answers
  // `pair_rejected` and ends it without a line.
  bool claim_pairing(Claim kind);

  // It did what it came for without a session (a probe answered, a pairing
  // done, a wake taken): its end counts no failure.
  void finished();
  // The connection is authenticated: its place is free, and an error that
  // ends it later is its session's, told in a line of its own.
  void authenticated();
  bool was_authenticated() const { return authenticated_; }

  // The connection ends (or is authenticated): the place is free again, and
  // unless it finished or authenticated, its address counts a failure. Later
  // calls do nothing, nor do calls after the connection made room.
  void release();

 private:
  bool claim(Claim kind, const std::string& id, bool home);

  std::shared_ptr<Engine> engine_;
  rt::Executor executor_;
  std::uint64_t number_;
  bool held_ = true;
  bool finished_ = false;
  bool authenticated_ = false;
};

// The line of a connection that ended with an error before authenticating:
// written while the period has lines left (Limits::unauthenticated_end_lines),
// else counted in one line.
void note_unauthenticated_end(const std::shared_ptr<Engine>& engine, std::string line);

// Counts a pairing request refused for the limits, in few log lines.
void note_pairing_refusal(const std::shared_ptr<Engine>& engine);

// Connections still in the handshake (tests).
std::size_t handshakes_in_progress(Engine& e);
// Connections holding a claim of `kind` (tests).
std::size_t claims_held(Engine& e, Claim kind);
// True while `address` is failing (tests).
bool address_failing(Engine& e, const std::string& address);

}  // namespace zelto
