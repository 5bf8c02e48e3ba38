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
//   3. one that has had its time before one that has not: silent past
//      Timings::first_frame_grace, past its first frame for
//      Timings::auth_grace, past its claim for Timings::long_auth_grace while
//      its address is not failing and for auth_grace while it is;
//   4. one from the address holding the most places;
//   5. the least advanced (silent, then past its first frame, then claiming);
//   6. the oldest.
// A newcomer stands as silent, in its time, of its address, newest. Two kinds
// never make room while they wait: a sheltered hello (below) and a code
// pairing waiting for the user.
//
// Failing address. Every connection that ends without authenticating or
// without what it came for (a probe answered, a pairing done, a wake taken)
// counts one failure for its address: closed to make room, refused, timed
// out, an error, a peer that leaves. Each failure halves every
// Timings::failure_half_life; the address is failing while they add up to
// Limits::failing_at, from its second failure within a half-life on. A flood
// whose connections are reopened as they close makes its addresses failing at
// their second connection; a device that connects now and then never is. The
// failures of Limits::failure_addresses addresses are remembered; an address
// forgotten or never seen stands as not failing.
//
// Shelter. A hello naming a paired device from the address that device last
// authenticated or paired from (last_authenticated_address) is sheltered when
// it claims if that address is not failing and fewer than
// Limits::sheltered_hellos_per_paired_id hellos of that id are sheltered. It
// stays sheltered while in its time and while the address is not failing.
// Beyond those few, or from a failing address, such a hello makes room and
// gives way as any claim does; like every hello from its device's last
// address it counts in its device's share and in no share of claims from
// elsewhere. Shelters are counted per device: devices sharing an address
// (behind one router, on one host) each have their own.
//
// Claims. A first frame that asks the PC to wait for the peer (a hello naming
// a paired device, which waits for its `auth`; a QR pairing, which waits for
// the proof) or for the user (a code pairing) is a claim, from bounded shares:
// Limits::hellos_per_paired_id hellos naming one id; Limits::qr_pairings QR
// pairings in all, qr_pairings_per_address from one address; Limits::claims
// hellos from elsewhere than their device's last address and QR pairings in
// all, claims_per_address from one address; Limits::pending_code_pairings
// code pairings in all, pending_code_pairings_per_address from one address. A
// claim over a share takes the place of a holder that gives way: one that has
// had its time, to any; one in its time, to a claim from an address that is
// not failing (one from a failing address first, then the oldest). A
// sheltered hello and a code pairing the user is deciding never give way.
// Otherwise the claim is refused: a hello is closed, a pairing answered
// `pair_rejected`. A pairing gets a key of this PC's only with its claim, and
// the key agreement only once it proved its token or the user accepted it.
//
// What the argument assumes. (a) Before its `auth` a device is told from
// anyone else only by the address it sends from; its id travels in plain
// text. (b) At a device's last address nobody else sends, or fails there as
// soon as they do. This stops holding once the device has moved (a new lease,
// another network, an address kept from an earlier run: anyone may take the
// old one) or shares its address (one router, one host), so a shelter ends
// with that address's second failure within a half-life and covers only a
// few hellos at once. (c) A flood's addresses are failing: a sender that
// reopens its connections as they close is, from its second one on, as long
// as its address is remembered.
//
// The argument. A paired device's hello from its last address, while nobody
// fails there, is sheltered: it gets its place and long_auth_grace for its
// `auth` at once, whatever others send from elsewhere. From any address that
// is not failing (a new one, or its last one beyond the shelters) its
// connection stands before every connection from a failing address (1), and
// its hello takes a place and keeps it for long_auth_grace against every claim
// from a failing address; against claims from addresses that are not failing
// it keeps it until as many of them have come after it as the share holds. An
// address makes only a few such claims a half-life (its claims fail, and its
// second failure makes it failing), so the long time goes to a few claims of
// each address, and pushing the hello out takes many addresses each too slow
// to be failing. The same holds for a new phone's QR pairing, and a probe is
// answered as soon as it is read. A flood that reopens its connections as
// they close, from addresses whose failures are remembered, cannot keep these
// out: what needs no secret buys no more than its share, a claim from a
// failing address holds only against others like it and for auth_grace, and
// a refused claim costs no key.
//
// What it does not promise. Addresses that are not failing (each too slow to
// be, never seen before, or beyond those remembered) whose claims (hellos
// naming a device from elsewhere, QR pairings) come faster than a share per the
// time a peer takes for its `auth` or proof can push out a device at a new
// address and a new QR pairing while they go on; at its last address, while
// nobody fails there, the device stays sheltered. A sender at a device's last
// address makes that address failing, and the shelter there ends: the device is
// still served from any other address, but at that one it stands as any
// connection from a failing address, and a sender there that keeps the
// address's places or claims full keeps it out while it goes on (nothing tells
// them apart before the `auth`). Once the sender stops, the device is served
// there again.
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
  bool claim(Claim kind, const std::string& id, const std::optional<std::string>& last_address);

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
