#pragma once
// Connections that are not authenticated yet: from accept until a hello
// handshake has seen the peer's auth, or until a probe, pairing or wake
// request ends. Anyone on the LAN can open them, so only so many may exist,
// in all and from one address (Limits).
//
// A flood must not lock real peers out, so a newcomer is let in and an older
// connection makes room: when its address holds its share, one of that
// address's; when all places are taken, one of the address holding the most.
// Among those, a connection that has had its time goes first: a silent one
// older than Timings::first_frame_grace, one past its first frame for longer
// than Timings::auth_grace (a hello naming a paired device is the last of
// these); then the oldest silent one within its grace. A connection in
// progress (past its first frame within auth_grace) never makes room: when
// only such ones are left, the newcomer is closed.
//
// One device's id travels in plain text: at most Limits::hellos_per_paired_id
// hellos naming it are held before its `auth`. Beyond that one that has had
// its auth_grace makes room, or, for a hello from the id's last authenticated
// address, one from elsewhere; else the newcomer is closed, so a newer
// spoofed hello never pushes out one in progress.
//
// While the places are nearly all taken (Limits::handshake_pressure), a
// connection without a complete first frame gets
// Timings::first_frame_under_pressure instead of first_frame, oldest first,
// until the pressure is off again. A connection that makes room is cancelled
// on its own task, which closes its socket; nothing is written to it, and all
// such closes are counted in one log line per period.
//
// After a burst, once none is left, the memory they freed is handed back to
// the system.
#include <memory>
#include <string>

#include "core/engine/engine.hpp"

namespace zelto {

class HandshakeSlot {
 public:
  // A place for a connection accepted from `address`, made by closing an
  // older connection when none is free; null when none can make room (all
  // in progress, or limits of zero): the caller closes the newcomer.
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
  // address is `last_address`. False when the id's hellos leave it no place:
  // it is counted as closed, and its caller ends it without a line.
  bool reached_paired_hello(const std::string& id, const std::optional<std::string>& last_address);

  // The connection is authenticated (or ends): the place is free again.
  // Later calls do nothing, nor do calls after the connection made room.
  void release();
  // The connection is authenticated: its place is free, and an error that
  // ends it later is its session's, told in a line of its own.
  void authenticated();
  bool was_authenticated() const { return authenticated_; }

 private:
  std::shared_ptr<Engine> engine_;
  rt::Executor executor_;
  std::uint64_t number_;
  bool held_ = true;
  bool authenticated_ = false;
};

// The line of a connection that ended with an error before authenticating:
// written while the period has lines left (Limits::unauthenticated_end_lines),
// else counted in one line.
void note_unauthenticated_end(const std::shared_ptr<Engine>& engine, std::string line);

// Connections still in the handshake (tests).
std::size_t handshakes_in_progress(Engine& e);

}  // namespace zelto
