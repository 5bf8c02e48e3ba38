#pragma once
// Connections that are not authenticated yet: from accept until a hello
// handshake has seen the peer's auth, or until a probe, pairing or wake
// request ends. Anyone on the LAN can open them, so only so many may exist,
// in all and from one address (Limits); a connection over either limit is
// closed as soon as it is accepted. After a burst, once none is left, the
// memory they freed is handed back to the system.
#include <memory>
#include <string>

#include "core/engine/engine.hpp"

namespace zelto {

class HandshakeSlot {
 public:
  // A place for a connection from `address`; null when none is free (the
  // refusal is counted, and reported by one line per period at most).
  static std::shared_ptr<HandshakeSlot> take(const std::shared_ptr<Engine>& engine, const std::string& address);

  HandshakeSlot(std::shared_ptr<Engine> engine, std::string address);
  HandshakeSlot(const HandshakeSlot&) = delete;
  HandshakeSlot& operator=(const HandshakeSlot&) = delete;
  ~HandshakeSlot();

  // The connection is authenticated (or ends): the place is free again.
  // Later calls do nothing.
  void release();

 private:
  std::shared_ptr<Engine> engine_;
  rt::Executor executor_;
  std::string address_;
  bool held_ = true;
};

// Connections still in the handshake (tests).
std::size_t handshakes_in_progress(Engine& e);

}  // namespace zelto
