#pragma once
// Connections that are not authenticated yet: from accept until a hello
// handshake has seen the peer's auth, or until a probe, pairing or wake
// request ends. Anyone on the LAN can open them, so only so many may exist,
// in all and from one address (Limits).
//
// A flood must not lock real peers out, so a newcomer is always let in and
// an older connection makes room: when its address holds its share, one of
// that address's; when all places are taken, one of the address holding the
// most. Among those, a connection still without its first frame goes before
// one past it (a hello naming a paired device is the last to go), and the
// one that has waited longest first. While the places are nearly all taken
// (Limits::handshake_pressure), a connection without a complete first frame
// gets Timings::first_frame_under_pressure instead of first_frame, oldest
// first, until the pressure is off again. Connections closed this way are
// counted in one log line per period; nothing is written to them.
//
// After a burst, once none is left, the memory they freed is handed back to
// the system.
#include <memory>
#include <string>

#include "core/engine/engine.hpp"

namespace zelto {

class HandshakeSlot {
 public:
  // A place for `socket`, accepted from `address`, made by closing an older
  // connection when none is free; null only when no connection can make room
  // (limits of zero).
  static std::shared_ptr<HandshakeSlot> take(const std::shared_ptr<Engine>& engine, const std::string& address,
                                             const std::shared_ptr<tcp::socket>& socket);

  HandshakeSlot(std::shared_ptr<Engine> engine, std::uint64_t number);
  HandshakeSlot(const HandshakeSlot&) = delete;
  HandshakeSlot& operator=(const HandshakeSlot&) = delete;
  ~HandshakeSlot();

  // The connection got further: its first frame is complete (the shorter
  // limit no longer applies), or it is a hello naming a paired device.
  void reached(Unauthenticated::Stage stage);

  // The connection is authenticated (or ends): the place is free again.
  // Later calls do nothing, nor do calls after the connection made room.
  void release();

 private:
  std::shared_ptr<Engine> engine_;
  rt::Executor executor_;
  std::uint64_t number_;
  bool held_ = true;
};

// Connections still in the handshake (tests).
std::size_t handshakes_in_progress(Engine& e);

}  // namespace zelto
