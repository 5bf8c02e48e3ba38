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
// counts one failure for its address: refused, timed out, an error, a peer
// that leaves, or closed to make room, with one exception. A claim closed to
// make room in its time counts none of its own: the connection it made room
// for carries that failure and counts it, with its own, for its own address
// when it ends without what it came for. So a claim that fails is paid for
// once, by its own address or by the one that pushed it out: a flood's
// addresses cannot spare one another by pushing (what one spares, the pusher
// pays), while a phone is not made failing by being pushed out in its time,
// and pays nothing for those it pushed out once it authenticates. A connection
// closed before it claimed counts its own failure even within its grace: a
// flood reopens those faster than they send a frame, and its addresses must
// fail as they go. Each failure halves every Timings::failure_half_life; the
// address is failing while they add up to Limits::failing_at, from its second
// failure within a half-life on. The failures of Limits::failure_addresses
// addresses are remembered; an address forgotten or never seen has none and
// stands as not failing.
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
// claim over a share takes the place of a holder that gives way (the one that
// stands last in the order above):
//   - one that has had its time gives way to any;
//   - one in its time, to a claim from an address that is not failing and
//     has no more failures than the holder's, or to a hello that takes a
//     shelter;
//   - a sheltered hello and a code pairing the user is deciding, to none.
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
// few hellos at once. (c) A flood's claims fail: none proves a token or a key.
//
// The argument. A paired device's hello from its last address, while nobody
// fails there, is sheltered: it gets its place and long_auth_grace for its
// `auth` at once, whatever others send from elsewhere. A probe is answered as
// soon as it is read. What needs no secret buys no more than its share, a
// claim from a failing address holds only against others like it and for
// auth_grace, and a refused claim costs no key. For a device at a new
// address and a new phone's QR pairing, the arithmetic below.
//
// The arithmetic. A slow phone's claim needs its `auth` or proof up to 3 s
// after the PC's answer, plus a few round trips: within long_auth_grace (5 s)
// while its address is not failing. The shares are 4 QR pairings (1 per
// address), 8 hellos naming one id, 16 claims (2 per address). An address
// whose every claim fails once, claiming every T seconds, has r/(1-r)
// failures before each claim (r = 2^(-T/10 s)): it never turns failing only
// with T >= 10 s * log2(3) = 15.85 s, and is not failing when it claims only
// with T >= 10 s * log2(5/3) = 7.37 s. One /24 (254 addresses) so sends 16
// claims a second (34 if its addresses may be failing between their claims),
// and 254 at once (508 at two per address) as it starts. Were a claim in its
// time to give way to any claim from an address that is not failing, oldest
// first, it would last a share's worth of them: 4/16 s = 0.25 s for a QR
// pairing, 8/16 s = 0.5 s for a hello, nothing against the burst. Shares that
// outlast 5 s would hold 34 * 5 = 170 claims, 508 against the burst, and as
// many places, each with up to a 64 KiB first-frame buffer (32 MiB): not the
// way. Instead a claim in its time gives way only to a claim from an address
// with no more failures than its own, and the rate stops counting: an address
// that has failed has failures, however faded, for as long as it is
// remembered. Addresses are forgotten only when a new one finds the table full
// (4096): first those faded below half a failure, then the half least
// recently failed. One /24 adds at most 254, and in a table just filled by
// thousands of others, a flood's own addresses are the most recently failed.
// So a phone at an address without failures (a new one, or its last one while
// nobody fails there):
//   - takes a place: its connection stands before every connection from a
//     failing address, every older one without a claim in its time leaves
//     before it, and claims hold at most 16 + 4 of the 64 places but for
//     hellos from a device's own last address;
//   - is never refused its claim: in every share it needs, every holder in
//     its time has no fewer failures than none, so gives way to it unless
//     sheltered (at most 2 of a hello share of 8);
//   - in its time, gives way only to a claim from an address without
//     failures either, or to a hello naming its device from that device's
//     last address. A flood's address keeps none only while its claims
//     wait (at most first_frame or peer_auth, 10 s, after the PC's answer) or
//     are pushed out in their time having pushed out none: its first claim
//     that times out, is pushed out past its time, is refused, or pushes one
//     out in its time and then fails, gives it one;
//   - counts no failure when it succeeds, nor when it is pushed out in its
//     time.
// Against one /24 whose every address sends as fast as it can without
// turning failing (a claim of each every 16 s), once each of its addresses has
// failed (within its first two passes: one claim that took a free place and
// was pushed out in its time has cost nothing), every try of a phone whose
// `auth` comes 3 s late at a new address, and of a QR pairing whose proof
// comes 3 s late, succeeds: 4 of 4 where 3 are asked for. The shares and
// places keep their sizes, and memory its bound.
//
// What it does not promise. (1) Addresses never seen before are a phone at a
// new address's equals until a claim of theirs fails: in a flood's first pass
// they push it out in its time, as it pushes them (it counts nothing for it).
// Spent at will, about a share of them within the phone's 3 s pushes out one
// try: the 253 other addresses of a /24, one QR pairing or two hellos each,
// can so spoil about 253/4 = 63 QR pairings and 506/8 = 63 hellos, once; more
// addresses, more. Beyond the 4096 remembered, addresses that never repeat
// have none ever, and such a flood keeps out a device at a new address and a
// new QR pairing while it goes on; at its last address, while nobody fails
// there, the device stays sheltered. (2) A phone at an address with failures
// of its own (shared with a sender, or where its tries failed) gives way to
// claims from addresses with no more until its failures fade below theirs. (3) A
// sender at a device's last address makes that address failing, and the
// shelter there ends: the device is still served from any other address, but
// at that one it stands as any connection from a failing address, and a
// sender there that keeps the address's places or claims full keeps it out
// while it goes on (nothing tells them apart before the `auth`). Once the
// sender stops, the device is served there again.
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
// The failures `address` has now (tests).
double address_failures(Engine& e, const std::string& address);

}  // namespace zelto
